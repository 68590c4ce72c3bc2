// Running out of memory anywhere in a run ends it cleanly: one message, nothing stored, the file
// as it was, the key prompt last and exit status 0. Shown under real address-space limits and by
// failing the allocations of a run one position at a time.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_hooks.h"
#include "app/run_sequence.h"
#include "examples/model_data.h"
#include "store/database.h"
#include "store/measurement_series.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kOpened = "Opened database successfully\n";
const std::string kOutOfMemory = "Out of memory: nothing saved\n";
const std::string kPrompt = "Press any key to exit\n";

// The same for SQLite's own allocations, through its pluggable allocator.
long sqliteAllocationsLeft = -1;
sqlite3_mem_methods defaultSqliteMemory;

bool sqliteMayAllocate() {
  if (sqliteAllocationsLeft == 0) return false;
  if (sqliteAllocationsLeft > 0) --sqliteAllocationsLeft;
  return true;
}

// Must run before SQLite is used again in this process (in a child, after the parent's use).
void installFailingSqliteAllocator() {
  sqlite3_shutdown();
  sqlite3_config(SQLITE_CONFIG_GETMALLOC, &defaultSqliteMemory);
  static sqlite3_mem_methods failing;
  failing = defaultSqliteMemory;
  failing.xMalloc = [](int size) {
    return sqliteMayAllocate() ? defaultSqliteMemory.xMalloc(size) : nullptr;
  };
  failing.xRealloc = [](void* memory, int size) {
    return sqliteMayAllocate() ? defaultSqliteMemory.xRealloc(memory, size) : nullptr;
  };
  sqlite3_config(SQLITE_CONFIG_MALLOC, &failing);
}

enum class Outcome { Fitted, OutOfMemory };

// Checks one run and tells how it ended. A run that ran out stored nothing and left the file as
// it was; the spline build may report it in its own words. A run that fitted printed metricLine
// when one is given (the line of a run that did not run out), whatever its value otherwise.
Outcome checkRun(const RunResult& run, const std::string& db, const std::string& bytesBefore,
                 int segmentId, const std::string& metricLine = "") {
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_GE(run.out.size(), kPrompt.size());
  EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), kPrompt.size())), kPrompt)
      << "the key prompt ends every run";

  const std::string noSpline = "Error msg: ae_malloc(): out of memory\nSegment id " +
                               std::to_string(segmentId) +
                               " cannot be fitted without an ist spline\n";
  const bool ranOut = run.err == kOutOfMemory || run.err == kOpened + kOutOfMemory ||
                      (run.err == kOpened && run.out.find(noSpline) != std::string::npos);
  if (ranOut) {
    EXPECT_TRUE(readFile(db) == bytesBefore) << "the database changed";
    EXPECT_FALSE(fs::exists(db + "-journal"));
    return Outcome::OutOfMemory;
  }
  EXPECT_EQ(run.err, kOpened) << run.out;
  EXPECT_NE(run.out.find(metricLine.empty()
                             ? "The best metric of segment id " + std::to_string(segmentId) + " = "
                             : metricLine),
            std::string::npos)
      << run.out;
  EXPECT_EQ(queryRows(db, "SELECT count(*) FROM difuse2params"), std::vector<std::string>{"1"});
  return Outcome::Fitted;
}

using OutOfMemoryTest = RunFilesTest;

// The tool under address-space limits from tight to loose, on a segment of a million ist
// readings: each run fits or ends on running out, never with a crash.
TEST_F(OutOfMemoryTest, RunsUnderAddressSpaceLimits) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
  execSql(db_,
          std::string(kSchemaSql) +
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)"
              " INSERT INTO measuredvalue (measuredat, ist, segmentid)"
              " SELECT strftime('%Y-%m-%dT%H:%M:%S', 1577836800 + i * 60, 'unixepoch'),"
              " 6 + 2 * sin(i / 700.0), 1 FROM n;"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
              " INSERT INTO measuredvalue (measuredat, blood, segmentid)"
              " SELECT strftime('%Y-%m-%dT%H:%M:%S', 1577836800 + i * 1440000, 'unixepoch'),"
              " 6.5 + sin(i), 1 FROM n;");
  writeFile(bounds_, boundsFileAround(ModelData{}.truth, 0.5));
  const std::string original = readFile(db_);

  std::vector<Outcome> outcomes;
  for (const long megabytes : {12, 16, 32, 40, 64, 1024}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MiB");
    writeFile(db_, original);
    const RunResult run =
        runTool({"-d", db_, "-b", bounds_, "-e", "1"},
                {.prefix = {"prlimit", "--as=" + std::to_string(megabytes * 1024 * 1024), "--"},
                 .workingDirectory = "",
                 .closeOutput = CloseOutput::Never});
    outcomes.push_back(checkRun(run, db_, original, 1));
  }
  EXPECT_EQ(outcomes.front(), Outcome::OutOfMemory) << "the tightest limit must run out";
  EXPECT_EQ(outcomes.back(), Outcome::Fitted) << "the loosest limit must fit";
}

// Fails every allocation from the n-th on, for n from 0 up to the first n that a whole run no
// longer reaches: every step of a run (the bounds, the open and count, the load, the spline, the
// search, the save) meets its failure somewhere in the sweep.
TEST_F(OutOfMemoryTest, FailingAllocationsFromAnyPointEndTheRunCleanly) {
  ModelData data;
  data.segments = {{.segmentId = 7, .firstDay = 0, .days = 1, .bloodEveryHours = 3}};
  execSql(db_, modelDatabaseSql(data));
  writeFile(bounds_, boundsFileAround(data.truth, 0.5));
  const std::string original = readFile(db_);

  for (const bool inSqlite : {false, true}) {
    SCOPED_TRACE(inSqlite ? "SQLite's allocations" : "operator new");
    int ranOut = 0;
    bool fitted = false;
    for (long n = 0; !fitted; n = n < 32 ? n + 1 : n * 5 / 4) {
      SCOPED_TRACE("failing from allocation " + std::to_string(n));
      writeFile(db_, original);
      const RunResult run = runInChild([&] {
        if (inSqlite) installFailingSqliteAllocator();
        const CommandLine commandLine{db_.c_str(), bounds_.c_str(), "1"};
        (inSqlite ? sqliteAllocationsLeft : newAllocationsLeft) = n;
        runSequence(commandLine);
      });
      const Outcome outcome = checkRun(run, db_, original, 7);
      ranOut += outcome == Outcome::OutOfMemory ? 1 : 0;
      fitted = outcome == Outcome::Fitted;
      if (testing::Test::HasFailure() || n > LONG_MAX / 2) break;
    }
    EXPECT_GT(ranOut, 10);
    EXPECT_TRUE(fitted);
  }
}

#if defined(__SANITIZE_ADDRESS__) || !defined(FAILING_MALLOC_LIBRARY)
TEST_F(OutOfMemoryTest, FailingCAllocationsEndTheRunCleanly) {
  GTEST_SKIP() << "AddressSanitizer's allocator must be the process's own: a preloaded one "
                  "conflicts with it";
}
#else
// How far a run of the tool got before it ended, by what it printed.
enum class Step { Bounds, Open, Load, FitAndSave };

Step lastStep(const RunResult& run) {
  if (run.out.find("Data read successfully\n") != std::string::npos) return Step::FitAndSave;
  if (run.err.find(kOpened) != std::string::npos) return Step::Load;
  if (run.out.find("Opening database: ") != std::string::npos) return Step::Open;
  return Step::Bounds;
}

// What the preloaded library counted in one run: -1 when it wrote nothing (the run crashed).
struct AllocationReport {
  long allocations = -1;
  long failed = -1;
};

AllocationReport readAllocationReport(const std::string& path) {
  AllocationReport report;
  std::istringstream text(readFile(path));
  std::string word1, word2;
  if (!(text >> word1 >> report.allocations >> word2 >> report.failed)) return {};
  return report;
}

// The same two failures in the C library's allocator (malloc, calloc, realloc and the aligned
// allocations) of the built tool, through a library preloaded into it: every allocation from
// the n-th on, and the n-th alone, counted from the start of main, for every n of a whole run
// (a few hundred on this small database). That reaches what glibc allocates for the tool too:
// fopen for the bounds file and the zone file, the output's buffer, tzset reading the zone. The
// zone has summer time and the data cross its autumn change, so a zone read as UTC would show
// in the metric.
TEST_F(OutOfMemoryTest, FailingCAllocationsEndTheRunCleanly) {
  const bool zoneFiles = fs::exists("/usr/share/zoneinfo/Europe/Berlin");
  const ScopedTimeZone zone(zoneFiles ? "Europe/Berlin" : "CET-1CEST,M3.5.0,M10.5.0/3");
  ModelData data;
  // 2024-10-27, from midnight to 08:00: the clocks went back at 03:00.
  data.segments = {{.segmentId = 7, .firstDay = 293, .days = 1, .bloodEveryHours = 3}};
  execSql(db_, modelDatabaseSql(data) +
                   "DELETE FROM measuredvalue WHERE measuredat > '2024-10-27T08:00:00'; VACUUM;");
  // Both bounds at the truth: every set rates about 0, and the search stops at once.
  writeFile(bounds_, boundsFileAround(data.truth, 0.0));
  const std::string original = readFile(db_);
  const std::string reportPath = dir_.file("allocations.txt");

  const auto run = [&](const std::string& setting) {
    writeFile(db_, original);
    fs::remove(reportPath);
    // env sets them for the tool alone.
    std::vector<std::string> env = {"env", "LD_PRELOAD=" FAILING_MALLOC_LIBRARY,
                                    "PARAMFIT_ALLOCATION_REPORT=" + reportPath};
    if (!setting.empty()) env.push_back(setting);
    return runTool({"-d", db_, "-b", bounds_, "-e", "1"},
                   {.prefix = env, .workingDirectory = "", .closeOutput = CloseOutput::Never});
  };

  // A run that nothing fails: how many allocations a whole run makes, and the metric it prints.
  const RunResult clean = run("");
  ASSERT_EQ(checkRun(clean, db_, original, 7), Outcome::Fitted) << clean.out << clean.err;
  const long total = readAllocationReport(reportPath).allocations;
  ASSERT_GT(total, 100);
  const std::size_t metricAt = clean.out.find("The best metric of segment id 7 = ");
  const std::string metricLine =
      clean.out.substr(metricAt, clean.out.find('\n', metricAt) + 1 - metricAt);
  ASSERT_EQ(metricLine, "The best metric of segment id 7 = 0.000000\n");

  for (const bool alone : {false, true}) {
    const std::string name = alone ? "PARAMFIT_FAIL_ALLOCATION" : "PARAMFIT_FAIL_ALLOCATIONS_FROM";
    SCOPED_TRACE(name);
    std::map<Step, int> ranOutAt;
    for (long n = 0; n <= total; ++n) {
      SCOPED_TRACE("n = " + std::to_string(n));
      const RunResult result = run(name + "=" + std::to_string(n));
      const AllocationReport report = readAllocationReport(reportPath);
      // Allocation n is reached (the run is the same up to it) and failed, unless n is past the
      // end of the run.
      if (n < total) {
        EXPECT_TRUE(alone ? report.failed == 1 : report.failed >= 1) << report.failed;
      } else {
        EXPECT_EQ(report.failed, 0);
      }
      const Outcome outcome = checkRun(result, db_, original, 7, metricLine);
      if (outcome == Outcome::OutOfMemory) ++ranOutAt[lastStep(result)];
      if (n == total) {
        EXPECT_EQ(outcome, Outcome::Fitted);
      }
      if (testing::Test::HasFailure()) break;
    }
    // Every step met its failures.
    for (const Step step : {Step::Bounds, Step::Open, Step::Load, Step::FitAndSave}) {
      EXPECT_GT(ranOutAt[step], 0) << "step " << static_cast<int>(step);
    }
  }
}
#endif

// A row callback that runs out stops its query; the load then raises it rather than reporting a
// failed query and going on to fit a part of the data.
TEST_F(OutOfMemoryTest, LoadCutShortRaisesInsteadOfGoingOn) {
  std::string rows = kSchemaSql;
  for (int i = 0; i < 200; ++i) {
    rows += "INSERT INTO measuredvalue (measuredat, blood, ist, segmentid) VALUES ('2024-01-0" +
            std::to_string(1 + i / 100) + "T10:" + std::to_string(10 + i % 50) + ":00', 5, 6, " +
            std::to_string(i % 100 / 50) + ");";
  }
  execSql(db_, rows);
  segmentCount = 0;
  sqlite3* db = nullptr;
  testing::internal::CaptureStderr();
  openDatabase(&db, db_.c_str());
  testing::internal::GetCapturedStderr();

  bool raised = false;
  const Console console = captureConsole([&] {
    newAllocationsLeft = 12;  // the slots, then a few appended readings
    try {
      loadMeasurements(db);
    } catch (const std::bad_alloc&) {
      raised = true;
    }
    newAllocationsLeft = -1;
  });
  closeDatabase(db);
  segmentCount = 0;

  EXPECT_TRUE(raised);
  EXPECT_EQ(console.out, "Loading data\n");
  EXPECT_EQ(console.err, "");
}

}  // namespace
