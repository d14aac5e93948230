// The directories one participant holds open: at most two, whatever the tree's
// depth or width (the one it works in and one it opened it from), each with a
// reference to its node. A directory it does not hold is reached from the nearest
// ancestor it holds, or the root, by openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS in pieces shorter than PATH_MAX, or component by component
// with O_NOFOLLOW where the kernel refuses openat2 (ENOSYS on old kernels, EPERM
// from a seccomp filter, E2BIG): then for the rest of the scan.
#ifndef DIRTALLY_SCAN_HELD_DIRS_H_
#define DIRTALLY_SCAN_HELD_DIRS_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/scan_calls.h"
#include "scan/scan_tree.h"

namespace dirtally::scan::detail {

inline constexpr std::size_t kHeldDirs = 2;

template <ScanCalls Calls>
class HeldDirs {
 public:
  // `root_fd` is the scan's, read at each use; `openat2_usable` is shared by the scan.
  HeldDirs(Calls calls, const int* root_fd, std::atomic<bool>* openat2_usable) noexcept
      : calls_(calls), root_fd_(root_fd), openat2_usable_(openat2_usable) {}
  HeldDirs(const HeldDirs&) = delete;
  HeldDirs& operator=(const HeldDirs&) = delete;
  ~HeldDirs() { drop_all(); }

  // `dir` open, held or opened now (and then held); -1 with errno set if it could
  // not be opened. Valid until the next call.
  int fd_of(DirNode* dir);
  void drop_all() noexcept;

 private:
  struct Held {
    DirNode* node = nullptr;  // holds a reference
    int fd = -1;
    std::uint64_t used = 0;
  };

  int open_below(Held* base, int base_fd, DirNode* base_node, DirNode* dir);
  void hold(DirNode* dir, int fd);
  void drop(Held& held) noexcept;

  [[no_unique_address]] Calls calls_;
  const int* root_fd_;
  std::atomic<bool>* openat2_usable_;
  std::array<Held, kHeldDirs> held_;
  std::uint64_t clock_ = 0;
};

template <ScanCalls Calls>
int HeldDirs<Calls>::fd_of(DirNode* dir) {
  if (dir->parent == nullptr) return *root_fd_;
  for (Held& held : held_) {
    if (held.node == dir) {
      held.used = ++clock_;
      return held.fd;
    }
  }
  // The nearest ancestor held, else the root.
  for (DirNode* up = dir->parent; up != nullptr; up = up->parent) {
    if (up->parent == nullptr) return open_below(nullptr, *root_fd_, up, dir);
    for (Held& held : held_) {
      if (held.node == up) return open_below(&held, held.fd, up, dir);
    }
  }
  return -1;  // not reached: every chain ends at the root
}

// Opens `dir` below `base_node` (open as `base_fd`, held in `base` unless it is the
// root), keeping at most two of this participant's descriptors open at any moment.
template <ScanCalls Calls>
int HeldDirs<Calls>::open_below(Held* base, int base_fd, DirNode* base_node, DirNode* dir) {
  if (base != nullptr) base->used = ++clock_;
  // Room for the new descriptor: the least recently used one that is not the base.
  Held* room = nullptr;
  for (Held& held : held_) {
    if (&held == base) continue;
    if (room == nullptr || held.node == nullptr || (room->node != nullptr && held.used < room->used)) {
      room = &held;
    }
  }
  drop(*room);
  if (dir->parent == base_node) {
    const int fd = calls_.open_at(base_fd, dir->name.c_str());
    if (fd >= 0) hold(dir, fd);
    return fd;
  }
  std::vector<const std::string*> names;
  for (DirNode* node = dir; node != base_node; node = node->parent) names.push_back(&node->name);
  std::reverse(names.begin(), names.end());

  // Whole pieces of the path through openat2, each shorter than PATH_MAX; or one
  // component at a time where the kernel has no openat2 or a filter refuses it.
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
      // Deeper than one piece: the base is no longer needed, and keeping it would
      // make three descriptors for a moment.
      if (next < names.size() && base != nullptr) {
        drop(*base);
        base = nullptr;
      }
      cur = fd;
      cur_owned = true;
    }
    if (fell_back) continue;
    hold(dir, fd);
    return fd;
  }
}

template <ScanCalls Calls>
void HeldDirs<Calls>::hold(DirNode* dir, int fd) {
  for (Held& held : held_) {
    if (held.node == nullptr) {
      retain(dir);
      held = Held{dir, fd, ++clock_};
      return;
    }
  }
}

template <ScanCalls Calls>
void HeldDirs<Calls>::drop(Held& held) noexcept {
  if (held.node == nullptr) return;
  calls_.close(held.fd);
  release(held.node);
  held = Held{};
}

template <ScanCalls Calls>
void HeldDirs<Calls>::drop_all() noexcept {
  for (Held& held : held_) drop(held);
}

}  // namespace dirtally::scan::detail

#endif  // DIRTALLY_SCAN_HELD_DIRS_H_
