// The end of every orderly run: "Press any key to exit", one key press, exit status 0.
#pragma once

// Prints the prompt, waits for one key press without echo and exits with status 0.
// On a terminal it reads one key without Enter; when standard input is not a terminal it reads
// one byte and returns at once at end of input, so a run with </dev/null never hangs.
[[noreturn]] void waitForKeyAndExit();
