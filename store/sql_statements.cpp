#include "store/sql_statements.h"

#include <new>

#include "store/console.h"

StatementResult runStatement(sqlite3* db, const char* sql, RowCallback callback, void* context) {
  char* rawError = nullptr;
  StatementResult result;
  result.code = sqlite3_exec(db, sql, callback, context, &rawError);
  result.error.reset(rawError);
  if (result.code == SQLITE_NOMEM) throw std::bad_alloc();
  return result;
}

void reportStatementError(sqlite3* db, const StatementResult& result, const char* format) {
  printErr(format, result.error ? result.error.get() : sqlite3_errmsg(db));
}
