// Whole runs: the fit of a database made from the model, and the runs that must end early.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "app/run_sequence.h"
#include "examples/model_data.h"
#include "fitting/bounds_file.h"
#include "fitting/population_search.h"
#include "store/database.h"
#include "store/measurement_series.h"
#include "test_support.h"

namespace {

const ParameterSet kTruth = {1.2, 0.02, 0.4, 0.004, 0.01, 0.05, 0.0};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The lines of the run's standard output without the contraction lines, which depend on the draw.
std::vector<std::string> linesWithoutContractions(const std::string& text) {
  std::vector<std::string> kept;
  for (const auto& line : linesOf(text)) {
    if (line.rfind("Xr = ", 0) != 0 && line.rfind("Xn = ", 0) != 0) kept.push_back(line);
  }
  return kept;
}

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

// The metric printed by "The best metric of segment id %d = %f".
double printedMetric(const std::string& out, int segmentId) {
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

class RunTest : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{"UTC0"};
  TempDir dir_;
  std::string db_ = dir_.file("measurements.db");
  std::string bounds_ = dir_.file("bounds.txt");
};

// In process, with a seeded draw, the fit is repeatable: the known set rates ~0, so the search
// must get close to it. Judged by the metric: other sets reach nearly the same one.
TEST_F(RunTest, FitOfAModelDatabaseReachesASmallMetric) {
  execSql(db_, modelDatabaseSql(threeSegments()));
  writeFile(bounds_, boundsFileAround(kTruth, 0.5));
  ASSERT_TRUE(loadBounds(bounds_));
  sqlite3* db = nullptr;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(openDatabase(&db, db_.c_str()));
  testing::internal::CaptureStdout();
  loadMeasurements(db);
  uint32_t seed = 12345;
  fitSegments(10000, db, [&] { return seed++; });
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  closeDatabase(db);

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

// Runs that end early or store nothing: their messages, exit status 0, and the database file
// exactly as it was.
TEST_F(RunTest, RunsThatStoreNothingLeaveTheDatabaseUnchanged) {
  const std::string goodBounds = boundsFileAround(kTruth, 0.5);
  struct Case {
    const char* name;
    std::string sql;     // the database, made before the run
    std::string bounds;  // bounds-file text; empty: no file
    std::string out;     // expected standard output between the progress lines and the prompt
    std::string err;
  };
  const std::string opened = "Opened database successfully\n";
  const std::string loaded = "Loading data\nData read successfully\n";
  const std::string schema = kSchemaSql;
  const std::vector<Case> cases = {
      {"missing bounds file", schema, "", "", "Cannot open bounds file: BOUNDS\n"},
      {"lower bound above upper bound", schema,
       "p=0\np=1\ncg min=0.2\ncg max=0.01\nc=0\nc=1\nd=0\nd=1\nh=0\nh=1\nk=0\nk=1\n", "",
       "Invalid bounds of cg: lower 0.2, upper 0.01\n"},
      {"bound too large for a double", schema,
       "p=0\np=1e999\ncg=0\ncg=1\nc=0\nc=1\nd=0\nd=1\nh=0\nh=1\nk=0\nk=1\n", "",
       "Invalid bounds of p: lower 0, upper inf\n"},
      {"no segment with blood readings",
       schema + "INSERT INTO measuredvalue (measuredat, ist, segmentid) VALUES"
                " ('2024-01-08T10:00:00', 5, 1), ('2024-01-08T10:05:00', 6, 1);",
       goodBounds, loaded + "No segment with blood readings to fit\n", opened},
      {"first blood segment with one ist reading",
       schema + "INSERT INTO measuredvalue (measuredat, blood, ist, segmentid) VALUES"
                " ('2024-01-08T10:00:00', 5, 6, 4), ('2024-01-09T10:00:00', 5, NULL, 5),"
                " ('2024-01-09T10:00:00', NULL, 5, 5), ('2024-01-09T11:00:00', NULL, 6, 5);",
       goodBounds,
       loaded + "Start counting segment id 4\nError msg: Spline1DBuildAkima: N<2!\n"
                "Segment id 4 cannot be fitted without an ist spline\n",
       opened},
      {"no blood reading within the ist range",
       schema + "INSERT INTO measuredvalue (measuredat, blood, ist, segmentid) VALUES"
                " ('2030-01-08T10:00:00', 5, NULL, 3), ('2024-01-08T10:00:00', NULL, 5, 3),"
                " ('2024-01-08T10:05:00', NULL, 6, 3), ('2024-01-08T10:10:00', NULL, 7, 3);",
       goodBounds,
       loaded + "Start counting segment id 3\nCounting metrics for all set of parameters\n"
                "Apply algorithm\nNo parameter set of segment id 3 could be rated; nothing saved\n",
       opened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db_);
    std::filesystem::remove(bounds_);
    execSql(db_, c.sql);
    if (!c.bounds.empty()) writeFile(bounds_, c.bounds);
    const std::string before = readFile(db_);

    const RunResult run = runTool({"-d", db_, "-b", bounds_, "-e", "1"});
    std::string err = c.err;
    if (const size_t at = err.find("BOUNDS"); at != std::string::npos) err.replace(at, 6, bounds_);
    const bool reachesDatabase = c.err.find("bounds") == std::string::npos;
    std::string out = "Loading bounds: " + bounds_ + "\n";
    if (reachesDatabase) out += "Opening database: " + db_ + "\n";
    EXPECT_EQ(run.out, out + c.out + "Press any key to exit\n");
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(readFile(db_) == before) << "the database file changed";
    EXPECT_FALSE(std::filesystem::exists(db_ + "-journal"));
  }
}

TEST_F(RunTest, DatabaseThatCannotBeOpenedEndsTheRunBeforeLoading) {
  writeFile(bounds_, boundsFileAround(kTruth, 0.5));
  const std::string missing = dir_.file("no-such-folder/measurements.db");
  const RunResult run = runTool({"-d", missing, "-b", bounds_, "-e", "1"});
  EXPECT_EQ(run.out, "Loading bounds: " + bounds_ + "\nOpening database: " + missing +
                         "\nPress any key to exit\n");
  EXPECT_EQ(run.err, "Cannot open database (or not found): unable to open database file\n");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(RunTest, FailedInsertIsReportedAfterTheMetricAndTheRunEndsNormally) {
  ModelData data = threeSegments();
  execSql(db_, modelDatabaseSql(data) + "DROP TABLE difuse2params;");
  writeFile(bounds_, boundsFileAround(kTruth, 0.5));
  const std::string before = readFile(db_);
  const RunResult run = runTool({"-d", db_, "-b", bounds_, "-e", "1"});
  const auto lines = linesWithoutContractions(run.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Save the best params for this segment");
  EXPECT_EQ(lines[lines.size() - 2].rfind("The best metric of segment id 7 = ", 0), 0u);
  EXPECT_EQ(lines.back(), "Press any key to exit");
  EXPECT_EQ(run.err,
            "Opened database successfully\n"
            "SQL error during saving results: no such table: difuse2params\n");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(readFile(db_) == before);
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
