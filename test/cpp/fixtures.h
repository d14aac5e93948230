// Small trees on disk, and a forked child to run code with root's file access
// powers dropped (tests run as root, which ignores permission bits).
#ifndef DIRTALLY_TEST_CPP_FIXTURES_H_
#define DIRTALLY_TEST_CPP_FIXTURES_H_

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace dirtally::testing {

// A temporary folder removed with everything below it, permissions restored first.
class TempTree {
 public:
  TempTree() {
    char pattern[] = "/tmp/dirtally-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    root_ = made;
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(root_.c_str(), 0755);
    fs::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  std::string dir(const std::string& rel, mode_t mode = 0755) const {
    const std::string p = path(rel);
    EXPECT_EQ(::mkdir(p.c_str(), mode), 0) << p << ": " << std::strerror(errno);
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string file(const std::string& rel, std::size_t size = 0) const {
    const std::string p = path(rel);
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << p << ": " << std::strerror(errno);
    if (size > 0) {
      std::string bytes(size, 'x');
      EXPECT_EQ(::write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    }
    ::close(fd);
    return p;
  }
  std::string symlink(const std::string& target, const std::string& rel) const {
    const std::string p = path(rel);
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p << ": " << std::strerror(errno);
    return p;
  }

 private:
  std::string root_;
};

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this process; false if it could not.
inline bool drop_file_access_powers() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    const unsigned bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  // Check that it took: root without these powers cannot open a mode-000 folder.
  char probe[] = "/tmp/dirtally-probe-XXXXXX";
  if (::mkdtemp(probe) == nullptr) return false;
  ::chmod(probe, 0);
  const int fd = ::open(probe, O_RDONLY | O_DIRECTORY);
  const bool denied = fd < 0 && errno == EACCES;
  if (fd >= 0) ::close(fd);
  ::rmdir(probe);
  return denied;
}

struct ChildRun {
  int exit_code = -1;
  std::string output;  // what the child wrote to its stdout
  std::string stderr_text;
};

// Runs `body` in a forked child, capturing what it writes to stdout and stderr;
// `body` returns the child's exit code.
inline ChildRun run_in_child(const std::function<int()>& body, bool drop_powers = false) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) std::abort();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (drop_powers && !drop_file_access_powers()) ::_exit(99);
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ChildRun run;
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  };
  drain(out_pipe[0], run.output);
  drain(err_pipe[0], run.stderr_text);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_NE(run.exit_code, 99) << "could not drop CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH";
  return run;
}

// The same without file access powers. Fails the test if they could not be
// dropped: these cases must never pass by being skipped.
inline ChildRun run_without_file_access_powers(const std::function<int()>& body) {
  return run_in_child(body, true);
}

}  // namespace dirtally::testing

#endif  // DIRTALLY_TEST_CPP_FIXTURES_H_
