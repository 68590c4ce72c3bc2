#include "store/result_rows.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "store/console.h"
#include "store/measurement_series.h"
#include "store/sql_statements.h"
#include "store/sqlite_handles.h"

namespace {

// Every stored row carries this constant in column s.
constexpr int32_t storedS = 1;

// The first column of the rows of a query, as texts (NULL as empty); no value when the query
// fails. Running out of memory inside SQLite throws std::bad_alloc.
std::optional<std::vector<std::string>> firstColumn(sqlite3* db, const char* sql) {
  struct Rows {
    std::vector<std::string> texts;
    bool outOfMemory = false;
  } rows;
  const StatementResult result = runStatement(
      db, sql,
      [](void* context, int, char** columnTexts, char**) {
        Rows& rows = *static_cast<Rows*>(context);
        // No exception may unwind through SQLite's frames: stop the query instead.
        try {
          rows.texts.emplace_back(columnTexts[0] != nullptr ? columnTexts[0] : "");
          return 0;
        } catch (const std::bad_alloc&) {
          rows.outOfMemory = true;
          return 1;
        }
      },
      &rows);
  if (rows.outOfMemory) throw std::bad_alloc();
  if (!result.succeeded()) return std::nullopt;
  return std::move(rows.texts);
}

// Whether difuse2params names a view; no value when the schema cannot be read (another
// connection's lock, say). SQLite matches names regardless of ASCII case, and the tool's fresh
// connection holds no temporary objects, so the main schema decides.
std::optional<bool> namesAView(sqlite3* db) {
  const auto types = firstColumn(db, difuse2paramsTypeQuery);
  if (!types) return std::nullopt;
  return std::find(types->begin(), types->end(), "view") != types->end();
}

// Whether the table difuse2params holds the row with this rowid; no value when that cannot be
// asked (a table without rowids, or whose columns take all three of the rowid's names). A
// column may be called rowid: the rowid is read under the first of its names that no column
// takes.
std::optional<bool> holdsRow(sqlite3* db, sqlite3_int64 rowid) {
  const auto columns = firstColumn(db, difuse2paramsColumnsQuery);
  if (!columns) return std::nullopt;
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    if (std::find(columns->begin(), columns->end(), name) != columns->end()) continue;
    const SqliteText query(sqlite3_mprintf(rowLookupTemplate, name, rowid));
    if (!query) throw std::bad_alloc();
    const auto rows = firstColumn(db, query.get());
    if (!rows) return std::nullopt;
    return !rows->empty();
  }
  return std::nullopt;
}

// Whether the insert that just succeeded left its row in difuse2params. The table's own rules can
// drop it while the statement succeeds: ON CONFLICT IGNORE or a trigger that raises IGNORE (no
// change of the statement's own, whatever the triggers wrote elsewhere), an AFTER trigger that
// deletes it (a change, but no row under its rowid). A view's insert never counts a change of its
// own; it stored the row if its triggers stored anything. Whatever cannot be told leaves the
// insert's success standing.
bool newRowKept(sqlite3* db, sqlite3_int64 totalChangesBefore) {
  if (sqlite3_total_changes64(db) == totalChangesBefore) return false;
  if (sqlite3_changes(db) > 0) {
    // The statement's own row; a row inserted by a trigger does not outlast the trigger here.
    return holdsRow(db, sqlite3_last_insert_rowid(db)).value_or(true);
  }
  return namesAView(db).value_or(true);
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
