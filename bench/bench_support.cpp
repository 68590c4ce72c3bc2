/*
 * Builds the benchmarks' shared inputs, each once per process: a large synthetic load database and
 * a model segment, both in one temporary folder and held in function-local statics, so the first
 * caller pays for making them. The load database is written with plain SQLite calls inside one
 * transaction. The model segment is read back through the tool's own openDatabase and
 * loadMeasurements, whose globals segmentCount and measurements are reset and read here.
 * QuietConsole silences the tool by redirecting the descriptors, and failSetup ends the process
 * with status 2.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <sstream>

#include "examples/model_data.h"
#include "store/database.h"
#include "store/measurement_series.h"
#include "store/sql_statements.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A fatal problem of the benchmark's own setup: there is no sensible figure to report.
[[noreturn]] void failSetup(const std::string& what) {
  std::fprintf(stderr, "benchmark setup failed: %s\n", what.c_str());
  std::exit(2);
}

// A positive count from the environment, or the default when the variable is not set.
int countFromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // end must reach the terminator, so "12x" or an empty number part is rejected; the range is
  // checked as a long before the narrowing to int, so "0" and "-5" fail.
  if (*end != '\0' || value < 1 || value > 100000000) {
    failSetup(std::string(name) + " must be a positive whole number, not \"" + text + "\"");
  }
  return static_cast<int>(value);
}

// The benchmarks' own folder under the system's temporary folder, removed at exit.
const TempDir& scratch() {
  static const TempDir folder;
  return folder;
}

void execOrFail(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // sqlite3_exec may leave error null, and then the connection's message is used; the text is
    // copied before sqlite3_free releases it.
    const std::string text = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    failSetup(text + " in: " + sql);
  }
}

void executeScript(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) failSetup("cannot make " + path);
  execOrFail(db, sql.c_str());
  sqlite3_close(db);
}

// A glucose-like curve in mmol/L: a daily swing and faster bumps.
double istAt(double minutes) {
  const double day = minutes / 1440.0;
  return 7.0 + 2.0 * std::sin(2.0 * kPi * day) + 1.2 * std::sin(2.0 * kPi * day * 3.0 + 0.7);
}

std::string makeLoadDatabase(const LoadDatabaseSize& size) {
  const std::string path = scratch().file("load.db");
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) failSetup("cannot make " + path);
  // The tables are made and a transaction is opened in one exec, so all inserts are committed
  // together by the final COMMIT rather than one write per row.
  execOrFail(db, (std::string(measurementTablesSql) + "BEGIN").c_str());
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO measuredvalue (measuredat, blood, ist, segmentid)"
                         " VALUES (?, ?, ?, ?)",
                         -1, &insert, nullptr) != SQLITE_OK) {
    failSetup(sqlite3_errmsg(db));
  }

  constexpr int kMinutesPerRow = 5;
  // 6 hours of 5-minute rows is 72, so rows 0, 72, 144 and so on carry a blood reading.
  constexpr int kRowsPerBlood = 6 * 60 / kMinutesPerRow;
  // 2015-01-01 00:00 as seconds since 1970-01-01 on a clock without zone: the texts are clock
  // readings, made here without any time zone.
  constexpr std::time_t kStart = 1420070400;
  // Each segment starts a whole day after the previous one could end: 10,000 rows × 5 = 50,000
  // minutes, / 1440 = 34, + 1 = 35 days, so segments start 50,400 minutes apart and never overlap.
  const long long segmentMinutes =
      (static_cast<long long>(size.rowsPerSegment) * kMinutesPerRow / 1440 + 1) * 1440;

  for (int segment = 0; segment < size.segments; ++segment) {
    for (int row = 0; row < size.rowsPerSegment; ++row) {
      const long long minutes = segment * segmentMinutes + static_cast<long long>(row) * 5;
      const std::time_t clock = kStart + static_cast<std::time_t>(minutes * 60);
      std::tm fields{};
      // gmtime_r applies no zone, so the texts are the same clock readings whatever TZ is set.
      gmtime_r(&clock, &fields);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
      // ist is rounded to four decimals; blood is 1.07 times that rounded ist, rounded to two.
      const double ist = std::round(istAt(static_cast<double>(minutes)) * 1e4) / 1e4;

      sqlite3_bind_text(insert, 1, text, -1, SQLITE_TRANSIENT);
      if (row % kRowsPerBlood == 0) {
        sqlite3_bind_double(insert, 2, std::round(ist * 1.07 * 100.0) / 100.0);
      } else {
        sqlite3_bind_null(insert, 2);
      }
      sqlite3_bind_double(insert, 3, ist);
      sqlite3_bind_int(insert, 4, segment + 1);
      if (sqlite3_step(insert) != SQLITE_DONE) failSetup(sqlite3_errmsg(db));
      // The reset lets the one prepared statement step again; every parameter is bound anew for
      // each row.
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  execOrFail(db, "COMMIT");
  sqlite3_close(db);
  return path;
}

ModelSegmentData makeModelSegment() {
  ModelData data;
  data.segments = {ModelSegment{.segmentId = 1, .firstDay = 0, .days = 10, .bloodEveryHours = 6}};
  data.noise = 0.05;
  data.noiseSeed = 11;

  ModelSegmentData segment;
  segment.truth = data.truth;
  const std::string path = scratch().file("model.db");
  {
    // The data are made and read back in one zone, as the tool would read them.
    ScopedTimeZone utc("UTC0");
    executeScript(path, modelDatabaseSql(data));
    const QuietConsole quiet;  // the checks below speak only after it has ended
    sqlite3* db = nullptr;
    // The load adds to segmentCount, so it is zeroed to load as a fresh run would.
    segmentCount = 0;
    openDatabase(&db, path.c_str());
    loadMeasurements(db);
    // Only a load of exactly one segment is copied; otherwise the vectors stay empty and the size
    // check below fails the setup.
    if (measurements.bloodSegmentCount == 1) {
      segment.istTimes = measurements.istTimes[0];
      segment.istValues = measurements.istValues[0];
      segment.bloodTimes = measurements.bloodTimes[0];
      segment.bloodValues = measurements.bloodValues[0];
    }
    closeDatabase(db);
  }
  // 10 days of readings every 5 minutes is 10 × 288 = 2,880; every 6 hours is 10 × 4 = 40.
  if (segment.istTimes.size() != 2880 || segment.bloodTimes.size() != 40) {
    failSetup("the model segment should have 2,880 ist and 40 blood readings");
  }

  // The bounds text is made from truth at ±50 % and read through the tool's own bounds reader.
  std::istringstream boundsText(boundsFileAround(data.truth, 0.5));
  if (!readBounds(boundsText, segment.bounds)) failSetup("cannot read the model's bounds");
  return segment;
}

}  // namespace

LoadDatabaseSize loadDatabaseSize() {
  LoadDatabaseSize size;
  size.segments = countFromEnvironment("PARAMFIT_BENCH_SEGMENTS", size.segments);
  size.rowsPerSegment =
      countFromEnvironment("PARAMFIT_BENCH_ROWS_PER_SEGMENT", size.rowsPerSegment);
  return size;
}

const std::string& loadDatabasePath() {
  // Built on first call with the size read from the environment at that moment.
  static const std::string path = makeLoadDatabase(loadDatabaseSize());
  return path;
}

const char* zoneWithDaylightSaving() {
  // The installed zone data is preferred; the fallback is a POSIX TZ rule with a summer hour from
  // the last Sunday of March to the last Sunday of October.
  static const char* zone = fs::exists("/usr/share/zoneinfo/Europe/Berlin")
                                ? "Europe/Berlin"
                                : "CET-1CEST,M3.5.0,M10.5.0/3";
  return zone;
}

QuietConsole::QuietConsole() {
  // Buffered report text is written to the real streams before they are redirected.
  std::fflush(stdout);
  std::fflush(stderr);
  savedOut_ = dup(STDOUT_FILENO);
  savedErr_ = dup(STDERR_FILENO);
  const int nothing = open("/dev/null", O_WRONLY);
  // If /dev/null cannot be opened, the streams stay as they are, and the destructor restores the
  // saved copies anyway.
  if (nothing >= 0) {
    dup2(nothing, STDOUT_FILENO);
    dup2(nothing, STDERR_FILENO);
    close(nothing);
  }
}

QuietConsole::~QuietConsole() {
  // Flushing first sends the tool's buffered output into /dev/null before the real descriptors
  // return.
  std::fflush(stdout);
  std::fflush(stderr);
  if (savedOut_ >= 0) {
    dup2(savedOut_, STDOUT_FILENO);
    close(savedOut_);
  }
  if (savedErr_ >= 0) {
    dup2(savedErr_, STDERR_FILENO);
    close(savedErr_);
  }
}

const ModelSegmentData& modelSegment() {
  static const ModelSegmentData segment = makeModelSegment();
  return segment;
}

SeedSource seededSource(uint32_t seed) {
  // Each call makes a fresh engine from seed, and the mutable capture advances it from draw to
  // draw.
  return [engine = std::mt19937(seed)]() mutable { return static_cast<uint32_t>(engine()); };
}
