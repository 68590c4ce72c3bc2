/*
 * Formats printf-style messages onto standard output or standard error; printErr flushes both
 * streams so that messages appear in the order they were written.
 */
#include "store/console.h"

#include <cstdarg>
#include <cstdio>

void printOut(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

void printErr(const char* format, ...) {
  // Without this flush, buffered output written earlier could appear after this error on a shared
  // console.
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}
