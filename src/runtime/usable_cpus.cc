#include "runtime/usable_cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

namespace dirtally::runtime {
namespace {

// cgroup files are a line or a few; more than this is no file we know.
constexpr std::size_t kMaxFileSize = 64 * 1024;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) (void)::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string text;
  char buffer[512];
  while (text.size() < kMaxFileSize) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A decimal integer, surrounding blanks and the line's end allowed.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A quota of `quota` microseconds per `period` as whole CPUs, rounded up; nullopt
// for no limit (v1 writes -1) or numbers that make none.
std::optional<unsigned> cpus_of_quota(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const std::int64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::int64_t>(cpus, 1 << 20));
}

// cgroup v2: "QUOTA PERIOD", QUOTA "max" when unlimited.
std::optional<unsigned> v2_limit(const std::string& dir) {
  const std::optional<std::string> text = read_file(dir + "/cpu.max");
  if (!text) return std::nullopt;
  const std::string_view line(*text);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return cpus_of_quota(parse_integer(line.substr(0, space)), parse_integer(line.substr(space + 1)));
}

std::optional<unsigned> v1_limit(const std::string& dir) {
  const std::optional<std::string> quota = read_file(dir + "/cpu.cfs_quota_us");
  if (!quota) return std::nullopt;
  const std::optional<std::string> period = read_file(dir + "/cpu.cfs_period_us");
  if (!period) return std::nullopt;
  return cpus_of_quota(parse_integer(*quota), parse_integer(*period));
}

void keep_tighter(std::optional<unsigned>& limit, std::optional<unsigned> other) {
  if (other && (!limit || *other < *limit)) limit = other;
}

// The tightest limit of the cgroup at `path` (as /proc/self/cgroup names it) and of
// each of its ancestors, in the hierarchy mounted at `mount`. Inside a container
// without its own cgroup namespace, the path names the container's cgroup from the
// host's root while the mount shows that cgroup as its root: the deeper folders are
// then missing, and the mount's own files, read last, are the container's limit.
template <typename ReadLimit>
std::optional<unsigned> tightest_on_path(const std::string& mount, std::string path, ReadLimit read_limit) {
  std::optional<unsigned> limit;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    keep_tighter(limit, read_limit(mount + path));
    if (path.empty()) return limit;
    const std::size_t parent_end = path.rfind('/');
    path.resize(parent_end == std::string::npos ? 0 : parent_end);
  }
}

bool lists_cpu_controller(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<unsigned> read_cgroup_limit(const std::string& root) {
  const std::optional<std::string> memberships = read_file(root + "/proc/self/cgroup");
  if (!memberships) return std::nullopt;
  const std::string cgroup_root = root + "/sys/fs/cgroup";
  std::optional<unsigned> limit;
  // One line per hierarchy: "ID:CONTROLLERS:PATH"; cgroup v2's is "0::PATH".
  std::string_view rest(*memberships);
  while (!rest.empty()) {
    const std::size_t line_end = rest.find('\n');
    const std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end == std::string_view::npos ? rest.size() : line_end + 1);
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (id == "0" && controllers.empty()) {
      keep_tighter(limit, tightest_on_path(cgroup_root, path, v2_limit));
    } else if (lists_cpu_controller(controllers)) {
      // Mounted as cpu/ (often a link to cpu,cpuacct/), or under its full list.
      std::string mount = cgroup_root + "/cpu";
      if (!is_directory(mount)) mount = cgroup_root + "/" + std::string(controllers);
      keep_tighter(limit, tightest_on_path(mount, path, v1_limit));
    }
  }
  return limit;
}

// The kernel refuses a mask smaller than its own count of possible CPUs (EINVAL),
// so the mask grows until it fits, up to a bound no machine comes near.
constexpr int kMaxAffinityCpus = 1 << 16;

struct CpuSetFree {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

}  // namespace

std::optional<unsigned> affinity_cpu_count() noexcept {
  for (int cpus = CPU_SETSIZE; cpus <= kMaxAffinityCpus; cpus *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<unsigned> cgroup_cpu_limit(const std::string& root) noexcept {
  try {
    return read_cgroup_limit(root);
  } catch (...) {
    // Out of memory for a path: no limit known, which only sizes the pool larger.
    return std::nullopt;
  }
}

unsigned usable_cpus(const std::string& root) noexcept {
  // hardware_concurrency() counts online CPUs, and is 0 when that cannot be known.
  unsigned cpus = affinity_cpu_count().value_or(std::thread::hardware_concurrency());
  if (const std::optional<unsigned> limit = cgroup_cpu_limit(root)) cpus = std::min(cpus, *limit);
  return std::max(cpus, 1u);
}

}  // namespace dirtally::runtime
