// readDecimal against a "C"-locale strtod on exactly the text the reading says it took.
#include <locale.h>
#include <stdlib.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "store/number_reading.h"

namespace {

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  require(locale != static_cast<locale_t>(0), "a C locale can be made");
  return locale;
}

bool sameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// strtod would also read hexadecimal forms and words for infinity or not-a-number; a prefix made
// of these characters alone holds none of them.
bool onlyDecimalCharacters(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f+-.0123456789eE") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Not terminated: reading past the end is a finding of the address sanitizer.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DecimalReading reading = readDecimal(text);

  require(reading.length <= text.size(), "length within the text");
  require(beginsWithNumber(text) == (reading.length > 0), "a number begins where one is read");
  if (reading.length == 0) {
    require(sameBits(reading.value, 0.0), "no number reads +0.0");
  } else {
    const std::string prefix(text.substr(0, reading.length));
    require(onlyDecimalCharacters(prefix), "prefix holds decimal characters only");
    char* end = nullptr;
    const double expected = strtod_l(prefix.c_str(), &end, cLocale());
    require(end == prefix.c_str() + prefix.size(), "strtod takes the whole prefix");
    require(sameBits(reading.value, expected), "value equals strtod of the prefix");
  }

  // The entry point for SQL column texts sees the text up to its first NUL.
  const std::string terminated(text);
  const std::string_view untilNul(terminated.c_str());
  require(sameBits(readDecimalValue(terminated.c_str()), readDecimal(untilNul).value),
          "readDecimalValue equals readDecimal");
  return 0;
}
