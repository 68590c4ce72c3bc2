#include "store/result_rows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "store/measurement_series.h"
#include "test_support.h"

namespace {

const char* const storedColumns = "SELECT p, cg, c, dt, h, k, s, segmentid FROM difuse2params";

// The example set: p 1.5, cg -0.25, c 2, dt one hour, h 0.1, k 3, metric 0.123456.
const ParameterSet exampleSet = {1.5, -0.25, 2.0, 1.0 / 24.0, 0.1, 3.0, 0.123456};

class ResultRowsTest : public testing::Test {
 protected:
  void SetUp() override { useDatabase(kSchemaSql); }

  void TearDown() override {
    sqlite3_close(db_);
    measurements = Measurements{};
  }

  // Creates the database with schema and opens the connection the insert runs on; the
  // statements it runs are recorded in statements_.
  void useDatabase(const std::string& schema, const std::string& fileName = "results.sqlite") {
    sqlite3_close(db_);
    path_ = dir_.file(fileName);
    execSql(path_, schema);
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    sqlite3_trace_v2(
        db_, SQLITE_TRACE_STMT,
        [](unsigned, void* sink, void*, void* sql) {
          static_cast<std::vector<std::string>*>(sink)->push_back(static_cast<const char*>(sql));
          return 0;
        },
        &statements_);
    measurements.segmentIds = {7};
  }

  // Saves sets; when raisedOutOfMemory is given, it tells whether the save threw std::bad_alloc.
  Console save(const std::vector<const ParameterSet*>& sets, bool* raisedOutOfMemory = nullptr) {
    return captureConsole([&] {
      try {
        saveBestParameters(db_, sets);
      } catch (const std::bad_alloc&) {
        if (raisedOutOfMemory == nullptr) throw;
        *raisedOutOfMemory = true;
      }
    });
  }

  const TempDir dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
  std::vector<std::string> statements_;
};

TEST_F(ResultRowsTest, StoresTheSetWithSixDecimalsAndPrintsItsMetric) {
  const Console console = save({&exampleSet});

  // The insert, word for word, then only the look-ups that check the row is there.
  EXPECT_EQ(statements_, (std::vector<std::string>{
                             "INSERT INTO difuse2params (id,p, cg, c, dt, h, k, s, segmentid) "
                             "VALUES (null,1.500000,-0.250000,2.000000,0.041667,0.100000,"
                             "3.000000,1,7)",
                             "SELECT lower(name) FROM pragma_table_xinfo('difuse2params')",
                             "-- PRAGMA table_xinfo='difuse2params'",
                             "SELECT 1 FROM difuse2params WHERE rowid = 1"}));
  EXPECT_EQ(queryRows(path_, storedColumns),
            std::vector<std::string>{"1.5|-0.25|2.0|0.041667|0.1|3.0|1|7"});
  EXPECT_EQ(queryRows(path_, "SELECT id IS NOT NULL FROM difuse2params"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(console.out, "The best metric of segment id 7 = 0.123456\n");
  EXPECT_EQ(console.err, "");
}

TEST_F(ResultRowsTest, StoresOnlyTheFirstSetForTheFirstSegment) {
  measurements.segmentIds = {7, 9};
  const ParameterSet second = {9, 9, 9, 9, 9, 9, 0.5};

  const Console console = save({&exampleSet, &second});

  EXPECT_EQ(queryRows(path_, storedColumns),
            std::vector<std::string>{"1.5|-0.25|2.0|0.041667|0.1|3.0|1|7"});
  EXPECT_EQ(console.out, "The best metric of segment id 7 = 0.123456\n");
}

// %f never uses an exponent: 1e20 is written as its twenty-one digits and stored in full, and
// 1/3 keeps six decimals.
TEST_F(ResultRowsTest, WritesLargeValuesInFullDigits) {
  const ParameterSet set = {1e20, 1.0 / 3.0, 0, 0, 0, 0, 0};

  save({&set});

  ASSERT_FALSE(statements_.empty());
  EXPECT_NE(statements_[0].find("(null,100000000000000000000.000000,0.333333,"), std::string::npos);
  EXPECT_EQ(queryRows(path_, "SELECT p = 1e20, cg FROM difuse2params"),
            std::vector<std::string>{"1|0.333333"});
}

// A failed insert prints the metric line, then the error line; nothing is stored and the
// function returns normally.
TEST_F(ResultRowsTest, FailedInsertIsReportedAfterTheMetricLine) {
  struct Case {
    const char* name;
    std::string schema;
    double p;
    std::string expectedError;
    std::string rowCheck;  // a query showing that nothing was stored
  };
  const std::vector<Case> cases = {
      {"NaN parameter", kSchemaSql, std::numeric_limits<double>::quiet_NaN(),
       "SQL error during saving results: no such column: NaN\n",
       "SELECT count(*) FROM difuse2params"},
      {"infinite parameter", kSchemaSql, -std::numeric_limits<double>::infinity(),
       "SQL error during saving results: no such column: Inf\n",
       "SELECT count(*) FROM difuse2params"},
      {"no difuse2params",
       "CREATE TABLE measuredvalue (measuredat TEXT, blood REAL, ist REAL, segmentid INTEGER);",
       1.0, "SQL error during saving results: no such table: difuse2params\n",
       "SELECT count(*) FROM sqlite_schema WHERE name <> 'measuredvalue'"},
  };
  int fileNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDatabase(c.schema, "case" + std::to_string(++fileNumber) + ".sqlite");
    ParameterSet set = exampleSet;
    set[0] = c.p;

    const Console console = save({&set});
    EXPECT_EQ(console.out, "The best metric of segment id 7 = 0.123456\n");
    EXPECT_EQ(console.err, c.expectedError);
    EXPECT_EQ(captureInterleaved([&] { saveBestParameters(db_, {&set}); }),
              console.out + console.err);
    EXPECT_EQ(queryRows(path_, c.rowCheck), std::vector<std::string>{"0"});
  }
}

// Another connection holds a read transaction, so the insert cannot commit (no busy timeout):
// the error is reported and the file stays as it was.
TEST_F(ResultRowsTest, InsertThatCannotCommitLeavesTheFileUnchanged) {
  execSql(path_, "INSERT INTO difuse2params VALUES (null, 1, 2, 3, 4, 5, 6, 1, 3);");
  const std::vector<std::string> rowsBefore = queryRows(path_, storedColumns);
  const std::string fileBefore = readFile(path_);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM difuse2params;", nullptr, nullptr, nullptr),
      SQLITE_OK);

  const Console console = save({&exampleSet});

  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  sqlite3_close(db_);
  db_ = nullptr;

  EXPECT_EQ(console.out, "The best metric of segment id 7 = 0.123456\n");
  EXPECT_EQ(console.err, "SQL error during saving results: database is locked\n");
  EXPECT_EQ(readFile(path_), fileBefore);
  EXPECT_EQ(queryRows(path_, storedColumns), rowsBefore);
  EXPECT_EQ(queryRows(path_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// When SQLite runs out of memory, for the statement text or while it runs the insert, nothing is
// stored and the caller learns of it, instead of a missing statement passing as an empty one.
TEST_F(ResultRowsTest, RunningOutOfMemoryStoresNothingAndRaisesIt) {
  struct Case {
    const char* name;
    sqlite3_int64 headroom;  // bytes SQLite may still allocate
  };
  const std::vector<Case> cases = {
      {"statement text", 1},
      {"running the insert", 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.clear();
    const sqlite3_int64 softLimit = sqlite3_soft_heap_limit64(-1);
    const sqlite3_int64 hardLimit = sqlite3_hard_heap_limit64(-1);
    bool raised = false;
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + c.headroom);
    const Console console = save({&exampleSet}, &raised);
    sqlite3_hard_heap_limit64(hardLimit);
    sqlite3_soft_heap_limit64(softLimit);

    EXPECT_TRUE(raised);
    EXPECT_EQ(console.out, "The best metric of segment id 7 = 0.123456\n");
    EXPECT_EQ(console.err, "");
    EXPECT_TRUE(queryRows(path_, storedColumns).empty());
  }
}

// The insert succeeds but the table's own rules drop the row: that is no stored fit.
TEST_F(ResultRowsTest, InsertThatTheTableIgnoresIsReported) {
  const std::string measuredvalue =
      "CREATE TABLE measuredvalue (measuredat TEXT, blood REAL, ist REAL, segmentid INTEGER);";
  const std::string columns = "id INTEGER PRIMARY KEY, p, cg, c, dt, h, k, s, segmentid";
  struct Case {
    const char* name;
    std::string schema;
  };
  const std::vector<Case> cases = {
      {"unique segmentid, conflicts ignored",
       "CREATE TABLE difuse2params (" + columns +
           ", UNIQUE (segmentid) ON CONFLICT IGNORE);"
           "INSERT INTO difuse2params (segmentid) VALUES (7);"},
      {"trigger that raises IGNORE", "CREATE TABLE difuse2params (" + columns +
                                         ");"
                                         "CREATE TRIGGER drop_rows BEFORE INSERT ON difuse2params "
                                         "BEGIN SELECT RAISE(IGNORE); END;"},
      {"view whose INSTEAD OF trigger does nothing",
       "CREATE TABLE stored (" + columns +
           ");"
           "CREATE VIEW difuse2params AS SELECT * FROM stored;"
           "CREATE TRIGGER drop_rows INSTEAD OF INSERT ON difuse2params BEGIN SELECT 1; END;"},
      // Triggers that write elsewhere while the row is dropped: the writes are no stored row.
      {"trigger that logs, then raises IGNORE",
       "CREATE TABLE log (note);"
       "CREATE TABLE difuse2params (" +
           columns +
           ");"
           "CREATE TRIGGER drop_rows BEFORE INSERT ON difuse2params "
           "BEGIN INSERT INTO log VALUES ('dropped'); SELECT RAISE(IGNORE); END;"},
      {"unique segmentid, conflicts ignored, every attempt logged",
       "CREATE TABLE log (note);"
       "CREATE TABLE difuse2params (" +
           columns +
           ", UNIQUE (segmentid) ON CONFLICT IGNORE);"
           "INSERT INTO difuse2params (segmentid) VALUES (7);"
           "CREATE TRIGGER log_rows BEFORE INSERT ON difuse2params "
           "BEGIN INSERT INTO log VALUES ('attempt'); END;"},
      {"trigger that deletes the new row after the insert",
       "CREATE TABLE difuse2params (" + columns +
           ");"
           "CREATE TRIGGER drop_rows AFTER INSERT ON difuse2params "
           "BEGIN DELETE FROM difuse2params WHERE id = NEW.id; END;"},
  };
  int fileNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDatabase(measuredvalue + c.schema, "ignored" + std::to_string(++fileNumber) + ".sqlite");
    const std::vector<std::string> rowsBefore = queryRows(path_, "SELECT * FROM difuse2params");

    EXPECT_EQ(captureInterleaved([&] { saveBestParameters(db_, {&exampleSet}); }),
              "The best metric of segment id 7 = 0.123456\n"
              "Nothing saved: difuse2params ignored the new row\n");
    EXPECT_EQ(queryRows(path_, "SELECT * FROM difuse2params"), rowsBefore);
  }
}

// A view whose INSTEAD OF trigger stores the row elsewhere: the insert on the view counts no
// change of its own, yet the row is saved, and no warning says otherwise. Not either when the
// view's name differs in case (SQLite's names are case-blind), nor when the schema cannot be
// read after the insert (here an authorizer refuses it, as another connection's lock would).
TEST_F(ResultRowsTest, RowThatAViewStoresElsewhereIsNoWarning) {
  struct Case {
    const char* file;
    const char* viewName;
    bool schemaReadable;
  };
  const std::vector<Case> cases = {
      {"view.sqlite", "difuse2params", true},
      {"upper-case-view.sqlite", "DIFUSE2PARAMS", true},
      {"unreadable-schema.sqlite", "difuse2params", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    useDatabase(
        "CREATE TABLE measuredvalue (measuredat TEXT, blood REAL, ist REAL, segmentid INTEGER);"
        "CREATE TABLE stored (id INTEGER PRIMARY KEY, p, cg, c, dt, h, k, s, segmentid);"
        "CREATE VIEW " +
            std::string(c.viewName) +
            " AS SELECT * FROM stored;"
            "CREATE TRIGGER store_rows INSTEAD OF INSERT ON difuse2params BEGIN"
            " INSERT INTO stored (p, segmentid) VALUES (NEW.p, NEW.segmentid); END;",
        c.file);
    if (!c.schemaReadable) {
      sqlite3_set_authorizer(
          db_,
          [](void*, int action, const char* table, const char*, const char*, const char*) {
            const bool schema = table != nullptr && (std::string(table) == "sqlite_master" ||
                                                     std::string(table) == "sqlite_schema");
            return action == SQLITE_READ && schema ? SQLITE_DENY : SQLITE_OK;
          },
          nullptr);
    }
    const Console console = save({&exampleSet});
    EXPECT_EQ(console.out, "The best metric of segment id 7 = 0.123456\n");
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(queryRows(path_, "SELECT p, segmentid FROM stored"),
              std::vector<std::string>{"1.5|7"});
  }
}

// A stored row is no ignored row: not when triggers write a log beside it, before or after it,
// nor when the table's columns take the rowid's usual names, nor when the table has no rowid to
// look it up by.
TEST_F(ResultRowsTest, StoredRowIsNoWarning) {
  const std::string measuredvalue =
      "CREATE TABLE measuredvalue (measuredat TEXT, blood REAL, ist REAL, segmentid INTEGER);"
      "CREATE TABLE log (note);";
  const std::string table =
      "CREATE TABLE difuse2params (id INTEGER PRIMARY KEY, p, cg, c, dt, h, k, s, segmentid);";
  struct Case {
    const char* name;
    std::string schema;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"a trigger logs after the insert",
       table + "CREATE TRIGGER log_rows AFTER INSERT ON difuse2params "
               "BEGIN INSERT INTO log VALUES ('stored'); END;",
       {"stored"}},
      {"a trigger logs before the insert",
       table + "CREATE TRIGGER log_rows BEFORE INSERT ON difuse2params "
               "BEGIN INSERT INTO log VALUES ('stored'); END;",
       {"stored"}},
      {"a column called rowid",
       "CREATE TABLE difuse2params (ROWID TEXT, id INTEGER PRIMARY KEY, p, cg, c, dt, h, k, s,"
       " segmentid);",
       {}},
      {"columns called rowid and _rowid_",
       "CREATE TABLE difuse2params (rowid TEXT, _rowid_ TEXT, id INTEGER PRIMARY KEY, p, cg, c,"
       " dt, h, k, s, segmentid);",
       {}},
      {"a table without rowids",
       "CREATE TABLE difuse2params (id, p, cg, c, dt, h, k, s, segmentid,"
       " PRIMARY KEY (segmentid, p)) WITHOUT ROWID;",
       {}},
  };
  int fileNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useDatabase(measuredvalue + c.schema, "stored" + std::to_string(++fileNumber) + ".sqlite");
    const Console console = save({&exampleSet});
    EXPECT_EQ(console.out, "The best metric of segment id 7 = 0.123456\n");
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(queryRows(path_, "SELECT p, segmentid FROM difuse2params"),
              std::vector<std::string>{"1.5|7"});
    EXPECT_EQ(queryRows(path_, "SELECT note FROM log"), c.log);
  }
}

TEST_F(ResultRowsTest, NothingToStoreWithoutASetOrABloodSegment) {
  struct Case {
    const char* name;
    std::vector<SegmentId> segmentIds;
    std::vector<const ParameterSet*> sets;
  };
  const std::vector<Case> cases = {
      {"no set", {7}, {}},
      {"no blood segment", {}, {&exampleSet}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    measurements.segmentIds = c.segmentIds;
    const Console console = save(c.sets);
    EXPECT_EQ(console.out + console.err, "");
    EXPECT_TRUE(queryRows(path_, storedColumns).empty());
  }
}

}  // namespace
