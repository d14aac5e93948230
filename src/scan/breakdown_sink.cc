/*
 * Gathers finished folders, listing blocks and moved totals for a consumer that drains them while
 * the scan runs. Nodes and credits wait in two vectors under one mutex, and a drain swaps its
 * vector for an empty one. Moves below the deepest level kept are credited to the ancestor kept
 * there.
 */
#include "scan/breakdown_sink.h"

#include <utility>

namespace dirtally::scan {

namespace {

BreakdownNode node_of(BreakdownNode::Kind kind, const FolderRecord& folder) {
  return BreakdownNode{kind,           folder.id(),    folder.parent() != nullptr ? folder.parent()->id() : folder.id(),
                       folder.index(), folder.depth(), folder.name(), {}, 0, 0, {}};
}

}  // namespace

void BreakdownSink::block_listed(const FolderRecord& folder, std::uint64_t first, std::uint64_t end,
                                 const std::vector<std::uint64_t>& found) {
  BreakdownNode node = node_of(BreakdownNode::Kind::Listed, folder);
  node.first = first;
  node.end = end;
  node.found = found;
  add_node(std::move(node));
}

void BreakdownSink::folder_done(const FolderRecord& folder) {
  if (folder.depth() > depth_) return;
  BreakdownNode node = node_of(BreakdownNode::Kind::Done, folder);
  node.totals = folder.totals();
  add_node(std::move(node));
}

void BreakdownSink::add_node(BreakdownNode node) {
  bool ready = false;
  {
    std::lock_guard lock(mu_);
    nodes_.push_back(std::move(node));
    // Without a drain, a batch of 2048 signals at 2048 nodes and again at 4096.
    ready = nodes_.size() % batch_ == 0;
  }
  // Runs after the lock is released, so the callback can drain without deadlocking on `mu_`.
  if (ready && batch_ready_) batch_ready_();
}

const FolderRecord& BreakdownSink::shown_in(const FolderRecord& folder) const noexcept {
  // Stops at the root at the latest, as its depth of 0 is never above `depth_`.
  const FolderRecord* at = &folder;
  while (at->depth() > depth_) at = at->parent();
  return *at;
}

void BreakdownSink::credit_moved(const FolderRecord& from, const FolderRecord& to, const FolderTotals& totals) {
  const std::uint64_t from_id = shown_in(from).id();
  const std::uint64_t to_id = shown_in(to).id();
  // With a depth of 1, a move from a/b to a/c stays within a, whose totals it leaves unchanged.
  if (from_id == to_id) return;
  std::lock_guard lock(mu_);
  credits_.push_back(BreakdownCredit{from_id, to_id, totals});
}

std::vector<BreakdownNode> BreakdownSink::drain_nodes() {
  std::lock_guard lock(mu_);
  return std::exchange(nodes_, {});
}

std::vector<BreakdownCredit> BreakdownSink::drain_credits() {
  std::lock_guard lock(mu_);
  return std::exchange(credits_, {});
}

bool BreakdownSink::any_nodes() {
  std::lock_guard lock(mu_);
  return !nodes_.empty();
}

}  // namespace dirtally::scan
