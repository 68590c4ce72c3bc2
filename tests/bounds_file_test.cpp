/*
 * Tests for reading parameter bounds from text with readBounds, for loading them from a file into
 * the shared parameterBounds with loadBounds, and for checking them with findInvalidBounds. The
 * tests expect each line holding "=" to be a value line, with the number after its first "=" going
 * in turn to lower 0, upper 0, lower 1, upper 1 and so on. At most twelve value lines count, and
 * labels before the "=" choose nothing. The helpers build texts from sampleLines with a chosen
 * line ending, and most tests run a table of cases under SCOPED_TRACE.
 */
#include "fitting/bounds_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Expected where "1e999" is read, and used as an invalid bound.
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using Values = std::array<double, parameterCount>;

// Reads a whole text from a fresh, default ParameterBounds. EXPECT_TRUE only records a failure, so
// the caller still gets the bounds to compare.
ParameterBounds readText(const std::string& text) {
  std::istringstream input(text);
  ParameterBounds bounds;
  EXPECT_TRUE(readBounds(input, bounds));
  return bounds;
}

// Puts end after every line but the last, and after that one too if endLastLine is set: {"a","b"}
// with "\n" gives "a\nb", or "a\nb\n" with endLastLine. No lines give "".
std::string joinLines(const std::vector<std::string>& lines, const std::string& end,
                      bool endLastLine) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    if (i + 1 < lines.size() || endLastLine) text += end;
  }
  return text;
}

// The sample file, line by line, with the bound each line sets.
enum class Sets { nothing, lower, upper };
// parameter and value matter only when sets is not Sets::nothing.
struct SampleLine {
  std::string text;
  Sets sets;
  int parameter;
  double value;
};
// The twelve value lines here pair up in order as lower and upper of parameters 0 to 5. The title
// and the blank line hold no "=", and "spare=9" is a thirteenth value line that must change
// nothing.
const std::vector<SampleLine> sampleLines = {
    {"Bounds of the model parameters", Sets::nothing, 0, 0.0},
    {"p min=0.5", Sets::lower, 0, 0.5},
    {"p max=1.5", Sets::upper, 0, 1.5},
    {"cg min=0.01", Sets::lower, 1, 0.01},
    {"cg max=0.2", Sets::upper, 1, 0.2},
    {"", Sets::nothing, 0, 0.0},
    {"c min=-3", Sets::lower, 2, -3.0},
    {"c max=3", Sets::upper, 2, 3.0},
    {"dt min=0", Sets::lower, 3, 0.0},
    {"dt max=0.02", Sets::upper, 3, 0.02},
    {"h min=1e-3", Sets::lower, 4, 0.001},
    {"h max=0.01", Sets::upper, 4, 0.01},
    {"k min= 0.5", Sets::lower, 5, 0.5},
    {"k max=2.5 at most", Sets::upper, 5, 2.5},
    {"spare=9", Sets::nothing, 0, 0.0},  // a thirteenth value
};

// count may be at most sampleLines.size(), which is 15, because the lines are indexed without a
// check.
std::vector<std::string> sampleTexts(std::size_t count) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) texts.push_back(sampleLines[i].text);
  return texts;
}

// What the whole sample must give, read from the value lines in sampleLines.
const Values sampleLower = {0.5, 0.01, -3.0, 0.0, 0.001, 0.5};
const Values sampleUpper = {1.5, 0.2, 3.0, 0.02, 0.01, 2.5};

TEST(ReadBounds, SampleFileSetsEachBoundFromItsLine) {
  // Each line on its own, after all value lines before it: it sets exactly its own entry. The
  // entries start at a marker so that a line setting a wrong entry shows.
  constexpr double untouched = -777.0;
  // Compares reading the first n - 1 lines with reading the first n lines. For n = 2 ("p
  // min=0.5"), before stays all -777 after the title alone, and after may differ only in
  // lowerBounds[0], which becomes 0.5.
  for (std::size_t n = 1; n <= sampleLines.size(); ++n) {
    const SampleLine& line = sampleLines[n - 1];
    SCOPED_TRACE("line " + std::to_string(n) + ": \"" + line.text + "\"");
    ParameterBounds before;
    before.lowerBounds.fill(untouched);
    before.upperBounds.fill(untouched);
    // Copied before either read, so both reads start from the marker.
    ParameterBounds after = before;
    std::istringstream previous(joinLines(sampleTexts(n - 1), "\n", true));
    ASSERT_TRUE(readBounds(previous, before));
    std::istringstream upToLine(joinLines(sampleTexts(n), "\n", true));
    ASSERT_TRUE(readBounds(upToLine, after));

    // Non-value lines, including "spare=9" after the twelfth value, expect after to equal before.
    ParameterBounds expected = before;
    if (line.sets == Sets::lower) expected.lowerBounds[line.parameter] = line.value;
    if (line.sets == Sets::upper) expected.upperBounds[line.parameter] = line.value;
    EXPECT_EQ(after.lowerBounds, expected.lowerBounds);
    EXPECT_EQ(after.upperBounds, expected.upperBounds);
  }
}

// One whole text with the bounds and count it must give.
struct FileCase {
  std::string name;
  std::string text;
  Values lower;
  Values upper;
  int valueLines;  // what valueLinesRead must say
};

// The text with ":" where "=" stands, as a user may write "p min: 0.5".
std::string withColons(std::string text) {
  for (char& character : text) {
    if (character == '=') character = ':';
  }
  return text;
}

TEST(ReadBounds, WholeFiles) {
  // With a lone "\r" the whole sample is one line. Its first "=" is in "p min=0.5\r...", and the
  // number there stops at the "\r", so only lower 0 gets 0.5. Eleven values leave upper 5 at zero,
  // and a thirteenth is dropped. "k max=4" still lands in lower 0, since labels select nothing.
  const std::vector<FileCase> cases = {
      {"sample, LF", joinLines(sampleTexts(15), "\n", true), sampleLower, sampleUpper, 12},
      {"sample, CRLF", joinLines(sampleTexts(15), "\r\n", true), sampleLower, sampleUpper, 12},
      // Line 14 is the twelfth value line; here no line feed follows it.
      {"sample, last line without LF", joinLines(sampleTexts(14), "\n", false), sampleLower,
       sampleUpper, 12},
      {"sample, CRLF, last line without CRLF", joinLines(sampleTexts(14), "\r\n", false),
       sampleLower, sampleUpper, 12},
      // A lone carriage return ends no line: the whole file is one value line.
      {"sample, lone CR",
       joinLines(sampleTexts(15), "\r", true),
       {0.5, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0},
       1},
      {"sample with \":\" for \"=\"",
       withColons(joinLines(sampleTexts(15), "\n", true)),
       {},
       {},
       0},
      {"empty file", "", {}, {}, 0},
      {"no \"=\" anywhere", "p min 0.5\np max 1.5\n", {}, {}, 0},
      {"eleven value lines",
       "v=1\nv=2\nv=3\nv=4\nv=5\nv=6\nv=7\nv=8\nv=9\nv=10\nv=11\n",
       {1, 3, 5, 7, 9, 11},
       {2, 4, 6, 8, 10, 0},
       11},
      {"thirteen value lines",
       "v=1\nv=2\nv=3\nv=4\nv=5\nv=6\nv=7\nv=8\nv=9\nv=10\nv=11\nv=12\nv=13\n",
       {1, 3, 5, 7, 9, 11},
       {2, 4, 6, 8, 10, 12},
       12},
      {"labels select nothing", "k max=4\np min=1\n", {4, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, 2},
  };
  // The cases that expect zeros rely on a default ParameterBounds holding zeros.
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParameterBounds bounds = readText(c.text);
    EXPECT_EQ(bounds.lowerBounds, c.lower);
    EXPECT_EQ(bounds.upperBounds, c.upper);
    EXPECT_EQ(bounds.valueLinesRead, c.valueLines);
  }
}

// The count is that of the last read, not a sum: reading a short file into bounds that a
// complete one filled says the short file was short.
TEST(ReadBounds, CountIsThatOfTheLastRead) {
  // First fills every entry from the complete sample, so that an entry the short file does not
  // reach still shows the earlier value.
  ParameterBounds bounds;
  std::istringstream complete(joinLines(sampleTexts(15), "\n", true));
  ASSERT_TRUE(readBounds(complete, bounds));
  ASSERT_EQ(bounds.valueLinesRead, 12);
  std::istringstream shortFile("p min=2\np max=3\ncg min=0.5\n");
  ASSERT_TRUE(readBounds(shortFile, bounds));
  EXPECT_EQ(bounds.valueLinesRead, 3);
  // upperBounds[1] is the fourth value, and the short file gives only three.
  EXPECT_EQ(bounds.upperBounds[1], sampleUpper[1]) << "an entry not reached is left as it was";
}

// One line followed by "next=7": a value line sets the lower bound of p and pushes 7 into the
// upper bound; a line that is not a value line leaves 7 to the lower bound.
struct LineCase {
  std::string line;
  bool isValueLine;
  double value;
};

// Each case is a line with its value: text after a second "=" or after an unreadable start is
// ignored, so "x=1,5" gives 1 and "x=low" gives 0 but still counts. A line with "=" counts even
// when it looks like a remark.
TEST(ReadBounds, ValueTextsAndTheirPlaceInThePairing) {
  const std::vector<LineCase> cases = {
      {"a=1=2", true, 1.0},
      {"=5", true, 5.0},
      {"x= -1.5e2", true, -150.0},
      {"x=\t-2", true, -2.0},
      {"x=.5", true, 0.5},
      {"x=2E2", true, 200.0},
      {"x=low", true, 0.0},
      {"x=", true, 0.0},
      {"x=1,5", true, 1.0},
      {"k max=2.5 at most", true, 2.5},
      {"x=0.5\r", true, 0.5},
      {"x=\r", true, 0.0},
      {"x=0x1p3", true, 0.0},
      {"x=inf", true, 0.0},
      {"x=nan", true, 0.0},
      {"x=1e999", true, infinity},
      {"# a remark = 3 units", true, 3.0},
      {"p min 0.5", false, 0.0},
      {"", false, 0.0},
      {"\r", false, 0.0},
      {"   ", false, 0.0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE("line \"" + c.line + "\"");
    // The line "next=7" shows whether the tested line used the first slot. If it did, 7 lands in
    // upper 0.
    const ParameterBounds bounds = readText(c.line + "\nnext=7\n");
    if (c.isValueLine) {
      EXPECT_EQ(bounds.lowerBounds[0], c.value);
      EXPECT_EQ(bounds.upperBounds[0], 7.0);
    } else {
      EXPECT_EQ(bounds.lowerBounds[0], 7.0);
      EXPECT_EQ(bounds.upperBounds[0], 0.0);
    }
  }
}

// Hands out its text, then fails the next read the way a failing file does.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(std::string text) : text_(std::move(text)) {}

 protected:
  // The first call hands out all of the text at once, so the throw comes only when the reader asks
  // for more after the last character. text_ must not be empty, because text_[0] is read. An
  // istream catches the throw and sets badbit.
  int_type underflow() override {
    if (handedOut_) throw std::runtime_error("read error");
    handedOut_ = true;
    setg(text_.data(), text_.data(), text_.data() + text_.size());
    return traits_type::to_int_type(text_[0]);
  }

 private:
  std::string text_;
  bool handedOut_ = false;
};

// The unfinished "cg min=3" ends in the failing read, and the test expects it to be neither stored
// nor counted.
TEST(ReadBounds, ReadErrorKeepsWhatWasReadAndReportsFailure) {
  FailingBuffer buffer("p min=1\np max=2\ncg min=3");
  std::istream input(&buffer);
  ParameterBounds bounds;
  EXPECT_FALSE(readBounds(input, bounds));
  EXPECT_EQ(bounds.lowerBounds, (Values{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bounds.upperBounds, (Values{2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bounds.valueLinesRead, 2);
}

// loadBounds fills the shared parameterBounds. Resetting it before and after each test keeps one
// test's values out of the next.
class LoadBounds : public ::testing::Test {
 protected:
  void SetUp() override { parameterBounds = ParameterBounds{}; }
  void TearDown() override { parameterBounds = ParameterBounds{}; }
  TempDir dir;
};

TEST_F(LoadBounds, FillsTheRunBoundsFromAFile) {
  const std::string path = dir.file("bounds.txt");
  writeFile(path, joinLines(sampleTexts(15), "\r\n", true));
  EXPECT_TRUE(loadBounds(path));
  EXPECT_EQ(parameterBounds.lowerBounds, sampleLower);
  EXPECT_EQ(parameterBounds.upperBounds, sampleUpper);
  EXPECT_EQ(parameterBounds.valueLinesRead, 12);
}

TEST_F(LoadBounds, EmptyFileIsReadable) {
  const std::string path = dir.file("empty.txt");
  writeFile(path, "");
  EXPECT_TRUE(loadBounds(path));
  EXPECT_EQ(parameterBounds.lowerBounds, Values{});
  EXPECT_EQ(parameterBounds.upperBounds, Values{});
}

// Both paths must fail and leave the global at the zeros SetUp put there.
TEST_F(LoadBounds, MissingFileOrDirectoryIsUnreadable) {
  // A directory opens on Linux, but its first read fails.
  for (const std::string& path : {dir.file("missing.txt"), dir.path().string()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(loadBounds(path));
    EXPECT_EQ(parameterBounds.lowerBounds, Values{});
    EXPECT_EQ(parameterBounds.upperBounds, Values{});
  }
}

// NaN compares unequal even to itself, so the NaN cases need this to match a reported bound.
bool sameDouble(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

struct InvalidCase {
  std::string name;
  Values lower;
  Values upper;
  // An index from 0 to 5 names the parameter findInvalidBounds must report.
  int parameter;  // -1: the bounds are fine
};

TEST(FindInvalidBounds, NamesTheFirstOffendingParameter) {
  constexpr double max = std::numeric_limits<double>::max();
  // A width of max/2 - (-max/2) = max is still finite and passes, but -max to max overflows to
  // infinity and is rejected. With two bad parameters the first, 2, is named, and equal bounds
  // pass.
  const std::vector<InvalidCase> cases = {
      {"sample", sampleLower, sampleUpper, -1},
      {"all zero", {}, {}, -1},
      {"equal bounds", {2, 2, 2, 2, 2, 2}, {2, 2, 2, 2, 2, 2}, -1},
      {"widest finite width", {-max / 2, 0, 0, 0, 0, 0}, {max / 2, 0, 0, 0, 0, 0}, -1},
      {"lower above upper", {0, 0.3, 0, 0, 0, 0}, {1, 0.2, 1, 1, 1, 1}, 1},
      {"NaN lower", {0, 0, 0, 0, nan, 0}, {1, 1, 1, 1, 1, 1}, 4},
      {"NaN upper", {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, nan}, 5},
      {"infinite upper", {0, 0, 0, 0, 0, 0}, {1, 1, 1, infinity, 1, 1}, 3},
      {"infinite lower", {-infinity, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, 0},
      {"width overflows", {0, 0, -max, 0, 0, 0}, {1, 1, max, 1, 1, 1}, 2},
      {"two offenders", {0, 0, 5, 0, 9, 0}, {1, 1, 4, 1, 8, 1}, 2},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParameterBounds bounds;
    bounds.lowerBounds = c.lower;
    bounds.upperBounds = c.upper;
    const std::optional<BoundsProblem> problem = findInvalidBounds(bounds);
    if (c.parameter < 0) {
      EXPECT_FALSE(problem.has_value());
      continue;
    }
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->parameter, c.parameter);
    EXPECT_TRUE(sameDouble(problem->lower, c.lower[c.parameter]));
    EXPECT_TRUE(sameDouble(problem->upper, c.upper[c.parameter]));
  }
}

TEST(FindInvalidBounds, RejectsAnInfiniteBoundReadFromTheFile) {
  const ParameterBounds bounds = readText(joinLines(sampleTexts(15), "\n", true));
  ASSERT_FALSE(findInvalidBounds(bounds).has_value());
  // "1e999" reads as infinity in upper 1, and the check must then reject parameter 1, named "cg".
  const ParameterBounds huge = readText("p min=0\np max=1\ncg min=0\ncg max=1e999\n");
  EXPECT_EQ(huge.upperBounds[1], infinity);
  const std::optional<BoundsProblem> problem = findInvalidBounds(huge);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->parameter, 1);
  EXPECT_STREQ(parameterNames[problem->parameter], "cg");
}

}  // namespace
