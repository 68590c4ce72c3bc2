// readInteger against a plain 64-bit reading of the same text, saturated to 32 bits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "store/number_reading.h"

namespace {

// White space, a sign, digits; the magnitude sticks at the 64-bit maximum once it would pass it,
// which is far outside the 32-bit range either way.
int32_t referenceReading(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isWhiteSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr int64_t maximum = std::numeric_limits<int64_t>::max();
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    magnitude = magnitude > (maximum - digit) / 10 ? maximum : magnitude * 10 + digit;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  require(readInteger(text) == referenceReading(text), "equals the saturated 64-bit reading");
  return 0;
}
