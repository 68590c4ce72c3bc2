// The bounds file: a lower and an upper bound for each of p, cg, c, dt, h, k.
//
// Every line holding "=" is a value line; the text after its first "=" is read as a decimal
// number. Value lines pair up in file order: lower p, upper p, lower cg, ... upper k. Lines
// without "=" are skipped, value lines after the twelfth are ignored, and bounds that no value
// line reaches stay 0.0. The count of value lines read is kept, so that a failed fit can say the
// file was short.
#pragma once

#include <array>
#include <istream>
#include <optional>
#include <string>

inline constexpr int parameterCount = 6;
inline constexpr int boundsValueLineCount = 2 * parameterCount;
inline constexpr std::array<const char*, parameterCount> parameterNames = {"p",  "cg", "c",
                                                                           "dt", "h",  "k"};

struct ParameterBounds {
  std::array<double, parameterCount> lowerBounds{};
  std::array<double, parameterCount> upperBounds{};
  // Value lines the last read took, 0 to boundsValueLineCount.
  int valueLinesRead = 0;
};

// The bounds of the run, filled once by loadBounds.
extern ParameterBounds parameterBounds;

// Reads bounds from a stream of bounds-file text into bounds (entries no value line reaches
// are left as they are) and sets bounds.valueLinesRead to the value lines it took, those before
// a read error included. Returns false when the stream failed with a read error.
bool readBounds(std::istream& input, ParameterBounds& bounds);

// Fills parameterBounds from the file at path. Returns false when the file cannot be opened or
// read (a directory included); the caller reports it. Running out of memory, the open's included,
// throws std::bad_alloc.
bool loadBounds(const std::string& path);

struct BoundsProblem {
  int parameter;  // index into parameterNames
  double lower;
  double upper;
};

// The first parameter, in p..k order, whose bounds cannot be drawn from: lower above upper, a
// bound that is not finite, or a width upper - lower that overflows.
std::optional<BoundsProblem> findInvalidBounds(const ParameterBounds& bounds);
