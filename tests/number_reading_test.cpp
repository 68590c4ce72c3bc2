#include "store/number_reading.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// What strtod makes of exactly the text readDecimal claims to have read, in the "C" locale.
double cLocaleStrtod(const std::string& prefix) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(prefix.c_str(), nullptr, cLocale);
}

struct DecimalCase {
  std::string text;
  double value;
  std::size_t length;
};

TEST(ReadDecimal, TakesTheLongestDecimalPrefix) {
  const std::string manyDigits = "1" + std::string(70, '0');              // past the stack buffer
  const std::string longFraction = "0." + std::string(80, '0') + "1e81";  // exactly 1
  const std::vector<DecimalCase> cases = {
      {"12.5", 12.5, 4},
      {"  12.5 mg", 12.5, 6},
      {"\t\r\n\v\f3", 3.0, 6},
      {"+7", 7.0, 2},
      {"-.5", -0.5, 3},
      {"1.", 1.0, 2},
      {".5", 0.5, 2},
      {"2E2", 200.0, 3},
      {"-1.5e2", -150.0, 6},
      {"1.e1", 10.0, 4},
      {"1e-2", 0.01, 4},
      {"0.1", 0.1, 3},
      {"1.2.3", 1.2, 3},
      {"1,5", 1.0, 1},
      {"1=2", 1.0, 1},
      {"0.5\r", 0.5, 3},
      // An exponent needs a digit; without one the mantissa alone is the number.
      {"1e", 1.0, 1},
      {"1e+", 1.0, 1},
      {"1E-x", 1.0, 1},
      {"1e 5", 1.0, 1},
      // Hexadecimal forms and words stop where the decimal form stops.
      {"0x1p3", 0.0, 1},
      {"0X10", 0.0, 1},
      {"inf", 0.0, 0},
      {"-infinity", 0.0, 0},
      {"nan", 0.0, 0},
      {"NAN(1)", 0.0, 0},
      // No number begins.
      {"", 0.0, 0},
      {" \r", 0.0, 0},
      {".", 0.0, 0},
      {"+", 0.0, 0},
      {"-", 0.0, 0},
      {"+.", 0.0, 0},
      {".e5", 0.0, 0},
      {"- 5", 0.0, 0},
      {"++5", 0.0, 0},
      {"low", 0.0, 0},
      // Correct rounding: 2^53 + 1 lies halfway and rounds to even.
      {"9007199254740993", 9007199254740992.0, 16},
      // Out of range: infinity above, 0 or a subnormal below.
      {"1e999", infinity, 5},
      {"-1e999", -infinity, 6},
      {"1e99999999999999999999", infinity, 22},
      {"1e-400", 0.0, 6},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min(), 23},
      {"2.5e-320", 2.5e-320, 8},
      {manyDigits, 1e70, manyDigits.size()},
      {longFraction + "x", 1.0, longFraction.size()},
  };
  for (const DecimalCase& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    const DecimalReading reading = readDecimal(c.text);
    EXPECT_EQ(reading.value, c.value);
    EXPECT_EQ(reading.length, c.length);
    // A measurement value is a reading exactly when some number begins.
    EXPECT_EQ(beginsWithNumber(c.text), c.length > 0);
    // The value is what a C-locale strtod makes of the claimed prefix and nothing more.
    if (reading.length > 0) {
      EXPECT_EQ(reading.value, cLocaleStrtod(c.text.substr(0, reading.length)));
    }
  }
}

// Short numbers without an exponent take a quicker way than strtod; across every length and
// point position around that way's limit of 15 digits they must give strtod's bits.
TEST(ReadDecimal, ShortNumbersGiveTheSameBitsAsStrtod) {
  const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  ASSERT_NE(c, static_cast<locale_t>(0));
  std::mt19937_64 random(20240108);
  for (int n = 0; n < 200000; ++n) {
    const int digitCount = 1 + static_cast<int>(random() % 17);
    const int point = static_cast<int>(random() % (digitCount + 1));
    const bool leadingPoint = point == 0 && random() % 2 == 0;
    std::string text = (random() % 3 == 0) ? "-" : (random() % 5 == 0 ? "+" : "");
    if (leadingPoint) text += '.';
    for (int d = 0; d < digitCount; ++d) {
      if (d == point && d > 0) text += '.';
      text += static_cast<char>('0' + random() % 10);
    }
    const DecimalReading reading = readDecimal(text);
    char* end = nullptr;
    const double expected = strtod_l(text.c_str(), &end, c);
    ASSERT_EQ(reading.length, static_cast<size_t>(end - text.c_str())) << text;
    ASSERT_EQ(std::signbit(reading.value), std::signbit(expected)) << text;
    ASSERT_EQ(reading.value, expected) << text;
  }
  freelocale(c);
}

TEST(ReadDecimal, StopsAtTheEndOfTheView) {
  // The view ends inside a longer text: nothing beyond it is read.
  const std::string text = "12345e6";
  EXPECT_EQ(readDecimal(std::string_view(text).substr(0, 3)).value, 123.0);
  EXPECT_EQ(readDecimal(std::string_view(text).substr(0, 6)).value, 12345.0);
}

TEST(ReadDecimal, IgnoresACommaDecimalPointLocale) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  const char* commaLocale = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8",
                           "nl_NL.UTF-8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) && std::string(std::localeconv()->decimal_point) == ",") {
      commaLocale = name;
      break;
    }
  }
  if (commaLocale == nullptr) {
    std::setlocale(LC_ALL, previous.c_str());
    GTEST_SKIP() << "no locale with a comma decimal point is installed";
  }
  SCOPED_TRACE(commaLocale);
  const DecimalReading point = readDecimal("1.5");
  const DecimalReading comma = readDecimal("1,5");
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(point.value, 1.5);
  EXPECT_EQ(point.length, 3u);
  EXPECT_EQ(comma.value, 1.0);
  EXPECT_EQ(comma.length, 1u);
}

TEST(ReadDecimalValue, ReadsNullAsZero) {
  EXPECT_EQ(readDecimalValue(nullptr), 0.0);
  EXPECT_EQ(readDecimalValue("  -2.5e1 mmol"), -25.0);
  EXPECT_EQ(readDecimalValue("abc"), 0.0);
}

struct IntegerCase {
  std::string text;
  int64_t value;
};

TEST(ReadInteger, ReadsSignAndDigitsAndSaturates) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  const std::vector<IntegerCase> cases = {
      {"42", 42},
      {" -42x", -42},
      {"+7", 7},
      {"\t\n12", 12},
      {"0005", 5},
      {"3.5", 3},
      {"5x", 5},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"- 5", 0},
      {"+-5", 0},
      // SQLite's INTEGER is 64 bits: ids beyond 32 bits read whole.
      {"2147483647", 2147483647},
      {"2147483648", 2147483648},
      {"-2147483648", -2147483648},
      {"-2147483649", -2147483649},
      {"3000000000", 3000000000},
      {"3000000001", 3000000001},
      {"99999999999", 99999999999},
      {"-99999999999", -99999999999},
      {"9223372036854775807", max},
      {"9223372036854775808", max},
      {"18446744073709551617", max},
      {"-9223372036854775807", min + 1},
      {"-9223372036854775808", min},
      {"-9223372036854775809", min},
      {"1" + std::string(100, '0'), max},
      {"-" + std::string(100, '9'), min},
      {std::string(30, '0') + "17", 17},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(readInteger(c.text), c.value);
  }
}

}  // namespace
