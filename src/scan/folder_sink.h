// Where a scan's folders go once they are done: the walk knows nothing of what is
// made of them (a breakdown to some depth, a stream to JavaScript); each consumer is
// a sink.
#ifndef DIRTALLY_SCAN_FOLDER_SINK_H_
#define DIRTALLY_SCAN_FOLDER_SINK_H_

#include <cstdint>
#include <vector>

#include "scan/folder_record.h"
#include "scan/folder_totals.h"

namespace dirtally::scan {

class FolderSink {
 public:
  virtual ~FolderSink() = default;

  // The deepest level whose folders the sink tells apart: a hard link's credit may
  // move between folders only when they show apart.
  virtual std::uint32_t levels_kept() const noexcept = 0;

  // Whether block_listed wants the folders at `depth`.
  virtual bool wants_listings(std::uint32_t depth) const noexcept = 0;
  // The entries `first` to `end` (not included) of `folder`'s listing are read:
  // `found` holds the entry indices of the folders among them, in listing order. For
  // each block of its names, in any order, each before folder_done of the folder and
  // possibly after that of folders found in it. Called on worker threads, several at
  // once.
  virtual void block_listed(const FolderRecord& folder, std::uint64_t first, std::uint64_t end,
                            const std::vector<std::uint64_t>& found) = 0;

  // Everything below `folder` is done and its totals are final, but for hard-link
  // credits that credit_moved may still move. Called on worker threads, several at
  // once, for each folder after every folder below it.
  virtual void folder_done(const FolderRecord& folder) = 0;

  // HardLinks::Once: a file's `totals`, counted in `from` when its first name was met
  // there, belong to `to`, where its first name in walk order is. Both records are
  // done; their chains are alive for the call. Called after every folder_done, one at
  // a time.
  virtual void credit_moved(const FolderRecord& from, const FolderRecord& to, const FolderTotals& totals) = 0;
};

}  // namespace dirtally::scan

#endif  // DIRTALLY_SCAN_FOLDER_SINK_H_
