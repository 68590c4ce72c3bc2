/*
 * Holds the tool's single path for running SQL through sqlite3_exec, where SQLite's out-of-memory
 * code becomes std::bad_alloc, plus the is_reading SQL function that the data queries call and the
 * printing of statement errors.
 */
#include "store/sql_statements.h"

#include <new>

#include "store/console.h"
#include "store/number_reading.h"

namespace {

// A number counts as a reading and NULL does not. Text and blobs count only when a number begins
// in their text.
void isReading(sqlite3_context* context, int, sqlite3_value** arguments) {
  sqlite3_value* value = arguments[0];
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      sqlite3_result_int(context, 1);
      return;
    case SQLITE_NULL:
      sqlite3_result_int(context, 0);
      return;
    default: {
      // The row callback sees the same text, up to its first NUL.
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      // NULL was handled above, so a null text here means SQLite ran out of memory converting the
      // value.
      if (text == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
      }
      sqlite3_result_int(context, beginsWithNumber(text) ? 1 : 0);
    }
  }
}

}  // namespace

void registerReadingFunction(sqlite3* db) {
  const int code = sqlite3_create_function_v2(
      db, "is_reading", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
      isReading, nullptr, nullptr, nullptr);
  if (code == SQLITE_NOMEM) throw std::bad_alloc();
}

StatementResult runStatement(sqlite3* db, const char* sql, RowCallback callback, void* context) {
  char* rawError = nullptr;
  StatementResult result;
  result.code = sqlite3_exec(db, sql, callback, context, &rawError);
  // The error text is owned before the possible throw, so it is freed on either path.
  result.error.reset(rawError);
  if (result.code == SQLITE_NOMEM) throw std::bad_alloc();
  return result;
}

void reportStatementError(sqlite3* db, const StatementResult& result, const char* format) {
  printErr(format, result.error ? result.error.get() : sqlite3_errmsg(db));
}
