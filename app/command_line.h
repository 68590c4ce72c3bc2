// The command line: -h, -d database, -b bounds, -e choice of calculation.
#pragma once

// The three values a run needs. Each refers to the argument text itself; absent is null.
struct CommandLine {
  const char* databasePath = nullptr;
  const char* boundsPath = nullptr;
  const char* calculation = nullptr;
};

// Scans the arguments left to right. Every problem, and -h, prints its message on standard
// output and ends the run through the key prompt, so this returns only an accepted command line.
CommandLine parseCommandLine(int argc, char** argv);

// Returns true when all three values are present (an empty text counts as present); otherwise
// prints one message for all of them and ends the run.
bool checkRequiredArguments(const char* databasePath, const char* boundsPath,
                            const char* calculation);

void printHelp();
