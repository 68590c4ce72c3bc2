#include "store/database.h"

#include <new>
#include <string>
#include <string_view>

#include "store/console.h"
#include "store/key_prompt.h"
#include "store/sql_statements.h"

int32_t segmentCount = 0;

namespace {

// The fatal ends leave through exit(0), which skips the destructors of locals but runs those of
// objects with static duration, so the connection lives here rather than in a caller's frame.
struct ConnectionOwner {
  sqlite3* connection = nullptr;
  ~ConnectionOwner() { sqlite3_close(connection); }
};

ConnectionOwner owner;

// SQLite gives some names a meaning of their own: one that begins with "file:" is a URI (as
// distributions build it), which can name another file or carry options, and ":memory:" is a
// database in memory. The database is always the file of exactly the given name, so a relative
// name is opened as "./name", which SQLite takes as a plain path. The empty name stays: SQLite
// opens a private temporary database for it, which has no tables.
std::string plainFileName(const char* path) {
  const std::string_view name(path);
  if (name.empty() || name.front() == '/') return std::string(name);
  return "./" + std::string(name);
}

}  // namespace

// Returns only on success. The connection stays unconfigured: no busy timeout, no pragmas, so a
// locked database fails the count at once.
bool openDatabase(sqlite3** db, const char* path) {
  // sqlite3_open hands back a handle even when it fails; it is owned from here on either way.
  const int openResult = sqlite3_open(plainFileName(path).c_str(), db);
  owner.connection = *db;
  // SQLite hands back no handle at all when it ran out of memory during the open; any handle is
  // closed at exit.
  if (openResult == SQLITE_NOMEM || *db == nullptr) throw std::bad_alloc();
  if (openResult != SQLITE_OK) {
    printErr("Cannot open database (or not found): %s\n", sqlite3_errmsg(*db));
    waitForKeyAndExit();
  }

  StatementResult count = runStatement(*db, countQuery, countSegmentRow);
  if (!count.succeeded()) {
    // SQLite's text is deliberately not shown: every failure here reads as a failed open.
    printErr("Failed to open database\n");
    count.error.reset();  // the exit below skips this local's destructor
    waitForKeyAndExit();
  }
  printErr("Opened database successfully\n");
  return true;
}

int countSegmentRow(void*, int, char**, char**) {
  ++segmentCount;
  return 0;
}

sqlite3* openConnection() {
  return owner.connection;
}

void forgetConnection() {
  owner.connection = nullptr;
}
