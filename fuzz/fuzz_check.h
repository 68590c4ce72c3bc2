// What every fuzz target shares: a property check that stops the run on the input at hand.
#pragma once

#include <cstdlib>

#include "store/console.h"

// libFuzzer keeps the input that made the process abort, so a broken property is reported like
// a crash, with the text of the property that failed.
inline void require(bool holds, const char* property) {
  if (holds) return;
  printErr("property broken: %s\n", property);
  std::abort();
}
