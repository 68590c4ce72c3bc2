// The two readings of number texts shared by the bounds file and the measurement columns.
//
// Decimal reading: leading white space is skipped; the longest beginning of the form
//   [+-] digits-with-at-most-one-"." (at least one digit) [(e|E) [+-] digits]
// is converted, whatever the locale ("." is always the decimal point); the rest is ignored.
// A text where no such number begins reads 0.0. Words for infinity or not-a-number and
// hexadecimal forms are not numbers here. The value is exactly what a "C"-locale strtod makes of
// the text the reading took: correctly rounded, +-infinity when too large for a double, 0 or a
// subnormal when too small.
//
// Integer reading (segmentid): leading white space is skipped, an optional sign, then the decimal
// digits up to the first other character. A text with no digits reads 0. A value outside the
// 64-bit signed range (SQLite's INTEGER) saturates at the nearest end of that range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct DecimalReading {
  double value = 0.0;
  // Number of characters of the text that the number takes, leading white space included;
  // 0 when no number begins. White space is blank, tab, CR, LF, VT and FF.
  std::size_t length = 0;
};

DecimalReading readDecimal(std::string_view text);

// A null text (an SQL NULL column) reads 0.0.
double readDecimalValue(const char* text);

// Whether a number begins in text, i.e. readDecimal would take some of it, without converting
// it: a value text where none begins (empty, blank, "NA", "n/a") stands for a missing value.
bool beginsWithNumber(std::string_view text);

int64_t readInteger(std::string_view text);

// The number of white-space characters at the start of text: the six that isspace accepts in the
// "C" locale (blank, tab, CR, LF, VT, FF), which the C library's readers skip, so a prefix that
// readDecimal reports reads the same under strtod. Inline: every reading starts with it.
inline std::size_t skipWhiteSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                             text[i] == '\n' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  return i;
}
