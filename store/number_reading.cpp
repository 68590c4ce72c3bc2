#include "store/number_reading.h"

#include <locale.h>
#include <stdlib.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::size_t skipDigits(std::string_view text, std::size_t i) {
  while (i < text.size() && isDigit(text[i])) ++i;
  return i;
}

// Created once and never freed: it lives as long as the process reads numbers. glibc hands out
// its built-in "C" locale here, so the call does not fail in practice; without it there is no
// locale-free conversion, hence the abort.
locale_t cLocale() {
  static const locale_t locale = [] {
    locale_t created = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (created == static_cast<locale_t>(0)) std::abort();
    return created;
  }();
  return locale;
}

// Converts a text already known to be exactly one number of the decimal form. strtod_l needs a
// terminated text, and must not see what follows the number (it would read on into "0x1p3" or
// "1e5" after a delimited "1"), so the number is copied first. Most numbers fit the stack buffer.
double convertDelimited(std::string_view number) {
  constexpr std::size_t bufferSize = 64;
  if (number.size() < bufferSize) {
    char buffer[bufferSize];
    number.copy(buffer, number.size());
    buffer[number.size()] = '\0';
    return strtod_l(buffer, nullptr, cLocale());
  }
  const std::string copy(number);
  return strtod_l(copy.c_str(), nullptr, cLocale());
}

// Powers of ten that doubles hold exactly.
constexpr double kExactPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The common case of the measurement columns: at most 15 digits and no exponent. The digits form
// an integer below 2^53 and the divisor is an exact power of ten, so one correctly rounded
// division gives the correctly rounded value, the same double strtod gives, without the copy and
// the locale-aware parse.
double convertShortFixed(std::string_view number) {
  const bool negative = number[0] == '-';
  uint64_t digits = 0;
  int fractionDigits = 0;
  bool inFraction = false;
  for (const char c : number) {
    if (c == '.') {
      inFraction = true;
    } else if (isDigit(c)) {
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      fractionDigits += inFraction;
    }
  }
  const double value = static_cast<double>(digits) / kExactPowersOfTen[fractionDigits];
  return negative ? -value : value;
}

}  // namespace

// Delimits [+-] digits [. digits] [(e|E) [+-] digits] by hand (at least one mantissa digit; the
// exponent counts only with a digit), then converts exactly that text, correctly rounded: a value
// too large becomes +-infinity (strtod's HUGE_VAL), a tiny one 0 or a subnormal.
DecimalReading readDecimal(std::string_view text) {
  const std::size_t start = skipWhiteSpace(text);
  std::size_t i = start;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;

  const std::size_t integerEnd = skipDigits(text, i);
  std::size_t mantissaDigits = integerEnd - i;
  i = integerEnd;
  if (i < text.size() && text[i] == '.') {
    const std::size_t fractionEnd = skipDigits(text, i + 1);
    mantissaDigits += fractionEnd - (i + 1);
    i = fractionEnd;
  }
  if (mantissaDigits == 0) return {};  // a lone sign or point, letters, or nothing

  std::size_t end = i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const std::size_t exponentEnd = skipDigits(text, j);
    if (exponentEnd > j) end = exponentEnd;  // "1e" and "1e+" are the number 1
  }

  const std::string_view number = text.substr(start, end - start);
  if (end == i && mantissaDigits <= 15) return {convertShortFixed(number), end};
  return {convertDelimited(number), end};
}

double readDecimalValue(const char* text) {
  return text ? readDecimal(text).value : 0.0;
}

// The mantissa needs a digit, before or right after the point; what follows cannot undo it.
bool beginsWithNumber(std::string_view text) {
  std::size_t i = skipWhiteSpace(text);
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i < text.size() && text[i] == '.') ++i;
  return i < text.size() && isDigit(text[i]);
}

// Accumulates the magnitude unsigned and stops it just past the 64-bit signed range, so any number
// of digits saturates instead of overflowing.
int64_t readInteger(std::string_view text) {
  std::size_t i = skipWhiteSpace(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // 2^63: the magnitude of the smallest value, one past the largest.
  constexpr uint64_t limit = uint64_t{std::numeric_limits<int64_t>::max()} + 1;
  uint64_t magnitude = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    // Beyond limit / 10 one more digit passes limit; the magnitude then stays just above it.
    magnitude =
        magnitude > limit / 10 ? limit + 1 : magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (negative) {
    return magnitude >= limit ? std::numeric_limits<int64_t>::min()
                              : -static_cast<int64_t>(magnitude);
  }
  return magnitude >= limit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}
