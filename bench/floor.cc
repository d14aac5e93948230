// The floor: the least work that answers the question, single-threaded, so the
// benchmark can say how far a tool is from it. The system calls it makes are
// exactly: opendir/readdir/closedir of every directory, one lstat of the root and
// of every entry by its full path. It adds st_size of regular files, enters an
// entry when d_type says directory (or, for DT_UNKNOWN, when the lstat it already
// made says so), and never follows a symbolic link.
//
//   floor PATH      prints "<total bytes> <lstat calls> <walk nanoseconds>"
//
// The time covers the walk only (root lstat to last closedir), not process start.
//
// glibc would otherwise give back the heap top after nearly every closedir (its
// 32 KiB stream buffer sits there) and grow it again at the next opendir: one brk
// pair and fresh page faults per directory, which no walk needs. Raising the trim
// threshold keeps the calls to the ones listed above.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>

namespace {

std::string path;
std::uint64_t total = 0;
std::uint64_t lstats = 0;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "floor: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(1);
}

// `path` holds the directory's path; it is restored before returning.
void walk() {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) die("opendir");
  const std::size_t base = path.size();
  for (;;) {
    errno = 0;
    const dirent* e = readdir(dir);
    if (e == nullptr) {
      if (errno != 0) die("readdir");
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    path.resize(base);
    path.push_back('/');
    path.append(n);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) die("lstat");
    ++lstats;
    if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && S_ISDIR(st.st_mode))) walk();
  }
  path.resize(base);
  closedir(dir);
}

std::uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor PATH\n");
    return 2;
  }
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  path.reserve(4096);
  path = argv[1];
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::uint64_t t0 = now_ns();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) die("lstat");
  ++lstats;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    die("root");
  }
  walk();
  const std::uint64_t t1 = now_ns();
  std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(lstats), static_cast<unsigned long long>(t1 - t0));
  return 0;
}
