// The scan's listing of a folder: opening it below its parent (waiting while the
// process is out of descriptors), reading its names a block at a time, handing out
// every block but the last.
// Part of ScanEngine (scan_engine.h), which includes it after the class.
#ifndef DIRTALLY_SCAN_SCAN_LISTING_H_
#define DIRTALLY_SCAN_SCAN_LISTING_H_

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <memory>
#include <thread>

namespace dirtally::scan::detail {

template <ScanCalls Calls>
void ScanEngine<Calls>::run(Participant& self, Task& task) {
  if (task.names == nullptr) {
    open_and_list(self, task.folder);
  } else {
    stat_handed_block(self, task);
  }
}

template <ScanCalls Calls>
void ScanEngine<Calls>::open_and_list(Participant& self, FolderRecord* folder) {
  FolderRecord* parent = folder->parent();
  if (parent == nullptr) {
    if (!abandoned()) list(self, folder, folder->try_use());
    if (const int fd = folder->end_use(); fd >= 0) calls_.close(fd);
  } else {
    int fd = -1;
    if (!abandoned() && !errors_.after_known_error([&] { return parent->key(folder->index(), EntryEvent::Open); })) {
      fd = open_child(self, folder);
      // Gone, or swapped for a link or a file, since its status was read: the tree
      // changed, and there is nothing more to count.
      if (const int os_error = errno; fd < 0 && !went_away(os_error) && os_error != ELOOP) {
        errors_.record(parent->key(folder->index(), EntryEvent::Open), folder->path(), os_error,
                       FailedCall::Openat);
      }
    }
    unwant(parent);
    if (fd >= 0) {
      folder->hold(fd);
      held_.fetch_add(1, std::memory_order_relaxed);
      list(self, folder, fd);
      // Past the budget, the work below reopens it when it needs it.
      if (held_.load(std::memory_order_relaxed) > budget_.load(std::memory_order_relaxed)) let_go_hold(folder);
    }
  }
  if (!abandoned()) folder_listed();
  unwant(folder);
  work_done(folder);
}

template <ScanCalls Calls>
int ScanEngine<Calls>::open_child(Participant& self, FolderRecord* folder) {
  for (int attempt = 0;; ++attempt) {
    const int parent_fd = self.access.begin(folder->parent());
    int fd = parent_fd >= 0 ? calls_.open_at(parent_fd, folder->name().c_str()) : -1;
    if (fd < 0 && parent_fd >= 0 && errno == ENOENT) fd = open_renamed(parent_fd, folder);
    const int os_error = errno;
    self.access.end();
    if (fd >= 0) return fd;
    if (!out_of_descriptors(os_error) || !wait_for_descriptors(self, attempt)) {
      errno = os_error;
      return -1;
    }
  }
}

template <ScanCalls Calls>
int ScanEngine<Calls>::open_renamed(int parent_fd, const FolderRecord* folder) {
  std::string renamed;
  for (int lookup = 0; lookup < kRenameLookups; ++lookup) {
    if (!current_name(calls_, parent_fd, folder->ino(), tuning_.block_bytes, renamed)) break;
    const int fd = calls_.open_at(parent_fd, renamed.c_str());
    if (fd < 0) {
      if (errno != ENOENT) return -1;
      continue;
    }
    struct stat st;
    if (calls_.fstat(fd, &st) == 0 && st.st_dev == folder->dev() && st.st_ino == folder->ino()) return fd;
    calls_.close(fd);
  }
  errno = ENOENT;
  return -1;
}

template <ScanCalls Calls>
int ScanEngine<Calls>::begin_use(Participant& self, FolderRecord* folder) {
  for (int attempt = 0;; ++attempt) {
    const int fd = self.access.begin(folder);
    if (fd >= 0) return fd;
    const int os_error = errno;
    if (!out_of_descriptors(os_error) || !wait_for_descriptors(self, attempt)) {
      errno = os_error;
      return -1;
    }
  }
}

// Out of descriptors: no folder holds one past its listing any more, this participant
// lets its own go, and waits for others to close theirs. False once it has waited long enough.
template <ScanCalls Calls>
bool ScanEngine<Calls>::wait_for_descriptors(Participant& self, int attempt) {
  if (attempt >= kDescriptorWaits || abandoned()) return false;
  budget_.store(0, std::memory_order_relaxed);
  self.access.drop_kept();
  std::this_thread::sleep_for(kDescriptorWait);
  return true;
}

template <ScanCalls Calls>
void ScanEngine<Calls>::list(Participant& self, FolderRecord* folder, int fd) {
  if (self.buffers[0] == nullptr) {
    self.buffers[0] = std::make_unique<char[]>(tuning_.block_bytes);
    self.buffers[1] = std::make_unique<char[]>(tuning_.block_bytes);
  }
  std::uint64_t names_read = 0;
  int pending = -1;  // which buffer holds the block read last, not yet handed out
  std::size_t pending_len = 0;
  std::uint64_t pending_first = 0;
  for (;;) {
    if (abandoned()) return;
    const int target = pending == 0 ? 1 : 0;
    const long got = calls_.read_names(fd, self.buffers[target].get(), tuning_.block_bytes);
    if (got < 0) {
      // Removed while it was read (ENOENT): it ends there, as a readdir ends. Any
      // other failure ends it too, and the names read so far still count.
      if (const int os_error = errno; os_error != ENOENT) {
        errors_.record(folder->key(names_read, EntryEvent::Status), folder->path(), os_error, FailedCall::Getdents);
      }
      break;
    }
    if (got == 0) break;
    const auto len = static_cast<std::size_t>(got);
    const std::uint64_t names = count_names(self.buffers[target].get(), len);
    if (names == 0) continue;
    if (pending >= 0) {
      // A block before the last: shared, since the owner is busy reading.
      auto copy = std::make_unique<char[]>(pending_len);
      std::memcpy(copy.get(), self.buffers[pending].get(), pending_len);
      folder->add_pending(1);
      folder->want(1);
      outstanding_.fetch_add(1, std::memory_order_relaxed);
      queues_.push(*self.queue, Task{folder, std::move(copy), pending_len, pending_first}, true);
    }
    pending = target;
    pending_len = len;
    pending_first = names_read;
    names_read += names;
  }
  if (pending >= 0) stat_block(self, folder, fd, self.buffers[pending].get(), pending_len, pending_first);
}

}  // namespace dirtally::scan::detail

#endif  // DIRTALLY_SCAN_SCAN_LISTING_H_
