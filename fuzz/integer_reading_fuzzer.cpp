// readInteger against a plain reading of the same text in 128 bits, saturated to 64 bits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "store/number_reading.h"

namespace {

// White space, a sign, digits; the magnitude sticks at 2^64 once it would pass it, which is
// outside the 64-bit signed range either way.
int64_t referenceReading(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isWhiteSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr __int128 cap = static_cast<__int128>(1) << 64;
  __int128 magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = std::min(magnitude * 10 + (text[i] - '0'), cap);
  }
  const __int128 value = negative ? -magnitude : magnitude;
  return static_cast<int64_t>(std::clamp<__int128>(value, std::numeric_limits<int64_t>::min(),
                                                   std::numeric_limits<int64_t>::max()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  require(readInteger(text) == referenceReading(text), "equals the saturated 128-bit reading");
  return 0;
}
