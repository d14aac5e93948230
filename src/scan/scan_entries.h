// The scan's entries: the status of each name of a block, read relative to its
// folder, and what it counts as: a folder to open, a file with several names, an
// entry counted where it is.
// Part of ScanEngine (scan_engine.h), which includes it after the class.
#ifndef DIRTALLY_SCAN_SCAN_ENTRIES_H_
#define DIRTALLY_SCAN_SCAN_ENTRIES_H_

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace dirtally::scan::detail {

template <ScanCalls Calls>
void ScanEngine<Calls>::stat_handed_block(Participant& self, Task& task) {
  FolderRecord* folder = task.folder;
  if (!abandoned() && !errors_.after_known_error([&] { return folder->key(task.first_index, EntryEvent::Status); })) {
    const int fd = begin_use(self, folder);
    if (fd >= 0) {
      stat_block(self, folder, fd, task.names.get(), task.names_len, task.first_index);
    } else if (const int os_error = errno; went_away(os_error) || os_error == ELOOP) {
      // Listed, then gone or swapped before this block was reached: its entries went
      // away as far as the walk can tell.
      block_listed(self, folder, task.first_index, task.names.get(), task.names_len);
    } else {
      // Any other failure leaves them unread, each named.
      std::uint64_t index = task.first_index;
      const std::string folder_path = folder->path();
      for_each_name(task.names.get(), task.names_len, [&](const char* name) {
        std::string path = folder_path;
        FolderRecord::append_component(path, name);
        errors_.record(folder->key(index++, EntryEvent::Status), std::move(path), os_error, FailedCall::Fstatat);
        return true;
      });
      block_listed(self, folder, task.first_index, task.names.get(), task.names_len);
    }
    self.access.end();
  }
  unwant(folder);
  work_done(folder);
  if (!abandoned() && hooks_.progressed) hooks_.progressed();
}

template <ScanCalls Calls>
void ScanEngine<Calls>::stat_block(Participant& self, FolderRecord* folder, int fd, const char* block,
                                   std::size_t len, std::uint64_t first_index) {
  const bool excluding = !exclude_.empty();
  const bool once = options_.hard_links == HardLinks::Once;
  const bool throwing = options_.errors == ErrorMode::Throw;
  const bool listing_wanted = sink_ && sink_->wants_listings(folder->depth());
  std::size_t folder_len = 0;
  if (excluding) {
    self.path = folder->path();
    if (self.path.empty() || self.path.back() != '/') self.path.push_back('/');
    folder_len = self.path.size();
  }
  FolderTotals counted;
  std::uint64_t index = first_index;
  std::string renamed;
  for_each_entry(block, len, [&](const char* name, std::uint64_t ino) {
    const std::uint64_t at = index++;
    renamed.clear();
    if (abandoned()) return false;
    if (throwing && errors_.any() &&
        errors_.after_known_error([&] { return folder->key(at, EntryEvent::Status); })) {
      return false;
    }
    if (excluding) {
      self.path.resize(folder_len);
      self.path.append(name);
      if (exclude_.matches(self.path)) return true;
    }
    struct stat st;
    if (calls_.stat_at(fd, name, &st) != 0 && !(errno == ENOENT && stat_renamed(fd, ino, block, len, renamed, st))) {
      // Removed, or a folder on its way replaced by a file, after it was listed.
      if (const int os_error = errno; !went_away(os_error)) {
        std::string path = excluding ? self.path : folder->path();
        if (!excluding) FolderRecord::append_component(path, name);
        errors_.record(folder->key(at, EntryEvent::Status), std::move(path), os_error, FailedCall::Fstatat);
      }
      return true;
    }
    if (!renamed.empty()) name = renamed.c_str();  // what follows goes by its name now
    if (options_.one_file_system && st.st_dev != root_dev_) return true;
    if (S_ISDIR(st.st_mode)) {
      auto* child = new FolderRecord(folder, next_id_.fetch_add(1, std::memory_order_relaxed), at, name, st.st_dev,
                                     st.st_ino);
      FolderTotals own;
      own.add_entry(st);
      child->add(own);
      add_progress(own);
      self.found.push_back(child);
      if (listing_wanted) self.found_indices.push_back(at);
      return true;
    }
    if (once && st.st_nlink > 1 && !links_.first_met(st, folder, at)) return true;
    counted.add_entry(st);
    return true;
  });
  folder->add(counted);
  add_progress(counted);
  if (listing_wanted) block_listed(self, folder, first_index, block, len);
  if (!self.found.empty()) {
    const auto count = static_cast<std::uint32_t>(self.found.size());
    folder->add_pending(count);
    folder->want(count);
    progress_.found.fetch_add(count, std::memory_order_relaxed);
    outstanding_.fetch_add(count, std::memory_order_relaxed);
    queues_.push_batch(*self.queue, self.found);
  }
}

template <ScanCalls Calls>
bool ScanEngine<Calls>::stat_renamed(int dir_fd, std::uint64_t ino, const char* block, std::size_t len,
                                     std::string& renamed, struct stat& st) {
  for (int lookup = 0; lookup < kRenameLookups; ++lookup) {
    if (!current_name(calls_, dir_fd, ino, tuning_.block_bytes, renamed)) break;
    bool listed_too = false;
    for_each_name(block, len, [&](const char* name) { return !(listed_too = renamed == name); });
    if (listed_too) break;
    if (calls_.stat_at(dir_fd, renamed.c_str(), &st) == 0) return true;
    if (errno != ENOENT) return false;
  }
  renamed.clear();
  errno = ENOENT;
  return false;
}

}  // namespace dirtally::scan::detail

#endif  // DIRTALLY_SCAN_SCAN_ENTRIES_H_
