// One run: bounds, database, measurements, fit, close, key prompt.
#pragma once

#include "app/command_line.h"

// Runs the steps of one fit in order and ends the run through the key prompt.
[[noreturn]] void runSequence(const CommandLine& commandLine);
