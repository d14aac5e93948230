// The walk's system calls, behind a seam so that tests can inject what no fixture
// produces (a failing readdir, a failing lstat in the type rule) and count streams.
// The production seam is an empty struct of inline calls: it costs nothing.
#ifndef DIRTALLY_FOLDER_SIZE_POSIX_CALLS_H_
#define DIRTALLY_FOLDER_SIZE_POSIX_CALLS_H_

#include <dirent.h>
#include <sys/stat.h>

#include <concepts>

namespace dirtally {

// What a seam provides: the five calls, with the results of their POSIX namesakes
// and errno set as they set it. Copied into the walk and into each stream it opens,
// and made from nothing where no seam is given: a small value type.
template <typename C>
concept WalkCalls = std::semiregular<C> &&
                    requires(const C& calls, const char* path, DIR* stream, struct stat* st) {
                      { calls.open_dir(path) } -> std::same_as<DIR*>;
                      { calls.read_dir(stream) } -> std::convertible_to<const dirent*>;
                      { calls.close_dir(stream) } -> std::same_as<int>;
                      { calls.lstat(path, st) } -> std::same_as<int>;
                      { calls.stat(path, st) } -> std::same_as<int>;
                    };

struct PosixCalls {
  DIR* open_dir(const char* path) const noexcept { return ::opendir(path); }
  // The caller clears errno first: a null result with errno still 0 is the end.
  // readdir, not readdir_r: glibc deprecates readdir_r, and readdir is safe wherever
  // a stream is read by one thread only, as each of the walk's streams is.
  dirent* read_dir(DIR* stream) const noexcept { return ::readdir(stream); }
  int close_dir(DIR* stream) const noexcept { return ::closedir(stream); }
  int lstat(const char* path, struct stat* st) const noexcept { return ::lstat(path, st); }
  int stat(const char* path, struct stat* st) const noexcept { return ::stat(path, st); }
};

static_assert(WalkCalls<PosixCalls>);

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_POSIX_CALLS_H_
