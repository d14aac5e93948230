// Linked into the x64 prebuilt objects only, which load on glibc 2.14 and later.
// The libstdc++ linked statically into them calls two functions whose symbols are
// newer than that: clock_gettime (in libc since 2.17, in librt before) and
// aligned_alloc (2.16). The link wraps both (-Wl,--wrap=NAME), so that those calls
// reach these, which need nothing newer.
#include <malloc.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>

extern "C" {

// The system call itself, without the vDSO: the engine reads the clock only to pace
// its progress reports.
int __wrap_clock_gettime(clockid_t clock, struct timespec* time) {
  return static_cast<int>(::syscall(SYS_clock_gettime, clock, time));
}

// In glibc aligned_alloc is memalign under a newer name; free() takes either's memory.
void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) { return ::memalign(alignment, size); }

}  // extern "C"
