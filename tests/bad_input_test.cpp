// Bad inputs, end to end through the tool: each ends with a clear message, exit status 0, and the
// database as it was, apart from the one row that a successful fit adds.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>

#include "examples/model_data.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// How the database file must look after the run; check picks its storage checks by this value
// alone.
enum class Storage {
  Unchanged,    // the file is byte for byte what it was
  OneRowAdded,  // earlier rows unchanged, one new row in difuse2params, integrity ok
  CreatedEmpty  // the path named no file: it now names an empty one
};

// The paths handed to the tool as -d and -b. Setup takes them by reference and may repoint them
// before the run, as the missing-folder case does with db.
struct Paths {
  std::string db;
  std::string bounds;
};

// One bad-input case, run by check: setup builds the files, then the tool's output, standard
// error, exit status and database are compared with what the case states.
struct BadInput {
  const char* name;
  // Runs inside a fresh TempDir before the run; whatever paths hold when it returns is what the
  // tool is given.
  std::function<void(const TempDir&, Paths&)> setup;
  // Standard output without the contraction lines; a line ending in "*" matches as a prefix.
  std::vector<std::string> out;
  // Compared whole with standard error; only the first "<BOUNDS>" in it is replaced by the bounds
  // path, and "<DB>" is not replaced here.
  std::string err;
  Storage storage;
};

// Standard error once the database opened. Every case that gets past opening begins its expected
// error text with it, since it stays in the captured error text.
const char* const kOpened = "Opened database successfully\n";

// One segment, id 7, one day of readings with blood every three hours. This is the segment the
// fitting cases expect as "segment id 7".
std::string smallModelSql() {
  ModelData data;
  data.segments = {{.segmentId = 7, .firstDay = 0, .days = 1, .bloodEveryHours = 3}};
  return modelDatabaseSql(data);
}

// A bounds file built around the parameters the model data comes from; the cases that pair it with
// the small model expect a fit.
std::string goodBounds() {
  return boundsFileAround(ModelData{}.truth, 0.5);
}

// The lines of a run whose search rated no set, up to the line that says so.
std::vector<std::string> unratedLines(const std::string& segmentId) {
  // "<BOUNDS>" and "<DB>" are left for check to fill in; callers append the lines that name the
  // cause after the last one.
  return {"Loading bounds: <BOUNDS>",
          "Opening database: <DB>",
          "Loading data",
          "Data read successfully",
          "Start counting segment id " + segmentId,
          "Counting metrics for all set of parameters",
          "Apply algorithm",
          "No parameter set of segment id " + segmentId + " could be rated; nothing saved"};
}

// For example, 8 gives "The bounds file gave 8 of 12 value lines ...", the count of lines with "="
// the file held.
std::string shortBoundsFileLine(int valueLines) {
  return "The bounds file gave " + std::to_string(valueLines) +
         " of 12 value lines (lines with \"=\", such as \"h min=0.003\"); the bounds it did not"
         " reach are 0";
}

const char* const kZeroHLine = "Both bounds of h are 0; h must be above 0";

// The count is of zero readings in the fitted segment only, as the case with two segments shows.
std::string zeroBloodLine(const std::string& segmentId, int count) {
  return "Segment id " + segmentId + " holds " + std::to_string(count) +
         " blood readings of 0 (the relative error divides by the reading); leave them out or"
         " store them as NULL";
}

// The text with ":" where "=" stands, as a user may write "p min: 0.5".
std::string withColons(std::string text) {
  // Every "=" in the whole text is replaced, so no line keeps one and the file gives 0 value
  // lines.
  for (char& character : text) {
    if (character == '=') character = ':';
  }
  return text;
}

// The first count lines of text.
std::string firstLines(const std::string& text, int count) {
  size_t end = 0;
  // Each pass moves end past the next newline. For goodBounds, 9 lines give 8 value lines and 12
  // give 11 in the cases below, so its first line holds no "=".
  for (int i = 0; i < count; ++i) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

// Good bounds, but both of h's are 0.
std::string boundsWithZeroH() {
  // Index 4 is h in the order p, cg, c, dt, h, k of the bounds file's lines.
  ParameterSet truth = ModelData{}.truth;
  truth[4] = 0.0;
  return boundsFileAround(truth, 0.5);
}

// Its signature matches BadInput::setup, so it is passed as it stands (as in the lock cases); dir
// goes unused.
void makeGoodFiles(const TempDir& dir, Paths& paths) {
  execSql(paths.db, smallModelSql());
  writeFile(paths.bounds, goodBounds());
  (void)dir;
}

// The lines after opening of a run that fits and saves. The last ends in "*" and matches as a
// prefix, since the metric's value is not fixed here.
std::vector<std::string> fittedLines(int segmentId) {
  return {"Loading data",
          "Data read successfully",
          "Start counting segment id " + std::to_string(segmentId),
          "Counting metrics for all set of parameters",
          "Apply algorithm",
          "Save the best params for this segment",
          "The best metric of segment id " + std::to_string(segmentId) + " = *"};
}

// The size is asserted first so that actual[i] below stays in range; rfind(prefix, 0) == 0 holds
// only when actual[i] starts with the prefix.
void expectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string& want = expected[i];
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(actual[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << actual[i];
    } else {
      EXPECT_EQ(actual[i], want);
    }
  }
}

// The difuse2params rows come last and carry a prefix, so check can tell the new row's table and
// compare every earlier row.
std::vector<std::string> allRows(const std::string& db) {
  std::vector<std::string> rows = queryRows(db, "SELECT * FROM measuredvalue ORDER BY id");
  for (auto& row : queryRows(db, "SELECT * FROM difuse2params ORDER BY id")) {
    rows.push_back("difuse2params " + row);
  }
  return rows;
}

// a is taken by value, so the caller's vectors are left as they were.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class BadInputTest : public ::testing::Test {
 protected:
  // The fixture holds the zone setting UTC0, a rule with no summer time, for each test's whole
  // life.
  ScopedTimeZone zone_{"UTC0"};

  // Runs one case: the setup, the tool (through options), and every check of the case.
  void check(const BadInput& c, const RunOptions& options = {},
             const std::function<void(const Paths&)>& duringRun = nullptr) {
    // Names the case in every failure below, as one test runs many cases.
    SCOPED_TRACE(c.name);
    TempDir dir;
    Paths paths{dir.file("measurements.db"), dir.file("bounds.txt")};
    c.setup(dir, paths);
    // Taken after setup and before the run. For a directory isFile is false, so Unchanged compares
    // only existence, not bytes.
    const bool existed = fs::exists(paths.db);
    const bool isFile = fs::is_regular_file(paths.db);
    const std::string bytesBefore = isFile ? readFile(paths.db) : "";
    // Read only for OneRowAdded: in the other cases the database may not open, and queryRows would
    // fail on it.
    const std::vector<std::string> rowsBefore =
        c.storage == Storage::OneRowAdded ? allRows(paths.db) : std::vector<std::string>{};

    RunResult run;
    std::function<void()> runIt = [&] {
      run = runTool({"-d", paths.db, "-b", paths.bounds, "-e", "1"}, options);
    };
    // Runs before the tool in this process, so its lock is held from the tool's start to its end.
    if (duringRun) {
      duringRun(paths);  // holds its lock until it returns; see the lock cases
    }
    runIt();

    // The placeholders are filled in a copy, each at most once per line, so c stays as written for
    // the next run.
    std::vector<std::string> expectedOut = c.out;
    for (auto& line : expectedOut) {
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"DB", paths.db}, {"BOUNDS", paths.bounds}}) {
        if (const size_t at = line.find("<" + key + ">"); at != std::string::npos) {
          // key.size() + 2 takes in the angle brackets: "<DB>" replaces 4 characters.
          line.replace(at, key.size() + 2, value);
        }
      }
    }
    // Every run ends with this line, so the cases leave it out and it is added here.
    expectedOut.push_back("Press any key to exit");
    expectLines(linesWithoutContractions(run.out), expectedOut);
    std::string err = c.err;
    if (const size_t at = err.find("<BOUNDS>"); at != std::string::npos) {
      // 8 is the length of "<BOUNDS>".
      err.replace(at, 8, paths.bounds);
    }
    EXPECT_EQ(run.err, err);
    // Every bad input must still end with status 0.
    EXPECT_EQ(run.exitStatus, 0);

    switch (c.storage) {
      case Storage::Unchanged:
        // Existence must match what setup left; the byte check also catches a database the run
        // rewrote in place.
        EXPECT_EQ(fs::exists(paths.db), existed);
        if (isFile) {
          EXPECT_TRUE(readFile(paths.db) == bytesBefore) << "the database changed";
        }
        break;
      case Storage::CreatedEmpty:
        // The path named nothing before the run; opening it leaves a regular file of 0 bytes.
        EXPECT_FALSE(existed);
        EXPECT_TRUE(fs::is_regular_file(paths.db));
        if (fs::is_regular_file(paths.db)) {
          EXPECT_EQ(fs::file_size(paths.db), 0u);
        }
        break;
      case Storage::OneRowAdded: {
        std::vector<std::string> rowsAfter = allRows(paths.db);
        // Asserted, so that end() - 1 below never runs on a vector without the added row.
        ASSERT_EQ(rowsAfter.size(), rowsBefore.size() + 1);
        // The new row must be the last of allRows, after all rows of both tables that existed
        // before.
        EXPECT_EQ(std::vector<std::string>(rowsAfter.begin(), rowsAfter.end() - 1), rowsBefore);
        EXPECT_EQ(rowsAfter.back().rfind("difuse2params ", 0), 0u);
        EXPECT_EQ(queryRows(paths.db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        break;
      }
    }
    // Nothing half-written is left beside the database, and nothing else appears.
    EXPECT_FALSE(fs::exists(paths.db + "-journal"));
    // Also checked for every storage kind, the created-empty file and the missing folder included.
    EXPECT_FALSE(fs::exists(paths.db + "-wal"));
    // Only the two file names may be in the folder, so any other file the run left there fails the
    // case.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "measurements.db" || name == "bounds.txt") << name;
    }
  }
};

// Files that either fail to open or open without what the run needs; every case leaves storage as
// it was, except that a path naming nothing ends as an empty file.
TEST_F(BadInputTest, DatabaseFilesThatAreNotUsable) {
  const std::vector<BadInput> cases = {
      {"not a database",
       [](const TempDir&, Paths& p) {
         writeFile(p.db, "These are my notes, not a database.\n");
         writeFile(p.bounds, goodBounds());
       },
       {"Loading bounds: <BOUNDS>", "Opening database: <DB>"},
       "Failed to open database\n",
       Storage::Unchanged},
      {"truncated in the middle",
       [](const TempDir& dir, Paths& p) {
         makeGoodFiles(dir, p);
         // Half the bytes of a good database, cut at the end.
         fs::resize_file(p.db, fs::file_size(p.db) / 2);
       },
       {"Loading bounds: <BOUNDS>", "Opening database: <DB>"},
       "Failed to open database\n",
       Storage::Unchanged},
      {"empty file",
       [](const TempDir&, Paths& p) {
         writeFile(p.db, "");
         writeFile(p.bounds, goodBounds());
       },
       {"Loading bounds: <BOUNDS>", "Opening database: <DB>"},
       "Failed to open database\n",
       Storage::Unchanged},
      {"path that names no file",
       [](const TempDir&, Paths& p) { writeFile(p.bounds, goodBounds()); },
       {"Loading bounds: <BOUNDS>", "Opening database: <DB>"},
       "Failed to open database\n",
       Storage::CreatedEmpty},
      {"folder that does not exist",
       [](const TempDir& dir, Paths& p) {
         // The folder is never created, so neither it nor the file exists before or after the run.
         p.db = dir.file("no-such-folder/measurements.db");
         writeFile(p.bounds, goodBounds());
       },
       {"Loading bounds: <BOUNDS>", "Opening database: <DB>"},
       "Cannot open database (or not found): unable to open database file\n",
       Storage::Unchanged},
      {"directory as the database",
       [](const TempDir&, Paths& p) {
         fs::create_directory(p.db);
         writeFile(p.bounds, goodBounds());
       },
       {"Loading bounds: <BOUNDS>", "Opening database: <DB>"},
       "Cannot open database (or not found): unable to open database file\n",
       Storage::Unchanged},
      {"no table difuse2params",
       [](const TempDir& dir, Paths& p) {
         makeGoodFiles(dir, p);
         // Loading and fitting still work; only the save after "Save the best params" fails.
         execSql(p.db, "DROP TABLE difuse2params;");
       },
       concat({"Loading bounds: <BOUNDS>", "Opening database: <DB>"}, fittedLines(7)),
       std::string(kOpened) + "SQL error during saving results: no such table: difuse2params\n",
       Storage::Unchanged},
      {"measuredvalue without the ist column",
       [](const TempDir&, Paths& p) {
         // The table has no ist column: the expected lines show the count starting on segment 1
         // with no ist spline and nothing rated or saved.
         execSql(p.db,
                 "CREATE TABLE measuredvalue (measuredat TEXT, blood REAL, segmentid INTEGER);"
                 "INSERT INTO measuredvalue VALUES ('2024-01-08T10:00:00', 5, 1);"
                 "CREATE TABLE difuse2params (id INTEGER PRIMARY KEY, p, cg, c, dt, h, k, s,"
                 " segmentid);");
         writeFile(p.bounds, goodBounds());
       },
       {"Loading bounds: <BOUNDS>", "Opening database: <DB>", "Loading data",
        "Start counting segment id 1", "Error msg: Spline1DBuildAkima: N<2!",
        "Segment id 1 cannot be fitted without an ist spline"},
       std::string(kOpened) + "SQL error: no such column: ist\n",
       Storage::Unchanged},
  };
  // Each case runs in its own TempDir, so none sees another's files.
  for (const auto& c : cases) check(c);
}

// Databases that open and load but hold nothing that can be fitted: the run says why and stores
// nothing.
TEST_F(BadInputTest, MeasurementsThatCannotBeFitted) {
  // rows are VALUES tuples in the order measuredat, blood, ist, segmentid, added to the full
  // schema.
  const auto withRows = [](std::string rows) {
    return [rows](const TempDir&, Paths& p) {
      execSql(p.db, std::string(kSchemaSql) +
                        "INSERT INTO measuredvalue (measuredat, blood, ist, segmentid) VALUES " +
                        rows + ";");
      writeFile(p.bounds, goodBounds());
    };
  };
  // The lines every case here shares, up to a load that worked.
  const std::vector<std::string> loaded = {"Loading bounds: <BOUNDS>", "Opening database: <DB>",
                                           "Loading data", "Data read successfully"};
  // Two segments from the model, the fitted one with an id beyond 32 bits. From its fourth blood
  // reading on, well inside the ist range, the given number of readings is set to 0, and the
  // fourth of the next segment too.
  const auto withZeroBlood = [](int zeros, std::string bounds) {
    // For example, zeros = 2 sets the fourth and fifth blood readings of segment 3000000000
    // (OFFSET 3 LIMIT 2, by time) to 0, plus the fourth of segment 3000000001.
    return [zeros, bounds](const TempDir&, Paths& p) {
      ModelData data;
      data.segments = {
          {.segmentId = 3000000000, .firstDay = 0, .days = 1, .bloodEveryHours = 3},
          {.segmentId = 3000000001, .firstDay = 2, .days = 1, .bloodEveryHours = 3},
      };
      execSql(p.db, modelDatabaseSql(data) +
                        "UPDATE measuredvalue SET blood = 0 WHERE id IN (SELECT id FROM"
                        " measuredvalue WHERE blood NOT NULL AND segmentid = 3000000000"
                        " ORDER BY measuredat LIMIT " +
                        std::to_string(zeros) +
                        " OFFSET 3);"
                        "UPDATE measuredvalue SET blood = 0 WHERE id = (SELECT id FROM"
                        " measuredvalue WHERE blood NOT NULL AND segmentid = 3000000001"
                        " ORDER BY measuredat LIMIT 1 OFFSET 3);");
      writeFile(p.bounds, bounds);
    };
  };
  // Each case stops at a different step: before any count, at the spline, or after rating, and
  // none stores a row.
  const std::vector<BadInput> cases = {
      {"no segment with blood readings",
       withRows("('2024-01-08T10:00:00', NULL, 5, 1), ('2024-01-08T10:05:00', NULL, 6, 1)"),
       concat(loaded, {"No segment with blood readings to fit"}), kOpened, Storage::Unchanged},
      {"first blood segment with one ist reading",
       withRows("('2024-01-08T10:00:00', 5, 6, 4), ('2024-01-09T10:00:00', 5, NULL, 5),"
                " ('2024-01-09T10:00:00', NULL, 5, 5), ('2024-01-09T11:00:00', NULL, 6, 5)"),
       concat(loaded, {"Start counting segment id 4", "Error msg: Spline1DBuildAkima: N<2!",
                       "Segment id 4 cannot be fitted without an ist spline"}),
       kOpened, Storage::Unchanged},
      // 2^32 + 1: the message names the whole id.
      {"one ist reading in a segment with an id beyond 32 bits",
       withRows("('2024-01-08T10:00:00', 5, 6, 4294967297)"),
       concat(loaded,
              {"Start counting segment id 4294967297", "Error msg: Spline1DBuildAkima: N<2!",
               "Segment id 4294967297 cannot be fitted without an ist spline"}),
       kOpened, Storage::Unchanged},
      {"no blood reading within the ist range",
       withRows("('2030-01-08T10:00:00', 5, NULL, 3), ('2024-01-08T10:00:00', NULL, 5, 3),"
                " ('2024-01-08T10:05:00', NULL, 6, 3), ('2024-01-08T10:10:00', NULL, 7, 3)"),
       concat(loaded, {"Start counting segment id 3", "Counting metrics for all set of parameters",
                       "Apply algorithm",
                       "No parameter set of segment id 3 could be rated; nothing saved"}),
       kOpened, Storage::Unchanged},
      // Only the fitted segment's readings count: the later segment's 0 is not named.
      {"blood readings of 0 within the ist range", withZeroBlood(2, goodBounds()),
       concat(unratedLines("3000000000"), {zeroBloodLine("3000000000", 2)}), kOpened,
       Storage::Unchanged},
      {"blood readings of 0 and h's bounds 0: both named", withZeroBlood(1, boundsWithZeroH()),
       concat(unratedLines("3000000000"), {kZeroHLine, zeroBloodLine("3000000000", 1)}), kOpened,
       Storage::Unchanged},
  };
  for (const auto& c : cases) check(c);
}

// The fitted row is the one new row; the odd rows themselves must not move the stored row count
// beyond one.
TEST_F(BadInputTest, UnusualContentsOfMeasuredvalue) {
  // Segment 7 fits; the other rows hold texts in number columns, NULLs, segmentids beyond the
  // 32-bit range and times in other forms, and must neither stop the run nor be stored.
  check({"texts, NULLs, huge segmentids and other time forms",
         [](const TempDir& dir, Paths& p) {
           makeGoodFiles(dir, p);
           // The expected error lines show these rows reported as two skips, of 2 and then 1
           // readings, with the run going on to fit segment 7.
           execSql(p.db,
                   "INSERT INTO measuredvalue (measuredat, blood, ist, segmentid) VALUES"
                   " ('2024/01/08 10:00:00', 5.0, 6.0, 8),"
                   " ('08.01.2024 10:00', 5.0, NULL, 8),"
                   " ('2024-01-08T10:00:00', 'abc', '12,5 mmol', 8),"
                   " (NULL, NULL, NULL, NULL),"
                   " (NULL, 5, 5, 8),"
                   " ('2024-01-08T11:00:00', 5, 5, NULL),"
                   " ('2024-01-08T12:00:00', 5, 5, 99999999999),"
                   " ('2024-01-08T12:00:00', 'x', 'y', 'seven');");
         },
         concat({"Loading bounds: <BOUNDS>", "Opening database: <DB>"}, fittedLines(7)),
         std::string(kOpened) + "Skipped 2 readings with an unreadable measuredat\n"
                                "Skipped 1 readings with an unreadable measuredat\n",
         Storage::OneRowAdded});
}

// A short bounds file or a blood reading of 0 does not keep every run from fitting; a run that
// fits names no cause.
TEST_F(BadInputTest, RunsThatFitNameNoCause) {
  const std::vector<BadInput> cases = {
      {"eleven value lines: k from 0 to 0",
       [](const TempDir& dir, Paths& p) {
         makeGoodFiles(dir, p);
         ParameterSet truth = ModelData{}.truth;
         // Index 5 is k. With 12 lines (one without "=", then 11 value lines) k's upper bound is
         // not reached and stays 0, and k's lower bound is 0 too, so 0 to 0 is accepted.
         truth[5] = 0.0;
         writeFile(p.bounds, firstLines(boundsFileAround(truth, 0.5), 12));
       },
       concat({"Loading bounds: <BOUNDS>", "Opening database: <DB>"}, fittedLines(7)), kOpened,
       Storage::OneRowAdded},
      {"a blood reading of 0 outside the ist range of the fitted segment",
       [](const TempDir& dir, Paths& p) {
         makeGoodFiles(dir, p);
         // Dated 2030, apart from segment 7's readings, so this 0 is never divided by and is not
         // named.
         execSql(p.db,
                 "INSERT INTO measuredvalue (measuredat, blood, segmentid)"
                 " VALUES ('2030-01-08T10:00:00', 0, 7);");
       },
       concat({"Loading bounds: <BOUNDS>", "Opening database: <DB>"}, fittedLines(7)), kOpened,
       Storage::OneRowAdded},
  };
  for (const auto& c : cases) check(c);
}

// The insert succeeds, but the table's own rules drop the row: the run says so.
TEST_F(BadInputTest, TablesThatIgnoreTheNewRow) {
  // Each case replaces difuse2params with a table or view whose own rules drop the insert while it
  // still succeeds.
  const auto withTable = [](std::string sql) {
    return [sql](const TempDir& dir, Paths& p) {
      makeGoodFiles(dir, p);
      execSql(p.db, "DROP TABLE difuse2params;" + sql);
    };
  };
  // The same columns as the dropped table, so the insert's column list still fits.
  const std::string columns = "id INTEGER PRIMARY KEY, p, cg, c, dt, h, k, s, segmentid";
  const std::vector<std::string> out =
      concat({"Loading bounds: <BOUNDS>", "Opening database: <DB>"}, fittedLines(7));
  // The run must see that no row was added, although the insert raised no error.
  const std::string err =
      std::string(kOpened) + "Nothing saved: difuse2params ignored the new row\n";
  const std::vector<BadInput> cases = {
      {"a row of segment 7 exists and conflicts are ignored",
       withTable("CREATE TABLE difuse2params (" + columns +
                 ", UNIQUE (segmentid) ON CONFLICT IGNORE);"
                 "INSERT INTO difuse2params (p, segmentid) VALUES (1, 7);"),
       out, err, Storage::Unchanged},
      {"a trigger raises IGNORE",
       withTable("CREATE TABLE difuse2params (" + columns +
                 ");"
                 "CREATE TRIGGER keep_out BEFORE INSERT ON difuse2params"
                 " BEGIN SELECT RAISE(IGNORE); END;"),
       out, err, Storage::Unchanged},
      {"a view whose INSTEAD OF trigger does nothing",
       withTable("CREATE TABLE stored (" + columns +
                 ");"
                 "CREATE VIEW difuse2params AS SELECT * FROM stored;"
                 "CREATE TRIGGER keep_out INSTEAD OF INSERT ON difuse2params BEGIN SELECT 1; END;"),
       out, err, Storage::Unchanged},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(BadInputTest, BoundsFilesThatCannotBeUsed) {
  // The database is always good; only the bounds text varies.
  const auto withBounds = [](std::string text) {
    return [text](const TempDir&, Paths& p) {
      execSql(p.db, smallModelSql());
      writeFile(p.bounds, text);
    };
  };
  // Lines come in pairs, lower then upper: "dt=0.5" then "dt=0.25" makes the lower above the
  // upper, and the run stops after loading bounds.
  const std::vector<BadInput> cases = {
      {"lower bound above the upper bound",
       withBounds("p=0\np=1\ncg=0\ncg=1\nc=0\nc=1\ndt=0.5\ndt=0.25\nh=0\nh=1\nk=0\nk=1\n"),
       {"Loading bounds: <BOUNDS>"},
       "Invalid bounds of dt: lower 0.5, upper 0.25\n",
       Storage::Unchanged},
      {"a bound too large for a double",
       withBounds("p=0\np=1e999\n"),
       {"Loading bounds: <BOUNDS>"},
       "Invalid bounds of p: lower 0, upper inf\n",
       Storage::Unchanged},
      {"eleven value lines leave the upper bound of k at 0",
       withBounds("p=1\np=2\ncg=0.01\ncg=0.03\nc=0\nc=1\ndt=0\ndt=0.01\nh=0.005\nh=0.02\nk=0.5\n"),
       {"Loading bounds: <BOUNDS>"},
       "Invalid bounds of k: lower 0.5, upper 0\n",
       Storage::Unchanged},
      {"binary garbage reads no value: every parameter is 0, nothing can be rated",
       withBounds(std::string("\x7f"
                              "ELF\x02\x01\x01\0\0\0\xff\xfe\n\x01\x02\x03",
                              17)),
       concat({"Loading bounds: <BOUNDS>", "Opening database: <DB>"},
              {"Loading data", "Data read successfully", "Start counting segment id 7",
               "Counting metrics for all set of parameters", "Apply algorithm",
               "No parameter set of segment id 7 could be rated; nothing saved",
               shortBoundsFileLine(0)}),
       kOpened, Storage::Unchanged},
      // h = 0 follows from the short file, which alone is named.
      {"\":\" written for \"=\": no value line, every bound 0",
       withBounds(withColons(goodBounds())), concat(unratedLines("7"), {shortBoundsFileLine(0)}),
       kOpened, Storage::Unchanged},
      {"eight value lines: the bounds of h and k not reached",
       withBounds(firstLines(goodBounds(), 9)), concat(unratedLines("7"), {shortBoundsFileLine(8)}),
       kOpened, Storage::Unchanged},
      {"both bounds of h 0 in a complete file", withBounds(boundsWithZeroH()),
       concat(unratedLines("7"), {kZeroHLine}), kOpened, Storage::Unchanged},
      {"bounds file that does not exist",
       [](const TempDir&, Paths& p) { execSql(p.db, smallModelSql()); },
       {"Loading bounds: <BOUNDS>"},
       "Cannot open bounds file: <BOUNDS>\n",
       Storage::Unchanged},
      {"directory as the bounds file",
       [](const TempDir&, Paths& p) {
         execSql(p.db, smallModelSql());
         fs::create_directory(p.bounds);
       },
       {"Loading bounds: <BOUNDS>"},
       "Cannot open bounds file: <BOUNDS>\n",
       Storage::Unchanged},
  };
  for (const auto& c : cases) check(c);
}

// Another connection holds a lock for the whole run. No busy timeout is set, so the tool fails at
// once where it needs what the lock keeps.
TEST_F(BadInputTest, DatabaseLockedByAnotherConnection) {
  // The case and the SQL that the other connection runs before the tool starts.
  struct LockCase {
    BadInput input;
    const char* lockSql;
  };
  const std::vector<LockCase> cases = {
      {{"exclusive lock: the count fails",
        makeGoodFiles,
        {"Loading bounds: <BOUNDS>", "Opening database: <DB>"},
        "Failed to open database\n",
        Storage::Unchanged},
       "BEGIN EXCLUSIVE;"},
      {{"read transaction: the load works, the insert cannot commit", makeGoodFiles,
        concat({"Loading bounds: <BOUNDS>", "Opening database: <DB>"}, fittedLines(7)),
        std::string(kOpened) + "SQL error during saving results: database is locked\n",
        Storage::Unchanged},
       "BEGIN; SELECT count(*) FROM measuredvalue;"},
  };
  for (const auto& c : cases) {
    // Holds the other connection past check, so the lock lasts through all its checks.
    sqlite3* holder = nullptr;
    // Opens the database beside the tool and starts a transaction that stays open when the lambda
    // returns.
    check(c.input, {}, [&](const Paths& paths) {
      ASSERT_EQ(sqlite3_open(paths.db.c_str(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, c.lockSql, nullptr, nullptr, nullptr), SQLITE_OK);
    });
    sqlite3_close_v2(holder);  // ends the transaction, after the checks of the file
  }
}

// Root can write to any file, so the run goes through setpriv as an unprivileged user, to whom
// the database (mode 0644, owned by root) is read-only.
TEST_F(BadInputTest, DatabaseThatTheProcessCannotWrite) {
  // Tries setpriv with the user and group 65534 on "true" first; where that fails the case cannot
  // run and is skipped.
  if (system("setpriv --reuid=65534 --regid=65534 --clear-groups true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "setpriv cannot switch to an unprivileged user here";
  }
  check({"read-only for the user who runs the tool",
         [](const TempDir& dir, Paths& p) {
           makeGoodFiles(dir, p);
           // The folder is 0755, so the unprivileged user may read it but create no file in it.
           fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
           // The database is 0644: only its owner may write it.
           fs::permissions(p.db, fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
         },
         concat({"Loading bounds: <BOUNDS>", "Opening database: <DB>"}, fittedLines(7)),
         std::string(kOpened) +
             "SQL error during saving results: attempt to write a readonly database\n",
         Storage::Unchanged},
        {.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
         .workingDirectory = "",
         .closeOutput = CloseOutput::Never});
}

// The value of -d names a file as it stands: blanks, quotes, a leading dash, and names that SQLite
// would read as URIs or as a database in memory. The run opens the file of exactly that name, even
// beside data.db, the file a URI would point to.
TEST_F(BadInputTest, DatabaseNamesAreFileNamesAsTheyStand) {
  // Names with blanks, quotes, a leading dash, URI forms and ":memory:", each used as a plain file
  // name.
  for (const char* name :
       {"my measurements.db", "it's \"mine\".db", "-measurements.db", "file:data.db",
        "file:data.db?mode=ro", "file:data.db?vfs=none", ":memory:"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    // A database of exactly that name, and data.db beside it, with the same contents.
    execSql(dir.file(name), smallModelSql());
    execSql(dir.file("data.db"), smallModelSql());
    writeFile(dir.file("bounds file.txt"), goodBounds());
    const std::string decoyBefore = readFile(dir.file("data.db"));

    // Runs in dir, so the relative name resolves to the file created above.
    const RunResult run = runTool(
        {"-d", name, "-b", "bounds file.txt", "-e", "1"},
        {.prefix = {}, .workingDirectory = dir.path().string(), .closeOutput = CloseOutput::Never});
    expectLines(
        linesWithoutContractions(run.out),
        concat(concat({"Loading bounds: bounds file.txt", std::string("Opening database: ") + name},
                      fittedLines(7)),
               {"Press any key to exit"}));
    EXPECT_EQ(run.err, kOpened);
    EXPECT_EQ(run.exitStatus, 0);
    // The row went into the file of exactly that name.
    EXPECT_EQ(queryRows(dir.file(name), "SELECT segmentid FROM difuse2params"),
              std::vector<std::string>{"7"});
    // data.db must be byte for byte as before: the run did not open it as the URI's target.
    EXPECT_TRUE(readFile(dir.file("data.db")) == decoyBefore) << "data.db changed";
  }
}

// A reader that goes away (paramfit ... | head -1) or a closed standard error loses only the
// output: the run goes on, stores its row and ends with status 0.
TEST_F(BadInputTest, ClosedOutputDoesNotEndTheRun) {
  // How the output is closed, and the standard error expected in its place.
  struct Case {
    const char* name;
    CloseOutput close;
    std::string err;
  };
  // With standard error closed nothing of it is captured, so its expected text is empty.
  const std::vector<Case> cases = {
      {"standard output closed after its first line", CloseOutput::AfterFirstLine, kOpened},
      {"standard error closed", CloseOutput::Stderr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Paths paths{dir.file("measurements.db"), dir.file("bounds.txt")};
    makeGoodFiles(dir, paths);

    const RunResult run = runTool({"-d", paths.db, "-b", paths.bounds, "-e", "1"},
                                  {.prefix = {}, .workingDirectory = "", .closeOutput = c.close});
    // The run must end by its own exit, not by a signal such as a write to a closed pipe.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, c.err);
    // Only the first line is certain to arrive before output closes.
    EXPECT_EQ(linesWithoutContractions(run.out).front(), "Loading bounds: " + paths.bounds);
    // The stored row shows the fit completed after the output was gone.
    EXPECT_EQ(queryRows(paths.db, "SELECT s, segmentid FROM difuse2params"),
              std::vector<std::string>{"1|7"});
  }
}

}  // namespace
