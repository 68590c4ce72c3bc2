// Whole runs: the fit of a database made from the model, and the runs that must end early.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/run_sequence.h"
#include "examples/model_data.h"
#include "fitting/bounds_file.h"
#include "fitting/population_search.h"
#include "store/database.h"
#include "store/measurement_series.h"
#include "test_support.h"

namespace {

const ParameterSet kTruth = {1.2, 0.02, 0.4, 0.004, 0.01, 0.05, 0.0};

// Whether line is prefix followed by a number printed with "%f": an optional minus sign, digits,
// a point and six digits.
bool isSixDecimalLine(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) return false;
  std::string number = line.substr(prefix.size());
  if (!number.empty() && number[0] == '-') number.erase(0, 1);
  const size_t point = number.find('.');
  if (point == std::string::npos || point == 0 || number.size() - point - 1 != 6) return false;
  number.erase(point, 1);
  return number.find_first_not_of("0123456789") == std::string::npos;
}

// The metric printed by "The best metric of segment id %lld = %f".
double printedMetric(const std::string& out, long long segmentId) {
  const std::string prefix = "The best metric of segment id " + std::to_string(segmentId) + " = ";
  const size_t at = out.find(prefix);
  if (at == std::string::npos) return -1.0;
  return std::stod(out.substr(at + prefix.size()));
}

ModelData threeSegments() {
  ModelData data;
  data.truth = kTruth;
  data.segments = {
      {.segmentId = 7, .firstDay = 0, .days = 2, .bloodEveryHours = 3},
      {.segmentId = 8, .firstDay = 3, .days = 2, .bloodEveryHours = 6},
      {.segmentId = 9, .firstDay = 6, .days = 1, .withBlood = false},
  };
  return data;
}

// One day of readings of one segment, a blood reading every 3 hours.
ModelData oneDayOfSegment(std::int64_t segmentId) {
  ModelData data;
  data.truth = kTruth;
  data.segments = {{.segmentId = segmentId, .firstDay = 0, .days = 1, .bloodEveryHours = 3}};
  return data;
}

// A seeded fit of the database at path, in process, with the bounds already loaded: what it
// prints on standard output and the rows of difuse2params after it.
struct SeededFit {
  std::string out;
  std::vector<std::string> rows;
  bool operator==(const SeededFit&) const = default;
};

SeededFit seededFit(const std::string& path) {
  segmentCount = 0;
  sqlite3* db = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(openDatabase(&db, path.c_str()));
  testing::internal::CaptureStdout();
  loadMeasurements(db);
  uint32_t seed = 12345;
  fitSegments(10000, db, [&] { return seed++; });
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  closeDatabase(db);
  segmentCount = 0;
  return {out, queryRows(path, "SELECT * FROM difuse2params")};
}

using RunTest = RunFilesTest;

// In process, with a seeded draw, the fit is repeatable: the known set rates ~0, so the search
// must get close to it. Judged by the metric: other sets reach nearly the same one.
TEST_F(RunTest, FitOfAModelDatabaseReachesASmallMetric) {
  execSql(db_, modelDatabaseSql(threeSegments()));
  writeFile(bounds_, boundsFileAround(kTruth, 0.5));
  ASSERT_TRUE(loadBounds(bounds_));
  const std::string out = seededFit(db_).out;

  // The contraction lines stand in pairs between the start and the end of the search.
  const std::vector<std::string> lines = linesOf(out);
  const auto apply = std::find(lines.begin(), lines.end(), "Apply algorithm");
  const auto save = std::find(lines.begin(), lines.end(), "Save the best params for this segment");
  ASSERT_TRUE(apply < save);
  ASSERT_EQ((save - apply - 1) % 2, 0);
  EXPECT_GT(save - apply - 1, 0) << "no contraction in a whole search";
  for (auto line = apply + 1; line < save; line += 2) {
    EXPECT_TRUE(isSixDecimalLine(*line, "Xr = ")) << *line;
    EXPECT_TRUE(isSixDecimalLine(*(line + 1), "Xn = ")) << *(line + 1);
  }

  const double metric = printedMetric(out, 7);
  EXPECT_GE(metric, 0.0) << out;
  EXPECT_LT(metric, 0.01) << out;
  EXPECT_EQ(queryRows(db_, "SELECT s, segmentid FROM difuse2params"),
            std::vector<std::string>{"1|7"});
}

TEST_F(RunTest, CompleteRunPrintsItsProgressAndStoresOneRowForTheFirstBloodSegment) {
  execSql(db_, modelDatabaseSql(threeSegments()));
  writeFile(bounds_, boundsFileAround(kTruth, 0.5));
  const RunResult run = runTool({"-d", db_, "-b", bounds_, "-e", "anything"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "Opened database successfully\n");

  const std::vector<std::string> lines = linesWithoutContractions(run.out);
  ASSERT_EQ(lines.size(), 10u) << run.out;
  const std::vector<std::string> expectedStart = {
      "Loading bounds: " + bounds_,
      "Opening database: " + db_,
      "Loading data",
      "Data read successfully",
      "Start counting segment id 7",
      "Counting metrics for all set of parameters",
      "Apply algorithm",
      "Save the best params for this segment",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8), expectedStart);
  EXPECT_EQ(lines[8].rfind("The best metric of segment id 7 = ", 0), 0u);
  EXPECT_EQ(lines[9], "Press any key to exit") << "the prompt ends the output";
  EXPECT_GE(printedMetric(run.out, 7), 0.0);

  // One row, for segment 7, with every parameter inside its bounds (stored to six decimals).
  const auto rows = queryRows(db_, "SELECT p, cg, c, dt, h, k, s, segmentid FROM difuse2params");
  ASSERT_EQ(rows.size(), 1u);
  const auto values =
      queryRows(db_,
                "SELECT p FROM difuse2params UNION ALL SELECT cg FROM difuse2params UNION ALL "
                "SELECT c FROM difuse2params UNION ALL SELECT dt FROM difuse2params UNION ALL "
                "SELECT h FROM difuse2params UNION ALL SELECT k FROM difuse2params");
  ASSERT_EQ(values.size(), 6u);
  for (int i = 0; i < parameterCount; ++i) {
    SCOPED_TRACE(parameterNames[i]);
    const double value = std::stod(values[i]);
    const double spread = std::fabs(kTruth[i]) * 0.5;
    EXPECT_GE(value, kTruth[i] - spread - 5e-7);
    EXPECT_LE(value, kTruth[i] + spread + 5e-7);
  }
  EXPECT_EQ(queryRows(db_, "SELECT s, segmentid FROM difuse2params"),
            std::vector<std::string>{"1|7"});
}

// segmentid is a 64-bit INTEGER: two ids that differ beyond 32 bits are two segments. The second
// holds the same times with blood readings three times as high, so fitted as one with the first
// it would show in the metric, and in the id printed and stored.
TEST_F(RunTest, SegmentIdsBeyond32BitsAreFittedAndStoredWhole) {
  execSql(db_, modelDatabaseSql(oneDayOfSegment(3000000000)) +
                   "INSERT INTO measuredvalue (measuredat, blood, ist, segmentid)"
                   " SELECT measuredat, blood * 3, ist, 3000000001 FROM measuredvalue;");
  writeFile(bounds_, boundsFileAround(kTruth, 0.5));

  const RunResult run = runTool({"-d", db_, "-b", bounds_, "-e", "1"});
  EXPECT_EQ(run.err, "Opened database successfully\n");
  EXPECT_NE(run.out.find("Start counting segment id 3000000000\n"), std::string::npos) << run.out;
  EXPECT_GE(printedMetric(run.out, 3000000000), 0.0) << run.out;
  EXPECT_LT(printedMetric(run.out, 3000000000), 0.01) << run.out;
  EXPECT_EQ(queryRows(db_, "SELECT s, segmentid, typeof(segmentid) FROM difuse2params"),
            std::vector<std::string>{"1|3000000000|integer"});
}

// Copies of ist readings whose texts differ only in what the conversion ignores (a trailing Z, a
// leading blank) stand for the instants of their readings: the fit is the one without them.
TEST_F(RunTest, CopiesOfIstReadingsAtTheirInstantLeaveTheFitAsItIs) {
  const ModelData data = oneDayOfSegment(7);
  writeFile(bounds_, boundsFileAround(kTruth, 0.5));
  ASSERT_TRUE(loadBounds(bounds_));
  execSql(db_, modelDatabaseSql(data));
  const std::string withCopies = dir_.file("copies.db");
  execSql(withCopies,
          modelDatabaseSql(data) +
              // Delivered after their readings, with other values: dropped.
              "INSERT INTO measuredvalue (measuredat, ist, segmentid) SELECT measuredat || 'Z',"
              " ist * 2, segmentid FROM measuredvalue WHERE ist NOT NULL AND id % 7 = 0;"
              // Delivered before their readings, with the same values: kept in their place.
              "INSERT INTO measuredvalue (measuredat, ist, segmentid) SELECT ' ' || measuredat,"
              " ist, segmentid FROM measuredvalue WHERE ist NOT NULL AND id % 5 = 0"
              " AND measuredat NOT LIKE '%Z';");

  const SeededFit without = seededFit(db_);
  ASSERT_EQ(without.rows.size(), 1u) << without.out;
  const SeededFit with = seededFit(withCopies);
  EXPECT_TRUE(with == without) << with.out;
}

// Runs the sqlite3 shell on the database at path with args after it; returns its output.
std::string sqliteShell(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"sqlite3", path};
  words.insert(words.end(), args.begin(), args.end());
  const RunResult shell = runCommand(std::move(words));
  EXPECT_EQ(shell.exitStatus, 0) << shell.err;
  EXPECT_EQ(shell.err, "");
  return shell.out;
}

// The usual way into SQLite: measurements exported as CSV and imported with the sqlite3 shell.
// An empty cell becomes the empty text, in the untyped table that the import creates and in a
// REAL column that the rows are copied into; each is no reading, as NULL is. Blood and ist
// readings of one time stand in separate rows here, so each row holds an empty cell beside
// another row's reading. With the bounds pinned to one point every set is the same, so all
// three databases must print the same metric.
TEST_F(RunTest, MeasurementsImportedFromCsvFitAsWithNulls) {
  ModelData data = oneDayOfSegment(101);
  data.noise = 0.02;
  execSql(db_, modelDatabaseSql(data));
  const std::string csv = dir_.file("measurements.csv");
  writeFile(csv, sqliteShell(db_, {"-header", "-csv",
                                   "SELECT measuredat, blood, ist, segmentid FROM measuredvalue"}));
  ASSERT_NE(readFile(csv).find(",,"), std::string::npos) << "the export has empty cells";

  const std::string imported = dir_.file("imported.db");
  sqliteShell(imported, {".import --csv " + csv + " measuredvalue"});
  const std::string difuse2params =
      "CREATE TABLE difuse2params (id INTEGER PRIMARY KEY, p REAL, cg REAL, c REAL, dt REAL,"
      " h REAL, k REAL, s INTEGER, segmentid INTEGER);";
  execSql(imported, difuse2params);
  const std::string typed = dir_.file("typed.db");
  execSql(typed, std::string(kSchemaSql) + "ATTACH '" + imported +
                     "' AS csv; INSERT INTO measuredvalue (measuredat, blood, ist, segmentid)"
                     " SELECT measuredat, blood, ist, segmentid FROM csv.measuredvalue;");
  ASSERT_EQ(queryRows(typed, "SELECT count(*) FROM measuredvalue WHERE blood = ''"),
            queryRows(db_, "SELECT count(*) FROM measuredvalue WHERE blood IS NULL"));

  // Pinned away from the truth, so that the metric is no small number that many sets share.
  ParameterSet pinned = kTruth;
  pinned[0] *= 1.1;
  writeFile(bounds_, boundsFileAround(pinned, 0.0));
  std::vector<std::string> metricLines;
  for (const std::string& path : {db_, imported, typed}) {
    SCOPED_TRACE(path);
    const RunResult run = runTool({"-d", path, "-b", bounds_, "-e", "1"});
    EXPECT_EQ(run.err, "Opened database successfully\n");
    EXPECT_GT(printedMetric(run.out, 101), 0.0) << run.out;
    const std::vector<std::string> lines = linesOf(run.out);
    const auto metric = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("The best metric of segment id 101 = ", 0) == 0;
    });
    metricLines.push_back(metric == lines.end() ? "" : *metric);
    EXPECT_EQ(queryRows(path, "SELECT count(*) FROM difuse2params"), std::vector<std::string>{"1"});
  }
  EXPECT_EQ(metricLines[1], metricLines[0]);
  EXPECT_EQ(metricLines[2], metricLines[0]);
}

// In a segmentid column without INTEGER affinity one segment can be stored as the integer 7 and
// as the text '7', which SQLite sorts after every integer, after segment 8. Segment 7 is still
// one segment, with all its readings: the fit is the one of the same data stored as integers.
TEST_F(RunTest, SegmentStoredUnderTwoIdTypesIsFittedWhole) {
  writeFile(bounds_, boundsFileAround(kTruth, 0.5));
  ASSERT_TRUE(loadBounds(bounds_));
  const std::string untyped = modelDatabaseSql(threeSegments()) +
                              "ALTER TABLE measuredvalue RENAME TO typed;"
                              "CREATE TABLE measuredvalue (id, measuredat, blood, ist, segmentid);"
                              "INSERT INTO measuredvalue SELECT * FROM typed; DROP TABLE typed;";
  execSql(db_, untyped);
  const std::string mixed = dir_.file("mixed.db");
  // Every blood reading of segment 7 but its first, and every other ist reading, as a text.
  execSql(mixed,
          untyped +
              "UPDATE measuredvalue SET segmentid = '7' WHERE segmentid = 7 AND"
              " ((blood NOT NULL AND id > (SELECT min(id) FROM measuredvalue"
              " WHERE blood NOT NULL AND segmentid = 7)) OR (ist NOT NULL AND id % 2 = 0));");
  ASSERT_EQ(queryRows(mixed,
                      "SELECT typeof(segmentid), count(*) FROM measuredvalue WHERE blood NOT NULL"
                      " AND segmentid IN (7, '7') GROUP BY 1"),
            (std::vector<std::string>{"integer|1", "text|15"}));

  const SeededFit asIntegers = seededFit(db_);
  ASSERT_EQ(asIntegers.rows.size(), 1u) << asIntegers.out;
  const SeededFit asBoth = seededFit(mixed);
  EXPECT_TRUE(asBoth == asIntegers) << asBoth.out;
}

// Lord Howe Island moves its clocks by half an hour: in spring the texts of the half hour after
// the change read as the same instants as those of the half hour before. The first of each pair
// is kept, and the segment across the change is fitted.
TEST_F(RunTest, SegmentAcrossAHalfHourSpringChangeIsFitted) {
  // The zone's own rule where its file is missing (changes on the first Sundays of October and
  // April at 02:00).
  const bool zoneFile = std::filesystem::exists("/usr/share/zoneinfo/Australia/Lord_Howe");
  const ScopedTimeZone lordHowe(zoneFile ? "Australia/Lord_Howe"
                                         : "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");
  // An ist reading every 5 minutes of the local clock from 2015-10-03 12:00 for a day and a
  // half (the clocks go from 02:00 to 02:30 on 4 October), a blood reading every 3 hours.
  execSql(db_, std::string(kSchemaSql) +
                   "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 431)"
                   " INSERT INTO measuredvalue (measuredat, blood, ist, segmentid)"
                   " SELECT strftime('%Y-%m-%dT%H:%M:%S', 1443835800 + i * 300, 'unixepoch',"
                   " 'localtime'), CASE WHEN i % 36 = 18 THEN 7 + sin(i / 40.0) END,"
                   " 6 + 2 * sin(i / 40.0), 1 FROM n;");
  ASSERT_EQ(queryRows(db_,
                      "SELECT count(*) FROM measuredvalue WHERE measuredat BETWEEN"
                      " '2015-10-04T02:30:00' AND '2015-10-04T03:25:00'"),
            std::vector<std::string>{"12"});
  writeFile(bounds_, boundsFileAround(kTruth, 0.5));

  const RunResult run = runTool({"-d", db_, "-b", bounds_, "-e", "1"});
  EXPECT_EQ(run.err,
            "Opened database successfully\n"
            "Skipped 6 ist readings at the same time as an earlier one\n");
  EXPECT_GE(printedMetric(run.out, 1), 0.0) << run.out;
  EXPECT_EQ(queryRows(db_, "SELECT s, segmentid FROM difuse2params"),
            std::vector<std::string>{"1|1"});
}

// The run hands its search the iteration limit of 10000: a lower one gives worse fits, and the
// search tests use limits of their own.
TEST_F(RunTest, RunGivesTheSearchTenThousandIterations) {
  execSql(db_, modelDatabaseSql(threeSegments()));
  writeFile(bounds_, boundsFileAround(kTruth, 0.5));
  const RunResult run = runInChild([&] {
    const CommandLine commandLine{db_.c_str(), bounds_.c_str(), "1"};
    runSequence(commandLine, [](int iterationLimit, sqlite3* db) {
      std::printf("fit with iteration limit %d on %s\n", iterationLimit,
                  db == openConnection() ? "the open database" : "another connection");
    });
  });
  EXPECT_EQ(linesOf(run.out),
            (std::vector<std::string>{"Loading bounds: " + bounds_, "Opening database: " + db_,
                                      "Loading data", "Data read successfully",
                                      "fit with iteration limit 10000 on the open database",
                                      "Press any key to exit"}));
  EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
