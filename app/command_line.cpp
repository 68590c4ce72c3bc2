/*
 * Turns argv into a CommandLine. parseCommandLine walks the arguments from index 1 and matches
 * each flag exactly. For -d, -b and -e, takeValue takes the next argument as the value and moves
 * the shared index past it. A repeated flag overwrites the earlier value. Every rejection prints
 * its message and calls waitForKeyAndExit; only after the loop does checkRequiredArguments look at
 * all three values together.
 */
#include "app/command_line.h"

#include <cstring>

#include "store/console.h"
#include "store/key_prompt.h"

void printHelp() {
  printOut("idk now\n");
}

bool checkRequiredArguments(const char* databasePath, const char* boundsPath,
                            const char* calculation) {
  if (databasePath == nullptr || boundsPath == nullptr || calculation == nullptr) {
    printOut("One or more of required arguments is missing.\n");
    waitForKeyAndExit();
  }
  return true;
}

namespace {

// Takes the argument after position i as an option's value, or ends the run with missingMessage.
const char* takeValue(int argc, char** argv, int& i, const char* missingMessage) {
  // The next argument is taken whatever it is, so "-d -b x" makes "-b" the database path, and "x"
  // is then an unknown parameter.
  if (i + 1 < argc) {
    ++i;
    return argv[i];
  }
  printOut("%s", missingMessage);
  waitForKeyAndExit();
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
  // argc counts the program name, so a run with no arguments at all stops here, before the loop.
  if (argc < 2) {
    printOut("The wrong count of arguments.\n");
    printOut("Using documentation of part 'execute app' or parameter '-h' for showing help\n");
    waitForKeyAndExit();
  }

  CommandLine values;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "-h") == 0) {
      printHelp();
      waitForKeyAndExit();
    } else if (std::strcmp(argument, "-d") == 0) {
      values.databasePath = takeValue(argc, argv, i, "Missing name of database\n");
    } else if (std::strcmp(argument, "-b") == 0) {
      values.boundsPath = takeValue(argc, argv, i, "Missing name of bounds\n");
    } else if (std::strcmp(argument, "-e") == 0) {
      values.calculation = takeValue(argc, argv, i, "Missing a choice of calculation\n");
    } else {
      printOut("Unknown parameter %s\n", argument);
      waitForKeyAndExit();
    }
  }

  checkRequiredArguments(values.databasePath, values.boundsPath, values.calculation);
  return values;
}
