// The breakdown to a depth, as a sink: each folder down to `depth` levels below the
// root, kept as it is done, drained by the consumer in batches as they fill (so that
// a big breakdown reaches JavaScript while the scan runs, not all at its end).
#ifndef DIRTALLY_SCAN_BREAKDOWN_SINK_H_
#define DIRTALLY_SCAN_BREAKDOWN_SINK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "scan/folder_sink.h"
#include "scan/folder_totals.h"

namespace dirtally::scan {

struct BreakdownNode {
  enum class Kind : std::uint32_t {
    Done = 0,    // the folder and all below it: `totals` are its
    Listed = 1,  // a block of its listing read: `found` are the entry indices of the folders in it
  };
  Kind kind = Kind::Done;
  std::uint64_t id = 0;         // the folder's; the root's is 0
  std::uint64_t parent_id = 0;  // the root's own id for the root
  std::uint64_t index = 0;      // entry index in its parent's listing: siblings sort by it
  std::uint32_t depth = 0;
  std::string name;             // the last component; for the root, its path as given
  FolderTotals totals;
  std::uint64_t first = 0;  // Listed: the block's entries, `first` to `end` (not included)
  std::uint64_t end = 0;
  std::vector<std::uint64_t> found;
};

// A file's totals moved from one node's subtree to another's: taken from `from` and
// every node above it, added to `to` and every node above it.
struct BreakdownCredit {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  FolderTotals totals;
};

class BreakdownSink final : public FolderSink {
 public:
  // `batch_ready` is called on a worker thread each time `batch` more nodes wait to
  // be drained; it must not block. May be empty. With `listings`, each block read of
  // the folders above the deepest level kept is also given, as a Listed node, for a
  // consumer that prints in walk order while the scan runs.
  BreakdownSink(std::uint32_t depth, bool listings, std::function<void()> batch_ready = {}, std::size_t batch = 2048)
      : depth_(depth), listings_(listings), batch_ready_(std::move(batch_ready)), batch_(batch) {}

  std::uint32_t levels_kept() const noexcept override { return depth_; }
  bool wants_listings(std::uint32_t depth) const noexcept override { return listings_ && depth < depth_; }
  void block_listed(const FolderRecord& folder, std::uint64_t first, std::uint64_t end,
                    const std::vector<std::uint64_t>& found) override;
  void folder_done(const FolderRecord& folder) override;
  void credit_moved(const FolderRecord& from, const FolderRecord& to, const FolderTotals& totals) override;

  // The nodes done since the last drain, children before their parents.
  std::vector<BreakdownNode> drain_nodes();
  std::vector<BreakdownCredit> drain_credits();
  bool any_nodes();

 private:
  // The node a folder's counts show in: itself, or its ancestor at the deepest level kept.
  const FolderRecord& shown_in(const FolderRecord& folder) const noexcept;

  void add_node(BreakdownNode node);

  const std::uint32_t depth_;
  const bool listings_;
  const std::function<void()> batch_ready_;
  const std::size_t batch_;
  std::mutex mu_;
  std::vector<BreakdownNode> nodes_;      // [mu_]
  std::vector<BreakdownCredit> credits_;  // [mu_]
};

}  // namespace dirtally::scan

#endif  // DIRTALLY_SCAN_BREAKDOWN_SINK_H_
