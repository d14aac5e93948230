// HardLinks::Once: the files with several names, by device and inode. A file counts
// in the folder where its first name is met, at once, so that folders fold as they
// finish. Where the sink tells folders apart (a breakdown below the root), the set
// also keeps that folder and the name first in walk order, whose key is built only
// when a second name of the same file is met; at the end, each file whose first name
// in walk order is elsewhere moves its credit there, through the sink. Otherwise it
// keeps the device and inode alone, in a flat table: 16 bytes a file, and some room.
#ifndef DIRTALLY_SCAN_LINK_SET_H_
#define DIRTALLY_SCAN_LINK_SET_H_

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scan/folder_record.h"
#include "scan/folder_sink.h"
#include "scan/folder_totals.h"

namespace dirtally::scan::detail {

class LinkSet {
 public:
  // `levels_kept`: the deepest level whose folders are told apart.
  explicit LinkSet(std::uint32_t levels_kept) noexcept : levels_kept_(levels_kept) {}
  LinkSet(const LinkSet&) = delete;
  LinkSet& operator=(const LinkSet&) = delete;
  ~LinkSet() { settle(nullptr); }

  // The name `index` of `folder`, a file with several links: true when it is the
  // first name met, which the caller then counts in `folder`.
  bool first_met(const struct stat& st, FolderRecord* folder, std::uint64_t index) {
    const Id id{st.st_dev, st.st_ino};
    const std::size_t hash = Hash{}(id);
    Shard& shard = shards_[hash % kShards];
    std::lock_guard lock(shard.mu);
    if (levels_kept_ == 0) return shard.seen.insert(id, hash / kShards);
    auto [it, inserted] = shard.files.try_emplace(id);
    Link& link = it->second;
    if (inserted) {
      folder->retain();
      folder->retain();
      link = Link{folder, folder, index, static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::uint64_t>(st.st_blocks), S_ISREG(st.st_mode)};
      return true;
    }
    // Only where the two names show apart does the first of them matter.
    if (shown_in(folder) != shown_in(link.first) &&
        folder->key(index, EntryEvent::Status) < link.first->key(link.first_index, EntryEvent::Status)) {
      folder->retain();
      FolderRecord::release(link.first);
      link.first = folder;
      link.first_index = index;
    }
    return false;
  }

  // Once every folder is done: each credit that belongs elsewhere goes to `sink` (if
  // any), and the folders are let go.
  void settle(FolderSink* sink) {
    for (Shard& shard : shards_) {
      for (auto& [id, link] : shard.files) {
        if (sink != nullptr && link.first != link.counted) {
          FolderTotals moved;
          moved.apparent = link.regular ? link.size : 0;
          moved.disk = static_cast<TotalSize>(link.blocks) * 512;
          moved.files = link.regular ? 1 : 0;
          moved.entries = 1;
          sink->credit_moved(*link.counted, *link.first, moved);
        }
        FolderRecord::release(link.counted);
        FolderRecord::release(link.first);
      }
      shard.files.clear();
    }
  }

 private:
  using Id = std::pair<dev_t, ino_t>;

  const FolderRecord* shown_in(const FolderRecord* folder) const noexcept {
    while (folder->depth() > levels_kept_) folder = folder->parent();
    return folder;
  }

  // Open addressing, linear probing, grown at three quarters full.
  class FlatIdSet {
   public:
    bool insert(const Id& id, std::size_t hash) {
      if ((size_ + 1) * 4 > slots_.size() * 3) grow();
      if (!place(id, hash)) return false;
      ++size_;
      return true;
    }

   private:
    static constexpr Id kEmpty{static_cast<dev_t>(-1), static_cast<ino_t>(-1)};
    bool place(const Id& id, std::size_t hash) {
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        if (slots_[at] == id) return false;
        if (slots_[at] == kEmpty) {
          slots_[at] = id;
          return true;
        }
      }
    }
    void grow() {
      std::vector<Id> old = std::exchange(slots_, std::vector<Id>(std::max<std::size_t>(64, slots_.size() * 2), kEmpty));
      for (const Id& id : old) {
        if (id != kEmpty) place(id, Hash{}(id) / kShards);
      }
    }
    std::vector<Id> slots_;
    std::size_t size_ = 0;
  };

  struct Hash {
    std::size_t operator()(const Id& id) const noexcept {
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.second) * 0x9E3779B97F4A7C15ull ^
                                        static_cast<std::uint64_t>(id.first));
    }
  };
  struct Link {
    FolderRecord* counted = nullptr;  // holds a reference: where the file was counted
    FolderRecord* first = nullptr;    // holds a reference: where its first name in walk order is
    std::uint64_t first_index = 0;
    std::uint64_t size = 0;
    std::uint64_t blocks = 0;
    bool regular = false;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<Id, Link, Hash> files;  // [mu] folders told apart
    FlatIdSet seen;                             // [mu] no folders told apart
  };
  static constexpr std::size_t kShards = 64;
  const std::uint32_t levels_kept_;
  std::array<Shard, kShards> shards_;
};

}  // namespace dirtally::scan::detail

#endif  // DIRTALLY_SCAN_LINK_SET_H_
