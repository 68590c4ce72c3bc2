// Pins the time zone of the process for a scope: tests and benchmarks both need runs in a known
// zone, and must leave the setting as they found it.
#pragma once

#include <string>

// Sets TZ (or unsets it, for null) and calls tzset for the lifetime of the object, restoring the
// previous setting afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool hadValue_ = false;
  std::string previous_;
};
