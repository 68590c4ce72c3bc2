// readBounds on whole bounds-file texts: it sets one bound per value line, in file order, never
// more than the twelve there are, and counts the value lines it took.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fitting/bounds_file.h"
#include "fuzz/fuzz_check.h"
#include "store/number_reading.h"

namespace {

constexpr int boundCount = 2 * parameterCount;

// A not-a-number with its own payload per entry: no reading produces it, so an entry that
// still holds it was not set.
double sentinel(int index) {
  return std::bit_cast<double>(uint64_t{0x7ff8'dead'0000'0000} + static_cast<uint64_t>(index));
}

bool sameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Entries in the order value lines fill them: lower p, upper p, lower cg, ... upper k.
double& entry(ParameterBounds& bounds, int index) {
  return index % 2 == 0 ? bounds.lowerBounds[index / 2] : bounds.upperBounds[index / 2];
}

// Bounds with sentinel entries on both sides, so a write beyond the twelve shows as well.
struct GuardedBounds {
  std::array<double, 4> before;
  ParameterBounds bounds;
  std::array<double, 4> after;
};

// The text after the first "=" of each line holding one, lines ending at a line feed.
std::vector<std::string_view> valueTexts(std::string_view file) {
  std::vector<std::string_view> texts;
  while (!file.empty()) {
    const std::size_t end = file.find('\n');
    const std::string_view line = file.substr(0, end);
    const std::size_t delimiter = line.find('=');
    if (delimiter != std::string_view::npos) texts.push_back(line.substr(delimiter + 1));
    if (end == std::string_view::npos) break;
    file.remove_prefix(end + 1);
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);

  GuardedBounds guarded;
  guarded.before.fill(sentinel(-1));
  guarded.after.fill(sentinel(boundCount));
  for (int i = 0; i < boundCount; ++i) entry(guarded.bounds, i) = sentinel(i);

  std::istringstream input{std::string(file)};
  require(readBounds(input, guarded.bounds), "a string stream reads without error");

  int changed = 0;
  for (int i = 0; i < boundCount; ++i) {
    if (!sameBits(entry(guarded.bounds, i), sentinel(i))) ++changed;
  }
  for (double guard : guarded.before) require(sameBits(guard, sentinel(-1)), "nothing set before");
  for (double guard : guarded.after)
    require(sameBits(guard, sentinel(boundCount)), "nothing after");
  require(changed <= boundCount, "at most twelve values set");

  const std::vector<std::string_view> texts = valueTexts(file);
  require(changed <= static_cast<int>(texts.size()), "at most one value per line holding =");
  require(changed == std::min(boundCount, static_cast<int>(texts.size())),
          "every value line up to the twelfth sets a value");
  require(guarded.bounds.valueLinesRead == changed, "the count is that of the values set");
  for (int i = 0; i < changed; ++i) {
    require(sameBits(entry(guarded.bounds, i), readDecimal(texts[i]).value),
            "the i-th value line sets the i-th bound, in file order");
  }
  return 0;
}
