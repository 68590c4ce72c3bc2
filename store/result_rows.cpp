#include "store/result_rows.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "store/console.h"
#include "store/measurement_series.h"
#include "store/sql_statements.h"
#include "store/sqlite_handles.h"

namespace {

// Every stored row carries this constant in column s.
constexpr int32_t storedS = 1;

// Whether difuse2params names a view. SQLite matches names regardless of ASCII case, and the
// tool's fresh connection holds no temporary objects, so the main schema decides.
bool namesAView(sqlite3* db) {
  bool view = false;
  runStatement(
      db, difuse2paramsTypeQuery,
      [](void* found, int, char** columnTexts, char**) {
        *static_cast<bool*>(found) =
            columnTexts[0] != nullptr && std::strcmp(columnTexts[0], "view") == 0;
        return 0;
      },
      &view);
  return view;
}

// Whether difuse2params holds the row with this rowid; no value when that cannot be asked (a
// table without rowids).
std::optional<bool> holdsRow(sqlite3* db, sqlite3_int64 rowid) {
  const SqliteText query(sqlite3_mprintf(rowLookupTemplate, rowid));
  if (!query) throw std::bad_alloc();
  bool found = false;
  const StatementResult result = runStatement(
      db, query.get(),
      [](void* found, int, char**, char**) {
        *static_cast<bool*>(found) = true;
        return 0;
      },
      &found);
  if (!result.succeeded()) return std::nullopt;
  return found;
}

// Whether the insert that just succeeded left its row in difuse2params. The table's own rules can
// drop it while the statement succeeds: ON CONFLICT IGNORE or a trigger that raises IGNORE (no
// change of the statement's own), an AFTER trigger that deletes it (a change, but no row). A
// view's insert never counts a change of its own; it stored the row if its triggers stored
// anything. What triggers write elsewhere says nothing about a table's row.
bool newRowKept(sqlite3* db, sqlite3_int64 totalChangesBefore) {
  if (sqlite3_changes(db) > 0) {
    // The statement's own row; a row inserted by a trigger does not outlast the trigger here.
    return holdsRow(db, sqlite3_last_insert_rowid(db)).value_or(true);
  }
  return namesAView(db) && sqlite3_total_changes64(db) != totalChangesBefore;
}

}  // namespace

// Stores one row per call: the first set, for the first blood segment. Any further sets are
// neither printed nor stored. The metric line is printed before the insert runs, so it appears
// whether or not the insert succeeds. The insert runs in autocommit mode; a failure is reported
// and the run goes on. Running out of memory before or during the insert throws std::bad_alloc:
// nothing is stored.
void saveBestParameters(sqlite3* db, std::vector<const ParameterSet*> result_array) {
  // Without a set or a blood segment there is no row to form.
  if (result_array.empty() || result_array[0] == nullptr || measurements.segmentIds.empty()) {
    return;
  }
  const ParameterSet& set = *result_array[0];
  const auto segmentId = static_cast<long long>(measurements.segmentIds[0]);

  const SqliteText statement(sqlite3_mprintf(insertTemplate, set[0], set[1], set[2], set[3], set[4],
                                             set[5], storedS, segmentId));
  printOut("The best metric of segment id %lld = %f\n", segmentId, set[metricIndex]);
  // sqlite3_exec would take a missing text for an empty statement and report success.
  if (!statement) throw std::bad_alloc();

  const sqlite3_int64 changesBefore = sqlite3_total_changes64(db);
  const StatementResult result = runStatement(db, statement.get());
  if (!result.succeeded()) {
    reportStatementError(db, result, "SQL error during saving results: %s\n");
    return;
  }
  // The row is committed by now: running out of memory while checking it must not read as a
  // lost fit, so a check that cannot finish leaves the insert's success standing.
  bool kept = true;
  try {
    kept = newRowKept(db, changesBefore);
  } catch (const std::bad_alloc&) {
  }
  if (!kept) printErr("Nothing saved: difuse2params ignored the new row\n");
}
