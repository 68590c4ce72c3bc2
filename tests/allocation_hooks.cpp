#include "allocation_hooks.h"

#include <cstdlib>
#include <new>

long allocationCount = 0;
long newAllocationsLeft = -1;

// The array forms go through these by default. The replacements pair malloc with free on
// purpose; GCC sees only the inlined calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocationCount;
  if (newAllocationsLeft == 0) throw std::bad_alloc();
  if (newAllocationsLeft > 0) --newAllocationsLeft;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
#pragma GCC diagnostic pop
