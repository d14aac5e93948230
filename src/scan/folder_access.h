// A participant's way to a folder's descriptor. A folder keeps its own open while
// work below it wants it (within the scan's budget), and every participant shares it:
// a rename above pending work changes nothing for work that opens relative to it.
// Past the budget, or after the hold is let go, the folder is reopened below its
// nearest ancestor that is still open (the root always is), by openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS in pieces shorter than PATH_MAX, or one
// component at a time with O_NOFOLLOW where the kernel refuses openat2 (ENOSYS on
// old kernels, EPERM from a seccomp filter, E2BIG), then for the rest of the scan;
// the folder reached must be the one listed (device and inode), or it is taken as
// gone. A participant keeps the last folder it reopened until it reopens another.
#ifndef DIRTALLY_SCAN_FOLDER_ACCESS_H_
#define DIRTALLY_SCAN_FOLDER_ACCESS_H_

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "scan/folder_record.h"
#include "scan/scan_calls.h"

namespace dirtally::scan::detail {

template <ScanCalls Calls>
class FolderAccess {
 public:
  FolderAccess(Calls calls, std::atomic<bool>* openat2_usable) noexcept
      : calls_(calls), openat2_usable_(openat2_usable) {}
  FolderAccess(const FolderAccess&) = delete;
  FolderAccess& operator=(const FolderAccess&) = delete;
  ~FolderAccess() { drop_kept(); }

  // A descriptor of `folder` for one use, which end() ends; -1 with errno set when
  // it cannot be had (ENOENT: the folder is gone, or another is in its place).
  int begin(FolderRecord* folder);
  void end() noexcept {
    if (shared_ != nullptr) end_use(std::exchange(shared_, nullptr));
  }
  // The reopened folder kept, let go: before sleeping, or when descriptors run out.
  void drop_kept() noexcept {
    if (kept_ == nullptr) return;
    calls_.close(kept_fd_);
    FolderRecord::release(std::exchange(kept_, nullptr));
    kept_fd_ = -1;
  }

 private:
  void end_use(FolderRecord* folder) noexcept {
    if (const int fd = folder->end_use(); fd >= 0) calls_.close(fd);
  }
  int open_below(int base_fd, const FolderRecord* base, const FolderRecord* folder);

  [[no_unique_address]] Calls calls_;
  std::atomic<bool>* openat2_usable_;
  FolderRecord* shared_ = nullptr;  // whose own descriptor the use in progress reads
  FolderRecord* kept_ = nullptr;    // holds a reference: the folder last reopened
  int kept_fd_ = -1;
};

template <ScanCalls Calls>
int FolderAccess<Calls>::begin(FolderRecord* folder) {
  if (const int fd = folder->try_use(); fd >= 0) {
    shared_ = folder;
    return fd;
  }
  if (folder == kept_) return kept_fd_;
  // The nearest ancestor open: kept here, or its own.
  int base_fd = -1;
  FolderRecord* base = folder->parent();
  FolderRecord* base_shared = nullptr;
  for (; base != nullptr; base = base->parent()) {
    if (base == kept_) {
      base_fd = kept_fd_;
      break;
    }
    if ((base_fd = base->try_use()) >= 0) {
      base_shared = base;
      break;
    }
  }
  if (base == nullptr) {
    errno = ENOENT;  // not reached while the root is held: every chain ends there
    return -1;
  }
  const int fd = open_below(base_fd, base, folder);
  const int os_error = errno;
  if (base_shared != nullptr) end_use(base_shared);
  if (fd < 0) {
    errno = os_error;
    return -1;
  }
  struct stat st;
  if (calls_.fstat(fd, &st) != 0 || st.st_dev != folder->dev() || st.st_ino != folder->ino()) {
    calls_.close(fd);
    errno = ENOENT;
    return -1;
  }
  drop_kept();
  folder->retain();
  kept_ = folder;
  kept_fd_ = fd;
  return fd;
}

// `folder` below `base` (open as `base_fd`): a new descriptor, or -1 with errno set.
template <ScanCalls Calls>
int FolderAccess<Calls>::open_below(int base_fd, const FolderRecord* base, const FolderRecord* folder) {
  std::vector<const std::string*> names;
  for (const FolderRecord* node = folder; node != base; node = node->parent()) names.push_back(&node->name());
  std::reverse(names.begin(), names.end());
  if (names.size() == 1) return calls_.open_at(base_fd, names[0]->c_str());
  for (;;) {
    const bool beneath = openat2_usable_->load(std::memory_order_relaxed);
    int cur = base_fd;
    bool cur_owned = false;
    std::string piece;
    std::size_t next = 0;
    int fd = -1;
    bool fell_back = false;
    while (next < names.size()) {
      piece.clear();
      if (beneath) {
        while (next < names.size() && piece.size() + names[next]->size() + 1 < PATH_MAX) {
          if (!piece.empty()) piece.push_back('/');
          piece.append(*names[next++]);
        }
      } else {
        piece = *names[next++];
      }
      fd = beneath ? calls_.open_beneath(cur, piece.c_str()) : calls_.open_at(cur, piece.c_str());
      const int os_error = errno;
      if (fd < 0 && beneath && !cur_owned && (os_error == ENOSYS || os_error == EPERM || os_error == E2BIG)) {
        openat2_usable_->store(false, std::memory_order_relaxed);
        fell_back = true;
        break;
      }
      if (cur_owned) calls_.close(cur);
      if (fd < 0) {
        errno = os_error;
        return -1;
      }
      cur = fd;
      cur_owned = true;
    }
    if (!fell_back) return fd;
  }
}

}  // namespace dirtally::scan::detail

#endif  // DIRTALLY_SCAN_FOLDER_ACCESS_H_
