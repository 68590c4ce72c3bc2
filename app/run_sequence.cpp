#include "app/run_sequence.h"
