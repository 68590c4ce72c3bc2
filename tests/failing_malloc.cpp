// A library preloaded into the built tool (LD_PRELOAD) that makes the C library's allocator fail:
// malloc, calloc, realloc, reallocarray and the aligned allocations (aligned_alloc,
// posix_memalign, memalign, valloc, pvalloc) return null with errno ENOMEM, as they do when
// memory runs out. The memory itself comes from glibc's allocator (__libc_malloc and the like),
// so free and everything else of glibc's stay as they are.
//
// Allocations are numbered from 0 at the start of main: the C++ runtime and the static objects
// allocate before main (the runtime's emergency pool, without which no exception can be thrown),
// and those allocations always succeed. Settings, read from the environment when main starts:
//   PARAMFIT_FAIL_ALLOCATION=n        allocation n alone fails;
//   PARAMFIT_FAIL_ALLOCATIONS_FROM=n  allocation n and every later one fails;
//   PARAMFIT_ALLOCATION_REPORT=path   at exit, "allocations <count> failed <count>\n" is written
//                                     to path: how many allocations main and the exit made, and
//                                     how many of them were failed.
// Linked into a test instead, it lets the test set the failures at any point (failing_malloc.h).
#include "failing_malloc.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace {

constexpr long kNever = -1;

bool armed = false;      // main has started
long allocations = 0;    // numbered since main started
long failed = 0;         // of which failed
long failOnly = kNever;  // allocation that fails alone
long failFrom = kNever;  // first of the allocations that all fail
const char* reportPath = nullptr;

// Counts one allocation; false when it is to fail. Before main nothing is counted or failed.
// The tool runs on one thread.
bool mayAllocate() {
  if (!armed) return true;
  const long n = allocations++;
  if (n == failOnly || (failFrom != kNever && n >= failFrom)) {
    ++failed;
    errno = ENOMEM;
    return false;
  }
  return true;
}

// A decimal setting; kNever when unset or not a number.
long setting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text < '0' || *text > '9') return kNever;
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return value;
}

void appendNumber(char*& at, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *at++ = digits[--count];
}

// Written with system calls alone, after every handler of exit: nothing here allocates.
__attribute__((destructor)) void writeReport() {
  if (!armed || reportPath == nullptr) return;
  char text[96];
  char* at = text;
  for (const char* word = "allocations "; *word != '\0'; ++word) *at++ = *word;
  appendNumber(at, allocations);
  for (const char* word = " failed "; *word != '\0'; ++word) *at++ = *word;
  appendNumber(at, failed);
  *at++ = '\n';
  const int fd = open(reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, text, static_cast<std::size_t>(at - text));
  close(fd);
}

using MainFunction = int (*)(int, char**, char**);
MainFunction realMain = nullptr;

int armedMain(int argc, char** argv, char** envp) {
  failOnly = setting("PARAMFIT_FAIL_ALLOCATION");
  failFrom = setting("PARAMFIT_FAIL_ALLOCATIONS_FROM");
  reportPath = std::getenv("PARAMFIT_ALLOCATION_REPORT");
  armed = true;
  return realMain(argc, argv, envp);
}

bool isPowerOfTwo(std::size_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace

extern "C" {

long paramfitFailAllocations(long n, bool onwards) {
  const long failedSoFar = failed;
  armed = true;
  allocations = 0;
  failed = 0;
  const long first = n < 0 ? kNever : n;
  failOnly = onwards ? kNever : first;
  failFrom = onwards ? first : kNever;
  return failedSoFar;
}

// The program's entry hands main to glibc through this function; main is wrapped so that
// counting starts with it.
using StartMain = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);
int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtldFini)(), void* stackEnd) {
  // dlsym may allocate; nothing is counted yet.
  const auto real = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
  if (real == nullptr) _exit(127);
  realMain = main;
  return real(armedMain, argc, argv, init, fini, rtldFini, stackEnd);
}

void* malloc(std::size_t size) noexcept {
  return mayAllocate() ? __libc_malloc(size) : nullptr;
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  return mayAllocate() ? __libc_calloc(count, size) : nullptr;
}

// A realloc to size 0 frees and is no allocation.
void* realloc(void* memory, std::size_t size) noexcept {
  if (memory != nullptr && size == 0) return __libc_realloc(memory, size);
  return mayAllocate() ? __libc_realloc(memory, size) : nullptr;
}

void* reallocarray(void* memory, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(memory, bytes);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return mayAllocate() ? __libc_memalign(alignment, size) : nullptr;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (!isPowerOfTwo(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return memalign(alignment, size);
}

int posix_memalign(void** memory, std::size_t alignment, std::size_t size) noexcept {
  if (!isPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  const int savedErrno = errno;
  void* block = memalign(alignment, size);
  if (block == nullptr) {
    errno = savedErrno;  // posix_memalign reports through its result alone
    return ENOMEM;
  }
  *memory = block;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  return mayAllocate() ? __libc_valloc(size) : nullptr;
}

void* pvalloc(std::size_t size) noexcept {
  return mayAllocate() ? __libc_pvalloc(size) : nullptr;
}

}  // extern "C"
