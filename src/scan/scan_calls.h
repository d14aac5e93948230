// The scan's system calls, behind a seam so that tests can inject what no fixture
// produces (a failing getdents64, an EIO from fstatat, a kernel without openat2, a
// low descriptor limit).
// The production seam is an empty struct of inline calls: it costs nothing.
#ifndef DIRTALLY_SCAN_SCAN_CALLS_H_
#define DIRTALLY_SCAN_SCAN_CALLS_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <concepts>
#include <cstddef>
#include <cstdint>

// glibc 2.31, which the shipped objects are built with, names neither the call nor
// its argument; the numbers are the kernel's, the same on every architecture.
#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace dirtally::scan {

// How a directory below an open one is opened: never through a symbolic link in its
// last component, whose swap for a link then fails with ELOOP or ENOTDIR.
inline constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// struct open_how and the RESOLVE_ bits of <linux/openat2.h>, which older kernel
// headers lack.
struct OpenHow {
  std::uint64_t flags;
  std::uint64_t mode;
  std::uint64_t resolve;
};
inline constexpr std::uint64_t kResolveNoSymlinks = 0x04;
inline constexpr std::uint64_t kResolveBeneath = 0x08;

// What a seam provides: the calls, with the results of their kernel namesakes and
// errno set as they set it.
template <typename C>
concept ScanCalls = std::semiregular<C> &&
                    requires(const C& calls, const char* path, int fd, struct stat* st, void* buffer,
                             std::size_t size) {
                      { calls.stat(path, st) } -> std::same_as<int>;
                      { calls.lstat(path, st) } -> std::same_as<int>;
                      { calls.open_root(path) } -> std::same_as<int>;
                      { calls.fstat(fd, st) } -> std::same_as<int>;
                      { calls.open_at(fd, path) } -> std::same_as<int>;
                      { calls.open_beneath(fd, path) } -> std::same_as<int>;
                      { calls.stat_at(fd, path, st) } -> std::same_as<int>;
                      { calls.read_names(fd, buffer, size) } -> std::same_as<long>;
                      { calls.close(fd) } -> std::same_as<int>;
                      { calls.descriptor_limit() } -> std::same_as<std::size_t>;
                    };

struct PosixScanCalls {
  int stat(const char* path, struct stat* st) const noexcept { return ::stat(path, st); }
  int lstat(const char* path, struct stat* st) const noexcept { return ::lstat(path, st); }
  // The root itself is followed when it is a link.
  int open_root(const char* path) const noexcept {
    return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  int fstat(int fd, struct stat* st) const noexcept { return ::fstat(fd, st); }
  int open_at(int dir_fd, const char* name) const noexcept {
    return ::openat(dir_fd, name, kDirOpenFlags);
  }
  // `path` (shorter than PATH_MAX) below `dir_fd`, with no symbolic link anywhere on
  // it and no way out of `dir_fd`.
  int open_beneath(int dir_fd, const char* path) const noexcept {
    OpenHow how{static_cast<std::uint64_t>(kDirOpenFlags), 0, kResolveBeneath | kResolveNoSymlinks};
    return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
  }
  int stat_at(int dir_fd, const char* name, struct stat* st) const noexcept {
    return ::fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW);
  }
  // glibc before 2.30 has no wrapper.
  long read_names(int fd, void* buffer, std::size_t size) const noexcept {
    return ::syscall(SYS_getdents64, fd, buffer, size);
  }
  int close(int fd) const noexcept { return ::close(fd); }
  // The most descriptors the process may have open (its soft limit).
  std::size_t descriptor_limit() const noexcept {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
  }
};

static_assert(ScanCalls<PosixScanCalls>);

}  // namespace dirtally::scan

#endif  // DIRTALLY_SCAN_SCAN_CALLS_H_
