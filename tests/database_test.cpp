#include "store/database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/measurement_series.h"
#include "test_support.h"

namespace {

// A folder for the death tests. Their child process ends through exit(0), which skips the test's
// locals but runs static destructors, so a static folder is removed in the child as well.
const TempDir& deathTestDir() {
  static const TempDir dir;
  return dir;
}

// Sends standard output into a temporary file and, when the process exits, appends what it
// received to standard error between [stdout] and [/stdout]: a death test's pattern sees only
// standard error, and this shows which lines went to which stream.
void showStdoutOnExit() {
  static FILE* const capture = std::tmpfile();
  std::fflush(stdout);
  dup2(fileno(capture), STDOUT_FILENO);
  std::atexit([] {
    std::fflush(stdout);
    std::rewind(capture);
    std::string text;
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, capture)) > 0) text.append(buffer, n);
    std::fprintf(stderr, "[stdout]%s[/stdout]", text.c_str());
  });
}

class OpenDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    segmentCount = 0;
  }
  void TearDown() override {
    if (openConnection() != nullptr) closeDatabase(openConnection());
    segmentCount = 0;
  }
};

TEST_F(OpenDatabaseTest, CountsOneSegmentPerSegmentidAndOneForTheNullRows) {
  struct Case {
    const char* name;
    std::string rows;
    int32_t expectedCount;
  };
  const std::vector<Case> cases = {
      {"5, 9 and 12 plus NULL rows",
       "INSERT INTO measuredvalue (segmentid, blood) VALUES (5, 1), (5, 2), (9, 1), (12, 1),"
       " (12, 2), (NULL, 1), (NULL, 2);",
       4},
      {"one segmentid on many rows",
       "INSERT INTO measuredvalue (segmentid, ist) VALUES (3, 1), (3, 2), (3, 3), (3, 4), (3, 5);",
       1},
      {"3 and 3.5 are two values", "INSERT INTO measuredvalue (segmentid) VALUES (3), (3.5);", 2},
      {"no rows", "", 0},
  };
  const TempDir dir;
  int fileNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("db" + std::to_string(++fileNumber) + ".sqlite");
    execSql(path, std::string(kSchemaSql) + c.rows);
    segmentCount = 0;

    sqlite3* db = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool opened = openDatabase(&db, path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(opened);
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(openConnection(), db);
    EXPECT_EQ(segmentCount, c.expectedCount);
    EXPECT_EQ(err, "Opened database successfully\n");
    EXPECT_EQ(out, "");
    closeDatabase(db);
    EXPECT_EQ(openConnection(), nullptr);
  }
}

// Each failure prints one line on standard error, nothing on standard output but the key prompt,
// and ends with status 0.
TEST_F(OpenDatabaseTest, FailuresEndTheRunThroughTheKeyPrompt) {
  const std::string failedCount =
      "^Failed to open database\n\\[stdout\\]Press any key to exit\n\\[/stdout\\]$";
  struct Case {
    const char* name;
    std::string fileName;  // in the death test folder; empty for the empty path
    std::string contents;  // written as a plain file when not empty
    std::string sql;       // run on the file when not empty
    std::string expectedStderr;
  };
  const std::vector<Case> cases = {
      {"directory does not exist", "missing/db.sqlite", "", "",
       "^Cannot open database \\(or not found\\): unable to open database file\n"
       "\\[stdout\\]Press any key to exit\n\\[/stdout\\]$"},
      {"file does not exist", "new.sqlite", "", "", failedCount},
      {"empty path", "", "", "", failedCount},
      {"not an SQLite file", "text.sqlite", std::string(4096, 'x'), "", failedCount},
      {"no segmentid column", "nosegment.sqlite", "",
       "CREATE TABLE measuredvalue (measuredat TEXT, blood REAL, ist REAL);", failedCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.fileName.empty() ? "" : deathTestDir().file(c.fileName);
    if (!c.contents.empty()) writeFile(path, c.contents);
    if (!c.sql.empty()) execSql(path, c.sql);
    EXPECT_EXIT(
        {
          showStdoutOnExit();
          sqlite3* db = nullptr;
          openDatabase(&db, path.c_str());
        },
        testing::ExitedWithCode(0), c.expectedStderr);
  }
}

}  // namespace
