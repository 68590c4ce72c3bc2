// The failures of failing_malloc.cpp, set by a test that links it: its main is the test
// framework's, so the settings read when main starts do not fit.
#pragma once

extern "C" {
// From this call on, allocations are numbered afresh from 0 and allocation n fails, alone or with
// every later one (onwards); a negative n fails none. Returns how many allocations were failed
// since the previous call.
long paramfitFailAllocations(long n, bool onwards);
}
