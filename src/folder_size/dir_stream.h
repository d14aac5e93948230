// A directory stream with one owner: closed in its destructor, never twice.
#ifndef DIRTALLY_FOLDER_SIZE_DIR_STREAM_H_
#define DIRTALLY_FOLDER_SIZE_DIR_STREAM_H_

#include <dirent.h>

#include <utility>

#include "folder_size/posix_calls.h"

namespace dirtally {

template <WalkCalls Calls>
class DirStream {
 public:
  DirStream() = default;
  DirStream(DIR* stream, Calls calls) noexcept : stream_(stream), calls_(calls) {}
  DirStream(DirStream&& other) noexcept
      : stream_(std::exchange(other.stream_, nullptr)), calls_(other.calls_) {}
  DirStream& operator=(DirStream&& other) noexcept {
    if (this != &other) {
      close();
      stream_ = std::exchange(other.stream_, nullptr);
      calls_ = other.calls_;
    }
    return *this;
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() { close(); }

  bool is_open() const noexcept { return stream_ != nullptr; }
  DIR* get() const noexcept { return stream_; }

  // A failing closedir is not a walk error: the stream is gone either way.
  void close() noexcept {
    if (stream_ != nullptr) (void)calls_.close_dir(std::exchange(stream_, nullptr));
  }

 private:
  DIR* stream_ = nullptr;
  [[no_unique_address]] Calls calls_{};
};

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_DIR_STREAM_H_
