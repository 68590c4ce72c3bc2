#include "store/result_rows.h"

#include <cstdint>
#include <new>

#include "store/console.h"
#include "store/measurement_series.h"
#include "store/sql_statements.h"
#include "store/sqlite_handles.h"

namespace {

// Every stored row carries this constant in column s.
constexpr int32_t storedS = 1;

}  // namespace

// Stores one row per call: the first set, for the first blood segment. Any further sets are
// neither printed nor stored. The metric line is printed before the insert runs, so it appears
// whether or not the insert succeeds. The insert runs in autocommit mode; a failure is reported
// and the run goes on. Running out of memory throws std::bad_alloc: nothing is stored.
void saveBestParameters(sqlite3* db, std::vector<const ParameterSet*> result_array) {
  // Without a set or a blood segment there is no row to form.
  if (result_array.empty() || result_array[0] == nullptr || measurements.segmentIds.empty()) {
    return;
  }
  const ParameterSet& set = *result_array[0];
  const int32_t segmentId = measurements.segmentIds[0];

  const SqliteText statement(sqlite3_mprintf(insertTemplate, set[0], set[1], set[2], set[3], set[4],
                                             set[5], storedS, segmentId));
  printOut("The best metric of segment id %d = %f\n", segmentId, set[metricIndex]);
  // sqlite3_exec would take a missing text for an empty statement and report success.
  if (!statement) throw std::bad_alloc();

  const sqlite3_int64 changesBefore = sqlite3_total_changes64(db);
  const StatementResult result = runStatement(db, statement.get());
  if (!result.succeeded()) {
    reportStatementError(db, result, "SQL error during saving results: %s\n");
  } else if (sqlite3_changes(db) == 0 && sqlite3_total_changes64(db) == changesBefore) {
    // The table's own rules (ON CONFLICT IGNORE, a trigger that raises IGNORE, a view whose
    // INSTEAD OF trigger does nothing) can drop the row while the statement succeeds. A view's
    // insert never counts as a change of its own, so what its trigger stored is counted too.
    printErr("Nothing saved: difuse2params ignored the new row\n");
  }
}
