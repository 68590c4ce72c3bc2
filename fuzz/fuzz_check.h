// What every fuzz target shares: a property check that stops the run on the input at hand.
#pragma once

#include <cstdlib>

#include "store/console.h"

// The white space that the C library's readers skip in the "C" locale, for the reference readings
// the targets compare with.
inline bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// libFuzzer keeps the input that made the process abort, so a broken property is reported like
// a crash, with the text of the property that failed.
inline void require(bool holds, const char* property) {
  if (holds) return;
  printErr("property broken: %s\n", property);
  std::abort();
}
