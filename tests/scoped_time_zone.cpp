/*
 * Swaps the process's TZ variable for one object's lifetime, and remembers whether it was set so
 * the destructor can restore or unset it.
 */
#include "scoped_time_zone.h"

#include <cstdlib>
#include <ctime>

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    hadValue_ = true;
    previous_ = old;
  }
  if (tz) {
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
  // tzset makes the C library's local-time conversions read the changed TZ.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (hadValue_) {
    setenv("TZ", previous_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
