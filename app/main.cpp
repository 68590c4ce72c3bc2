#include "store/key_prompt.h"
int main() { waitForKeyAndExit(); }
