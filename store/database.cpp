#include "store/database.h"

#include "store/console.h"
#include "store/key_prompt.h"
#include "store/sqlite_handles.h"

int32_t segmentCount = 0;

namespace {

// Only the number of result rows matters: one row per group of equal segmentid values, the NULL
// rows forming one group of their own.
constexpr const char* countQuery = "Select count(segmentid) from measuredvalue group by segmentid";

// The fatal ends leave through exit(0), which skips the destructors of locals but runs those of
// objects with static duration, so the connection lives here rather than in a caller's frame.
struct ConnectionOwner {
  sqlite3* connection = nullptr;
  ~ConnectionOwner() { sqlite3_close(connection); }
};

ConnectionOwner owner;

}  // namespace

// Returns only on success. The connection stays unconfigured: no busy timeout, no pragmas, so a
// locked database fails the count at once.
bool openDatabase(sqlite3** db, const char* path) {
  // sqlite3_open hands back a handle even when it fails; it is owned from here on either way.
  const int openResult = sqlite3_open(path, db);
  owner.connection = *db;
  if (openResult != SQLITE_OK) {
    // A null handle (no memory for it) still has a text: sqlite3_errmsg(null) is "out of memory".
    printErr("Cannot open database (or not found): %s\n", sqlite3_errmsg(*db));
    waitForKeyAndExit();
  }

  char* rawError = nullptr;
  const int countResult = sqlite3_exec(*db, countQuery, countSegmentRow, nullptr, &rawError);
  SqliteText error(rawError);
  if (countResult != SQLITE_OK) {
    // SQLite's text is deliberately not shown: every failure here reads as a failed open.
    printErr("Failed to open database\n");
    error.reset();  // the exit below skips this local's destructor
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
