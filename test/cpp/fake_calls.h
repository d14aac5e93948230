// A seam over the real system calls that counts open streams and injects the
// failures no fixture can produce.
#ifndef DIRTALLY_TEST_CPP_FAKE_CALLS_H_
#define DIRTALLY_TEST_CPP_FAKE_CALLS_H_

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace dirtally::testing {

struct FakeState {
  std::size_t open_streams = 0;
  std::size_t max_open_streams = 0;
  std::map<DIR*, std::string> stream_paths;
  // Every record read reports no type, so the type rule must lstat.
  bool hide_types = false;
  // Path -> errno for each call that must fail on that path.
  std::map<std::string, int> open_dir_fails;
  std::map<std::string, int> read_dir_fails;  // keyed by the stream's directory
  // Directory -> {reads that succeed first, errno}: a reading that fails partway.
  std::map<std::string, std::pair<std::size_t, int>> read_dir_fails_after;
  std::map<std::string, std::size_t> reads_done;
  std::map<std::string, int> lstat_fails;
  // Runs before each lstat, e.g. to remove the file under the walk's feet.
  std::function<void(const char*)> before_lstat;
};

struct FakeCalls {
  FakeState* state = nullptr;

  DIR* open_dir(const char* path) const {
    if (auto it = state->open_dir_fails.find(path); it != state->open_dir_fails.end()) {
      errno = it->second;
      return nullptr;
    }
    DIR* stream = ::opendir(path);
    if (stream != nullptr) {
      state->stream_paths[stream] = path;
      if (++state->open_streams > state->max_open_streams) state->max_open_streams = state->open_streams;
    }
    return stream;
  }
  dirent* read_dir(DIR* stream) const {
    const std::string& dir = state->stream_paths[stream];
    if (auto it = state->read_dir_fails.find(dir); it != state->read_dir_fails.end()) {
      errno = it->second;
      return nullptr;
    }
    if (auto it = state->read_dir_fails_after.find(dir);
        it != state->read_dir_fails_after.end() && state->reads_done[dir]++ == it->second.first) {
      errno = it->second.second;
      return nullptr;
    }
    dirent* record = ::readdir(stream);
    if (record != nullptr && state->hide_types) record->d_type = DT_UNKNOWN;
    return record;
  }
  int close_dir(DIR* stream) const {
    state->stream_paths.erase(stream);
    --state->open_streams;
    return ::closedir(stream);
  }
  int lstat(const char* path, struct stat* st) const {
    if (state->before_lstat) state->before_lstat(path);
    if (auto it = state->lstat_fails.find(path); it != state->lstat_fails.end()) {
      errno = it->second;
      return -1;
    }
    return ::lstat(path, st);
  }
  int stat(const char* path, struct stat* st) const { return ::stat(path, st); }
};

}  // namespace dirtally::testing

#endif  // DIRTALLY_TEST_CPP_FAKE_CALLS_H_
