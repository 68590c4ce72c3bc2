#include "app/run_sequence.h"

#include <sqlite3.h>

#include "fitting/bounds_file.h"
#include "fitting/population_search.h"
#include "store/console.h"
#include "store/database.h"
#include "store/key_prompt.h"
#include "store/measurement_series.h"

namespace {

constexpr int iterationLimit = 10000;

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
  printOut("Loading bounds: %s\n", commandLine.boundsPath);
  checkBounds(commandLine.boundsPath);

  printOut("Opening database: %s\n", commandLine.databasePath);
  sqlite3* db = nullptr;
  openDatabase(&db, commandLine.databasePath);
  loadMeasurements(db);
  fitSegments(iterationLimit, db);
  closeDatabase(db);
  waitForKeyAndExit();
}
