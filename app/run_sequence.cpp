#include "app/run_sequence.h"

#include <sqlite3.h>

#include <new>

#include "fitting/bounds_file.h"
#include "fitting/population_search.h"
#include "store/console.h"
#include "store/database.h"
#include "store/key_prompt.h"
#include "store/measurement_series.h"

namespace {

// Bounds that cannot be read, or that no value can be drawn between, would be fitted as zeros
// or infinities and stored; stop before the database is touched.
void checkBounds(const char* boundsPath) {
  if (!loadBounds(boundsPath)) {
    printErr("Cannot open bounds file: %s\n", boundsPath);
    waitForKeyAndExit();
  }
  if (const auto problem = findInvalidBounds(parameterBounds)) {
    printErr("Invalid bounds of %s: lower %g, upper %g\n", parameterNames[problem->parameter],
             problem->lower, problem->upper);
    waitForKeyAndExit();
  }
}

}  // namespace

void runSequence(const CommandLine& commandLine) {
  runSequence(commandLine, fitSegments);
}

void runSequence(const CommandLine& commandLine, FitStep fit) {
  try {
    printOut("Loading bounds: %s\n", commandLine.boundsPath);
    checkBounds(commandLine.boundsPath);

    printOut("Opening database: %s\n", commandLine.databasePath);
    sqlite3* db = nullptr;
    openDatabase(&db, commandLine.databasePath);
    loadMeasurements(db);
    fit(runIterationLimit, db);
    closeDatabase(db);
  } catch (const std::bad_alloc&) {
    // Whatever step ran out, no row was stored: the insert is the last thing a run does, and
    // SQLite rolls back a statement that fails. The connection closes at exit.
    printErr("Out of memory: nothing saved\n");
  }
  waitForKeyAndExit();
}
