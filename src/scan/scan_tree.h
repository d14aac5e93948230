// The scan's shared records: the directories still pending (DirNode) and the
// breakdown nodes their counts go to (Account).
#ifndef DIRTALLY_SCAN_SCAN_TREE_H_
#define DIRTALLY_SCAN_SCAN_TREE_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "folder_size/total_size.h"
#include "scan/order_key.h"

namespace dirtally::scan::detail {

// One breakdown node's own counts: what its directory and the directories below it
// that have no node of their own hold. Added to from any thread without a lock;
// the 128-bit total is kept as two words, the carry of the low one added to the
// high one, so the sum is exact once every addition is done.
struct Account {
  Account* parent = nullptr;
  std::uint64_t index = 0;  // the directory's entry index in its parent
  std::string path;
  std::atomic<std::uint64_t> low{0};
  std::atomic<std::uint64_t> high{0};
  std::atomic<std::uint64_t> files{0};

  void add(TotalSize bytes, std::uint64_t file_count) noexcept {
    const auto lo = static_cast<std::uint64_t>(bytes);
    auto hi = static_cast<std::uint64_t>(bytes >> 64);
    if (lo != 0 && low.fetch_add(lo, std::memory_order_relaxed) + lo < lo) ++hi;
    if (hi != 0) high.fetch_add(hi, std::memory_order_relaxed);
    if (file_count != 0) files.fetch_add(file_count, std::memory_order_relaxed);
  }
  TotalSize total() const noexcept {
    return (static_cast<TotalSize>(high.load(std::memory_order_relaxed)) << 64) |
           low.load(std::memory_order_relaxed);
  }
};

// A directory that is listed or still to be listed. Lives while work on it is
// pending or a directory below it lives (each holds a reference), so finished
// subtrees are freed as they finish and what stays is the chain above pending work.
struct DirNode {
  DirNode* parent = nullptr;  // holds a reference; null for the root
  std::atomic<std::uint32_t> refs{1};
  std::uint32_t depth = 0;    // the root's is 0
  std::uint64_t index = 0;    // entry index in the parent's listing
  Account* account = nullptr; // where this directory's entries are counted
  std::string name;           // the last component; for the root, its path as given
  // The full path as spelled, kept only while exclusion patterns need it: until
  // its own names are all counted (own_work, the listing and each block handed out).
  std::string path;
  std::atomic<std::uint32_t> own_work{1};

  // The key of an event of this directory's entry `entry_index`.
  OrderKey key(std::uint64_t entry_index, EntryEvent event) const {
    OrderKey key(depth + 2);
    std::size_t at = depth + 1;
    key[at] = event_step(entry_index, event);
    for (const DirNode* node = this; node != nullptr; node = node->parent) {
      key[--at] = event_step(node->index, EntryEvent::Inside);
    }
    return key;
  }

  // The path as the walk spells it: the root as given, then "/name" per level
  // (one separator after a root that ends in '/').
  std::string full_path() const {
    std::vector<const DirNode*> chain;
    for (const DirNode* node = this; node != nullptr; node = node->parent) chain.push_back(node);
    std::string out = chain.back()->name;
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) append_component(out, (*it)->name);
    return out;
  }

  static void append_component(std::string& dir, std::string_view name) {
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    dir.append(name);
  }
};

inline void retain(DirNode* node) noexcept { node->refs.fetch_add(1, std::memory_order_relaxed); }

// Drops one reference, freeing the node and, in turn, the parents that had no
// other holder (a loop, not recursion: chains may be thousands deep).
inline void release(DirNode* node) noexcept {
  while (node != nullptr && node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    DirNode* parent = node->parent;
    delete node;
    node = parent;
  }
}

}  // namespace dirtally::scan::detail

#endif  // DIRTALLY_SCAN_SCAN_TREE_H_
