// The SQL of the tool, each text in one place, and the one way a statement is run.
//
// The tool runs every statement through sqlite3_exec in SQLite's autocommit mode: no prepared
// statements to finalize, no transaction of its own.
#pragma once

#include <sqlite3.h>

#include "store/sqlite_handles.h"

// Counts the segments: one result row per group of equal segmentid values, the NULL rows forming
// one group of their own. Only the number of rows matters.
inline constexpr const char* countQuery =
    "Select count(segmentid) from measuredvalue group by segmentid";

// The two data queries: measuredat, the value and segmentid of every row that holds a reading
// of the value, one row per segment and time, in segmentid order. A reading is a number, or a
// text in which a number begins (is_reading, see registerReadingFunction; the test for NULL
// first spares it the many rows that hold the other kind of reading). Rows without one are
// left out before the grouping, so an empty cell that a CSV import left beside another row's
// reading of the same time never stands for that time in its place.
inline constexpr const char* bloodQuery =
    "select measuredat, blood, segmentid from measuredvalue where blood not null and "
    "is_reading(blood) group by segmentid, measuredat order by segmentid";
inline constexpr const char* istQuery =
    "select measuredat, ist, segmentid from measuredvalue where ist not null and "
    "is_reading(ist) group by segmentid, measuredat order by segmentid";

// The stored row, filled by sqlite3_mprintf: six parameters (%f, six decimals, never an exponent),
// the constant s (%d) and the segmentid (%lld, whole). Only numbers enter the statement.
inline constexpr const char* insertTemplate =
    "INSERT INTO difuse2params (id,p, cg, c, dt, h, k, s, segmentid) VALUES "
    "(null,%f,%f,%f,%f,%f,%f,%d,%lld)";

// After the insert: whether difuse2params is a table or a view, the names of a table's columns
// (lower case), and whether it holds the new row (%s: a name of the rowid, %lld: its value).
// Only fixed names and a number enter the statements.
inline constexpr const char* difuse2paramsTypeQuery =
    "SELECT type FROM sqlite_master WHERE name = 'difuse2params' COLLATE NOCASE"
    " AND type IN ('table', 'view')";
inline constexpr const char* difuse2paramsColumnsQuery =
    "SELECT lower(name) FROM pragma_table_xinfo('difuse2params')";
inline constexpr const char* rowLookupTemplate = "SELECT 1 FROM difuse2params WHERE %s = %lld";

// The two tables of a measurement database. The tool creates neither; the example data and the
// benchmarks make their databases with these.
inline constexpr const char* measurementTablesSql =
    "CREATE TABLE measuredvalue (id INTEGER PRIMARY KEY, measuredat TEXT, blood REAL,"
    " ist REAL, segmentid INTEGER);\n"
    "CREATE TABLE difuse2params (id INTEGER PRIMARY KEY, p REAL, cg REAL, c REAL, dt REAL,"
    " h REAL, k REAL, s INTEGER, segmentid INTEGER);\n";

using RowCallback = int (*)(void* context, int columnCount, char** columnTexts, char** columnNames);

// What one statement came to: SQLite's result code and, on failure, its error text.
struct StatementResult {
  int code = SQLITE_OK;
  SqliteText error;
  bool succeeded() const { return code == SQLITE_OK; }
};

// Makes is_reading(value) known to db for the data queries: 1 for an INTEGER or REAL, 0 for NULL,
// and for a text (or blob) whether a number begins in it. Only the tool's own statements may
// call it, not the schema's views or triggers. Running out of memory throws std::bad_alloc.
void registerReadingFunction(sqlite3* db);

// Runs sql on db with sqlite3_exec, handing each result row to callback (which may be null) with
// context as its first argument.
// Running out of memory inside SQLite throws std::bad_alloc: no step of a run can go on without
// it, and whatever the statement had begun is rolled back.
StatementResult runStatement(sqlite3* db, const char* sql, RowCallback callback = nullptr,
                             void* context = nullptr);

// Prints format on standard error with SQLite's text for a failed statement in place of its %s:
// the statement's error text, or the connection's message when SQLite gave none.
void reportStatementError(sqlite3* db, const StatementResult& result, const char* format);
