// A replacement of the global operator new for the tests that watch allocations: it counts them,
// and can make them fail from a chosen one on. Link allocation_hooks to use it.
#pragma once

// Every allocation through operator new since the program started.
extern long allocationCount;

// Allocations that still succeed; once it reaches 0 every further one throws std::bad_alloc, as
// memory that has run out stays out. -1 (the default): no failures.
extern long newAllocationsLeft;
