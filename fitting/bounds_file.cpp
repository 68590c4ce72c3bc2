#include "fitting/bounds_file.h"

#include <cerrno>
#include <cmath>
#include <exception>
#include <fstream>
#include <new>
#include <string>

#include "store/number_reading.h"

ParameterBounds parameterBounds;

// Lines end at a line feed only. A carriage return left before it needs no handling: after a
// number it ends the number, and in an otherwise empty value text it is white space (0.0).
bool readBounds(std::istream& input, ParameterBounds& bounds) {
  int valuesRead = 0;
  std::string line;
  // The stream would take running out of memory for a read error and swallow it; with badbit
  // raised, the original exception comes through, and anything else is a read error.
  const std::ios_base::iostate savedExceptions = input.exceptions();
  try {
    input.exceptions(std::ios_base::badbit);  // throws at once for a stream that is already bad
    while (valuesRead < boundsValueLineCount && std::getline(input, line)) {
      const std::size_t delimiter = line.find('=');
      if (delimiter == std::string::npos) continue;  // headings, remarks, empty lines
      const double value = readDecimal(std::string_view(line).substr(delimiter + 1)).value;
      // Position alone decides: odd value lines are lower bounds, even ones upper bounds.
      const int parameter = valuesRead / 2;
      if (valuesRead % 2 == 0) {
        bounds.lowerBounds[parameter] = value;
      } else {
        bounds.upperBounds[parameter] = value;
      }
      ++valuesRead;
    }
  } catch (const std::bad_alloc&) {
    input.exceptions(savedExceptions);
    throw;
  } catch (const std::exception&) {
    // A failed read, such as reading a directory; the values read before it stay.
  }
  bounds.valueLinesRead = valuesRead;
  // End of input sets eof and fail; only a failed read sets bad.
  const bool readWell = !input.bad();
  input.exceptions(savedExceptions);
  return readWell;
}

bool loadBounds(const std::string& path) {
  // The stream opens the file through fopen, which fails with ENOMEM when it cannot allocate;
  // that is no missing file.
  errno = 0;
  std::ifstream input(path);
  if (!input.is_open()) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return false;
  }
  return readBounds(input, parameterBounds);
}

std::optional<BoundsProblem> findInvalidBounds(const ParameterBounds& bounds) {
  for (int i = 0; i < parameterCount; ++i) {
    const double lower = bounds.lowerBounds[i];
    const double upper = bounds.upperBounds[i];
    // isfinite is false for NaN too; a finite pair can still have an infinite width, which
    // would make every draw infinite or not a number.
    const bool drawable = std::isfinite(lower) && std::isfinite(upper) && !(lower > upper) &&
                          std::isfinite(upper - lower);
    if (!drawable) return BoundsProblem{i, lower, upper};
  }
  return std::nullopt;
}
