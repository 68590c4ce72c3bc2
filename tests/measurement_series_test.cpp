#include "store/measurement_series.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "store/database.h"
#include "test_support.h"

namespace {

// measuredat texts (SQL literals) and their times in days under UTC0: the text is local time
// moved one hour earlier, so 01:00 on 1970-01-01 is 25569.0. Quarter days are exact doubles.
const std::string t0 = "'1970-01-01T01:00:00'";
const std::string t1 = "'1970-01-01T07:00:00'";
const std::string t2 = "'1970-01-01T13:00:00'";
constexpr double d0 = 25569.0;
constexpr double d1 = 25569.25;
constexpr double d2 = 25569.5;

// One row of measuredvalue; every argument is an SQL literal.
std::string row(const std::string& measuredat, const std::string& blood, const std::string& ist,
                const std::string& segmentid) {
  return "INSERT INTO measuredvalue (measuredat, blood, ist, segmentid) VALUES (" + measuredat +
         ", " + blood + ", " + ist + ", " + segmentid + ");";
}

using Slots = std::vector<std::vector<double>>;

// measuredvalue as a CSV import creates it: no column types, so no affinity turns a text into
// a number.
const std::string kUntypedSchema =
    "CREATE TABLE measuredvalue (measuredat, blood, ist, segmentid);";

class MeasurementSeriesTest : public testing::Test {
 protected:
  void SetUp() override { segmentCount = 0; }
  void TearDown() override { closeLoaded(); }

  // Makes a database from schema and rows, opens and counts it, then loads it.
  Console load(const std::string& rows, const std::string& schema = kSchemaSql) {
    path_ = dir_.file("db" + std::to_string(++files_) + ".sqlite");
    execSql(path_, schema + rows);
    open();
    return captureConsole([&] { loadMeasurements(db_); });
  }

  // Loads the last database again, capturing both streams together.
  std::string reloadInterleaved() {
    closeLoaded();
    open();
    return captureInterleaved([&] { loadMeasurements(db_); });
  }

  void open() {
    segmentCount = 0;
    testing::internal::CaptureStderr();  // the open's own success line
    openDatabase(&db_, path_.c_str());
    testing::internal::GetCapturedStderr();
  }

  void closeLoaded() {
    closeDatabase(db_);
    db_ = nullptr;
    segmentCount = 0;
  }

  const ScopedTimeZone utc_{"UTC0"};
  const TempDir dir_;
  std::string path_;
  int files_ = 0;
  sqlite3* db_ = nullptr;
};

// Blood readings in segments 5 and 7, ist readings in 3, 5, 6 and 7: each slot holds the blood
// and the ist readings of one segment; ist readings without a blood segment are not kept.
TEST_F(MeasurementSeriesTest, PairsIstReadingsWithTheBloodSegmentOfTheSameSegmentid) {
  const Console console =
      load(row(t0, "NULL", "30", "3") + row(t0, "50", "NULL", "5") + row(t1, "51", "55", "5") +
           row(t0, "NULL", "60", "6") + row(t0, "70", "77", "7") + row(t2, "NULL", "78", "7"));

  EXPECT_EQ(console.out, "Loading data\nData read successfully\n");
  EXPECT_EQ(console.err, "");
  EXPECT_TRUE(measurements.allocated);
  EXPECT_EQ(measurements.bloodSegmentCount, 2);
  EXPECT_EQ(measurements.segmentIds, (std::vector<SegmentId>{5, 7, 0, 0}));
  EXPECT_EQ(measurements.bloodTimes, (Slots{{d0, d1}, {d0}, {}, {}}));
  EXPECT_EQ(measurements.bloodValues, (Slots{{50, 51}, {70}, {}, {}}));
  EXPECT_EQ(measurements.istTimes, (Slots{{d1}, {d0, d2}, {}, {}}));
  EXPECT_EQ(measurements.istValues, (Slots{{55}, {77, 78}, {}, {}}));
}

// An ist-only segment whose segmentid reads 0 comes first in the ist scan. The scan state starts
// at segment 0 too, so only the first-row rule keeps its readings out of the first blood slot.
TEST_F(MeasurementSeriesTest, IstOnlySegmentZeroBeforeTheFirstBloodSegmentIsLeftOut) {
  for (const std::string zero : {"0", "'0'", "-0"}) {
    SCOPED_TRACE(zero);
    load(row(t0, "NULL", "30", zero) + row(t1, "NULL", "31", zero) + row(t0, "50", "55", "5") +
         row(t1, "51", "56", "5"));
    EXPECT_EQ(measurements.segmentIds, (std::vector<SegmentId>{5, 0}));
    EXPECT_EQ(measurements.bloodValues, (Slots{{50, 51}, {}}));
    EXPECT_EQ(measurements.istTimes, (Slots{{d0, d1}, {}}));
    EXPECT_EQ(measurements.istValues, (Slots{{55, 56}, {}}));
    closeLoaded();
  }
}

TEST_F(MeasurementSeriesTest, FirstSegmentLandsInSlotZeroWhateverItsSegmentid) {
  constexpr SegmentId int64Min = std::numeric_limits<SegmentId>::min();
  constexpr SegmentId int64Max = std::numeric_limits<SegmentId>::max();
  struct Case {
    std::string first;
    std::string second;
    std::vector<SegmentId> expectedIds;
  };
  const std::vector<Case> cases = {
      {"0", "2", {0, 2}},
      {"5", "8", {5, 8}},
      {"-4", "9", {-4, 9}},
      // SQLite's INTEGER is 64 bits wide: ids beyond 32 bits stay whole and apart.
      {"3000000000", "3000000001", {3000000000, 3000000001}},
      {"-3000000001", "-3000000000", {-3000000001, -3000000000}},
      {"-99999999999", "99999999999", {-99999999999, 99999999999}},
      {"-9223372036854775808", "9223372036854775807", {int64Min, int64Max}},
      // Texts beyond 64 bits saturate.
      {"'-99999999999999999999x'", "'99999999999999999999x'", {int64Min, int64Max}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    load(row(t0, "1", "10", c.first) + row(t0, "2", "20", c.second));
    EXPECT_EQ(measurements.segmentIds, c.expectedIds);
    EXPECT_EQ(measurements.bloodValues, (Slots{{1}, {2}}));
    EXPECT_EQ(measurements.istValues, (Slots{{10}, {20}}));
    closeLoaded();
  }
}

// Segments follow the integer reading of segmentid: 3 and 3.5 are one segment (though counted
// as two), a text without leading digits is segment 0.
TEST_F(MeasurementSeriesTest, SegmentidsWithTheSameIntegerReadingFormOneSegment) {
  load(row(t0, "1", "10", "3") + row(t1, "2", "20", "3.5") + row(t0, "3", "30", "4") +
       row(t0, "4", "40", "'abc'"));

  EXPECT_EQ(measurements.segmentIds, (std::vector<SegmentId>{3, 4, 0, 0}));
  EXPECT_EQ(measurements.bloodTimes, (Slots{{d0, d1}, {d0}, {d0}, {}}));
  EXPECT_EQ(measurements.bloodValues, (Slots{{1, 2}, {3}, {4}, {}}));
  EXPECT_EQ(measurements.istValues, (Slots{{10, 20}, {30}, {40}, {}}));
}

// Each integer reading of segmentid has one slot in both scans, wherever SQLite sorts its rows:
// it sorts integers before texts, so 101 and '101' (or 5 and '5x') arrive apart, with other
// segments between them.
TEST_F(MeasurementSeriesTest, EachIntegerReadingOfSegmentidHasOneSlot) {
  struct Case {
    const char* name;
    std::string rows;
    std::vector<SegmentId> segmentIds;
    Slots bloodValues;
    Slots istTimes;
    Slots istValues;
  };
  const std::vector<Case> cases = {
      {"5, 7 and '5x'",
       row(t0, "1", "NULL", "5") + row(t0, "2", "NULL", "7") + row(t1, "3", "30", "'5x'"),
       {5, 7, 0},
       {{1, 3}, {2}, {}},
       {{d1}, {}, {}},
       {{30}, {}, {}}},
      {"101 as an integer and as a text, 102 between",
       row(t0, "1", "NULL", "101") + row(t1, "2", "NULL", "'101'") + row(t0, "3", "30", "102") +
           row(t2, "NULL", "12", "'101'") + row(t1, "NULL", "11", "101"),
       {101, 102, 0},
       {{1, 2}, {3}, {}},
       {{d1, d2}, {d0}, {}},
       {{11, 12}, {30}, {}}},
      {"the texts first in the table, the integer first in the order",
       row(t1, "2", "21", "' 8'") + row(t2, "3", "22", "'8'") + row(t0, "1", "20", "8") +
           row(t0, "4", "40", "9"),
       {8, 9, 0, 0},
       {{1, 2, 3}, {4}, {}, {}},
       {{d0, d1, d2}, {d0}, {}, {}},
       {{20, 21, 22}, {40}, {}, {}}},
      // Ids that agree in their low 32 bits are still two segments.
      {"101 and 101 + 2^32",
       row(t0, "1", "10", "101") + row(t0, "2", "20", "4294967397"),
       {101, 4294967397},
       {{1}, {2}},
       {{d0}, {d0}},
       {{10}, {20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Console console = load(c.rows, kUntypedSchema);
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(measurements.segmentIds, c.segmentIds);
    EXPECT_EQ(measurements.bloodValues, c.bloodValues);
    EXPECT_EQ(measurements.istTimes, c.istTimes);
    EXPECT_EQ(measurements.istValues, c.istValues);
    closeLoaded();
  }
}

TEST_F(MeasurementSeriesTest, RowsWithTheSameMeasuredatInOneSegmentGiveOneReading) {
  load(row(t0, "1", "10", "5") + row(t0, "2", "20", "5") + row(t1, "3", "30", "5"));

  EXPECT_EQ(measurements.bloodTimes, (Slots{{d0, d1}}));
  ASSERT_EQ(measurements.bloodValues[0].size(), 2u);
  // The grouped row carries the value of one of its rows; which one is SQLite's choice.
  EXPECT_TRUE(measurements.bloodValues[0][0] == 1 || measurements.bloodValues[0][0] == 2);
  EXPECT_EQ(measurements.bloodValues[0][1], 3);
  EXPECT_EQ(measurements.istTimes, (Slots{{d0, d1}}));
}

// A value text is a reading when a number begins in it; the rest of the text is ignored. One
// segment per case, with a second reading at t1 so that each keeps its slot.
TEST_F(MeasurementSeriesTest, ValueTextsAreReadAsDecimalNumbers) {
  struct Case {
    std::string literal;
    double expected;
  };
  const std::vector<Case> cases = {
      {"'12.5 mg'", 12.5},
      {"' -3e2xyz'", -300.0},
      {"'.5'", 0.5},
      {"'-.5e1'", -5.0},
      {"'7.'", 7.0},
      // A stored zero is a reading, whether a number or a text.
      {"0", 0.0},
      {"0.0", 0.0},
      {"'0'", 0.0},
      {"' 0.0 '", 0.0},
      // A REAL reaches the row callback as text with 15 significant digits.
      {"0.12345678901234567", 0.123456789012346},
  };
  std::string rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rows += row(t0, cases[i].literal, cases[i].literal, std::to_string(i)) +
            row(t1, "1", "1", std::to_string(i));
  }
  load(rows);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].literal);
    EXPECT_EQ(measurements.bloodValues[i], (std::vector<double>{cases[i].expected, 1}));
    EXPECT_EQ(measurements.istValues[i], (std::vector<double>{cases[i].expected, 1}));
    EXPECT_EQ(measurements.istTimes[i], (std::vector<double>{d0, d1}));
  }
}

// A value in which no number begins is no reading, as NULL is: the empty text and blanks that a
// CSV import writes for an empty cell, and words such as NA. Such a row is left out silently and
// never stands for its time in place of another row's reading at that time, whichever of the two
// the table holds first; a blood row and an ist row of one time is how readings are often kept.
// The same holds in a REAL column (which keeps such texts as texts) and in an untyped one.
TEST_F(MeasurementSeriesTest, ValuesInWhichNoNumberBeginsAreNoReadings) {
  const std::vector<std::string> missing = {"NULL",  "''",    "'   '", "'\t'", "'NA'",
                                            "'NaN'", "'n/a'", "'inf'", "'-'",  "'.'",
                                            "'e5'",  "X''",   "'+-1'", "'. 5'"};
  for (const std::string& schema : {std::string(kSchemaSql), kUntypedSchema}) {
    for (const std::string& none : missing) {
      for (const bool readingFirst : {true, false}) {
        SCOPED_TRACE(schema + " " + none + (readingFirst ? " after" : " before") + " a reading");
        // At t0 a blood row and an ist row; at t1 one row with both, at t2 one with neither.
        const std::string bloodRow = row(t0, "50", none, "5");
        const std::string istRow = row(t0, none, "10", "5");
        const std::string rows = (readingFirst ? bloodRow + istRow : istRow + bloodRow) +
                                 row(t1, "51", "11", "5") + row(t2, none, none, "5");
        const Console console = load(rows, schema);
        EXPECT_EQ(console.out, "Loading data\nData read successfully\n");
        EXPECT_EQ(console.err, "");
        EXPECT_EQ(measurements.bloodTimes, (Slots{{d0, d1}}));
        EXPECT_EQ(measurements.bloodValues, (Slots{{50, 51}}));
        EXPECT_EQ(measurements.istTimes, (Slots{{d0, d1}}));
        EXPECT_EQ(measurements.istValues, (Slots{{10, 11}}));
        closeLoaded();
      }
    }
  }
}

// Rows without a segmentid (NULL, or the empty or blank text of an empty CSV cell) or a
// measuredat are dropped silently; rows whose measuredat cannot be read are dropped and counted
// per query. Neither opens a segment: segments 2 and 4 hold only such rows, so segment 6 is the
// first slot, and the empty ids, which would read as 0, open none after it.
TEST_F(MeasurementSeriesTest, SkipsRowsThatCannotBePlaced) {
  const Console console =
      load(row(t0, "1", "10", "NULL") + row("NULL", "2", "20", "2") +
           row("'yesterday'", "3", "30", "4") + row("'1970-13-01T01:00:00'", "4", "40", "6") +
           row(t1, "5", "50", "6") + row("'1970-01-01'", "6", "NULL", "6") +
           row(t0, "7", "70", "''") + row(t2, "8", "80", "' \t'"));

  EXPECT_EQ(segmentCount, 6);
  EXPECT_EQ(measurements.segmentIds, (std::vector<SegmentId>{6, 0, 0, 0, 0, 0}));
  EXPECT_EQ(measurements.bloodSegmentCount, 1);
  EXPECT_EQ(measurements.bloodTimes, (Slots{{d1}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(measurements.bloodValues, (Slots{{5}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(measurements.istTimes, (Slots{{d1}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(measurements.istValues, (Slots{{50}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(console.out, "Loading data\nData read successfully\n");
  EXPECT_EQ(console.err,
            "Skipped 3 readings with an unreadable measuredat\n"
            "Skipped 2 readings with an unreadable measuredat\n");

  EXPECT_EQ(reloadInterleaved(),
            "Loading data\n"
            "Skipped 3 readings with an unreadable measuredat\n"
            "Skipped 2 readings with an unreadable measuredat\n"
            "Data read successfully\n");
}

// Texts that differ only in what the time conversion ignores stand for one instant. Of the ist
// readings of a segment at one instant the first delivered is kept (the spline takes one point
// per time) and the rest are counted; the blood readings stay as they are.
TEST_F(MeasurementSeriesTest, OneIstReadingPerInstantIsKept) {
  const std::string t1z = "'1970-01-01T07:00:00Z'";
  const std::string t1blank = "' 1970-01-01T07:00:00'";
  const std::string t1fraction = "'1970-01-01T07:00:00.5'";
  struct Case {
    const char* name;
    std::string rows;
    Slots istTimes;
    Slots istValues;
    Slots bloodValues;
    std::string err;
  };
  const std::string base = row(t0, "1", "10", "5") + row(t1, "2", "11", "5");
  const std::vector<Case> cases = {
      {"a Z copy, delivered after its reading", base + row(t1z, "NULL", "99", "5"), Slots{{d0, d1}},
       Slots{{10, 11}}, Slots{{1, 2}},
       "Skipped 1 ist readings at the same time as an earlier one\n"},
      {"a copy with a leading blank, delivered first", base + row(t1blank, "NULL", "99", "5"),
       Slots{{d1, d0}}, Slots{{99, 10}}, Slots{{1, 2}},
       "Skipped 1 ist readings at the same time as an earlier one\n"},
      {"three more copies, blood copies among them",
       base + row(t1z, "3", "97", "5") + row(t1fraction, "4", "98", "5") +
           row(t1blank, "NULL", "99", "5"),
       Slots{{d1, d0}}, Slots{{99, 10}}, Slots{{1, 2, 4, 3}},
       "Skipped 3 ist readings at the same time as an earlier one\n"},
      {"a copy of the earliest reading", base + row("'1970-01-01T01:00:00Z'", "NULL", "99", "5"),
       Slots{{d0, d1}}, Slots{{10, 11}}, Slots{{1, 2}},
       "Skipped 1 ist readings at the same time as an earlier one\n"},
      {"one instant in two segments", base + row(t1, "3", "30", "7"), Slots{{d0, d1}, {d1}},
       Slots{{10, 11}, {30}}, Slots{{1, 2}, {3}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Console console = load(c.rows);
    const auto slots = [](Slots all, std::size_t count) {
      all.resize(count);
      return all;
    };
    EXPECT_EQ(slots(measurements.istTimes, c.istTimes.size()), c.istTimes);
    EXPECT_EQ(slots(measurements.istValues, c.istValues.size()), c.istValues);
    EXPECT_EQ(slots(measurements.bloodValues, c.bloodValues.size()), c.bloodValues);
    EXPECT_EQ(console.out, "Loading data\nData read successfully\n");
    EXPECT_EQ(console.err, c.err);
    closeLoaded();
  }
}

// Beside the count of unreadable times, before the end of the load.
TEST_F(MeasurementSeriesTest, RepeatedInstantsAreCountedAfterTheUnreadableTimes) {
  load(row(t0, "1", "10", "5") + row(t1, "2", "11", "5") +
       row("'1970-01-01T07:00:00Z'", "NULL", "99", "5") + row("'noon'", "NULL", "12", "5"));
  EXPECT_EQ(reloadInterleaved(),
            "Loading data\n"
            "Skipped 1 readings with an unreadable measuredat\n"
            "Skipped 1 ist readings at the same time as an earlier one\n"
            "Data read successfully\n");
}

// A failed query is reported and loading goes on; "Data read successfully" depends on the ist
// query alone.
TEST_F(MeasurementSeriesTest, FailedQueryIsReportedAndLoadingGoesOn) {
  struct Case {
    const char* name;
    std::string schema;
    std::string rows;
    std::string expectedOut;
    std::string expectedErr;
    std::string expectedInterleaved;
    Slots expectedBloodValues;
  };
  const std::vector<Case> cases = {
      {"no ist column",
       "CREATE TABLE measuredvalue (measuredat TEXT, blood REAL, segmentid INTEGER);",
       "INSERT INTO measuredvalue VALUES (" + t0 + ", 1, 5);",
       "Loading data\n",
       "SQL error: no such column: ist\n",
       "Loading data\nSQL error: no such column: ist\n",
       {{1}}},
      {"no blood column",
       "CREATE TABLE measuredvalue (measuredat TEXT, ist REAL, segmentid INTEGER);",
       "INSERT INTO measuredvalue VALUES (" + t0 + ", 10, 5);",
       "Loading data\nData read successfully\n",
       "SQL error: no such column: blood\n",
       "Loading data\nSQL error: no such column: blood\nData read successfully\n",
       {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Console console = load(c.rows, c.schema);
    EXPECT_EQ(console.out, c.expectedOut);
    EXPECT_EQ(console.err, c.expectedErr);
    EXPECT_EQ(measurements.bloodValues, c.expectedBloodValues);
    // Without a blood segment the ist readings of the second case have no slot.
    EXPECT_EQ(measurements.istValues, (Slots{{}}));
    EXPECT_EQ(reloadInterleaved(), c.expectedInterleaved);
    closeLoaded();
  }
}

// Another writer adds segments between the count and the load: their readings are ignored and
// one warning is printed, however many segments lie beyond the last slot.
TEST_F(MeasurementSeriesTest, SegmentsBeyondTheCountAreIgnoredWithOneWarning) {
  path_ = dir_.file("growing.sqlite");
  execSql(path_, std::string(kSchemaSql) + row(t0, "1", "10", "5"));
  open();
  ASSERT_EQ(segmentCount, 1);
  execSql(path_, row(t0, "2", "20", "6") + row(t0, "3", "30", "7") + row(t1, "4", "40", "5"));

  const Console console = captureConsole([&] { loadMeasurements(db_); });

  EXPECT_EQ(console.out, "Loading data\nData read successfully\n");
  EXPECT_EQ(console.err, "More segments than counted; later readings ignored\n");
  EXPECT_EQ(measurements.segmentIds, (std::vector<SegmentId>{5}));
  EXPECT_EQ(measurements.bloodValues, (Slots{{1, 4}}));
  EXPECT_EQ(measurements.istValues, (Slots{{10, 40}}));
}

TEST_F(MeasurementSeriesTest, TablesWithoutBloodReadingsLeaveTheBloodSlotsEmpty) {
  struct Case {
    const char* name;
    std::string rows;
    std::size_t expectedSlots;
  };
  const std::vector<Case> cases = {
      {"no rows", "", 0},
      {"ist readings only", row(t0, "NULL", "10", "5") + row(t0, "NULL", "20", "6"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Console console = load(c.rows);
    EXPECT_EQ(console.out, "Loading data\nData read successfully\n");
    EXPECT_TRUE(measurements.allocated);
    EXPECT_EQ(measurements.bloodSegmentCount, 0);
    EXPECT_EQ(measurements.segmentIds, std::vector<SegmentId>(c.expectedSlots, 0));
    EXPECT_EQ(measurements.bloodValues, Slots(c.expectedSlots));
    EXPECT_EQ(measurements.istValues, Slots(c.expectedSlots));
    closeLoaded();
  }
}

TEST_F(MeasurementSeriesTest, CloseDatabaseReleasesEverything) {
  load(row(t0, "1", "10", "5") + row(t0, "2", "20", "6"));
  ASSERT_EQ(openConnection(), db_);

  const Console console = captureConsole([&] { closeDatabase(db_); });
  db_ = nullptr;

  EXPECT_EQ(console.out + console.err, "");
  EXPECT_EQ(openConnection(), nullptr);
  EXPECT_FALSE(measurements.allocated);
  EXPECT_EQ(measurements.bloodSegmentCount, 0);
  for (const Slots* series : {&measurements.bloodTimes, &measurements.bloodValues,
                              &measurements.istTimes, &measurements.istValues}) {
    EXPECT_EQ(series->capacity(), 0u);
  }
  EXPECT_EQ(measurements.segmentIds.capacity(), 0u);
}

}  // namespace
