/*
 * Flattens breakdown nodes and credits into 64-bit words for JavaScript. Node sizes are measured
 * with packed_size before pack_node writes through a WordWriter, which checks no bounds, so those
 * two functions must change together. pack_nodes makes one new buffer for a whole list, while
 * pack_nodes_into fills a caller's buffer batch by batch. Both zero the target first, because name
 * padding is skipped rather than written.
 */
#include "scan_binding/breakdown_pack.h"

#include <cstdint>
#include <cstring>

#include "binding/js_error.h"
#include "folder_size/total_size.h"
#include "scan_binding/scan_text.h"

namespace dirtally::scan_binding {
namespace {

using binding::status_error;

constexpr std::size_t kNodeWords = 12;
constexpr std::size_t kCreditWords = 8;

// Rounds up to a multiple of 8: 5 becomes 8, 8 stays 8, and 0 stays 0, so an empty name takes no
// space.
std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Writes 64-bit words one after another (the targets are little-endian).
class WordWriter {
 public:
  explicit WordWriter(char* at) : at_(at) {}
  void word(std::uint64_t value) {
    std::memcpy(at_, &value, sizeof value);
    at_ += sizeof value;
  }
  void total(TotalSize value) {
    const auto [low, high] = total_words(value);
    word(low);
    word(high);
  }
  void totals(const scan::FolderTotals& t) {
    total(t.apparent);
    total(t.disk);
    word(t.files);
    word(t.entries);
  }
  void halves(std::uint32_t low, std::uint32_t high) { word(std::uint64_t{high} << 32 | low); }
  void bytes(const std::string& text) {
    std::memcpy(at_, text.data(), text.size());
    // Steps over the padding without writing it, so its zeros must already be there.
    at_ += padded(text.size());
  }

 private:
  char* at_;
};

Result<napi_value> array_buffer(napi_env env, std::size_t size, char** data) {
  napi_value buffer;
  void* raw = nullptr;
  DIRTALLY_NAPI_TRY(napi_create_arraybuffer(env, size, &raw, &buffer), kCreateResultFailed);
  *data = static_cast<char*>(raw);
  if (size != 0) std::memset(raw, 0, size);
  return buffer;
}

// A name of 5 bytes with 2 indices takes (12 + 2) * 8 + 8 = 120 bytes.
std::size_t packed_size(const scan::BreakdownNode& node) {
  return (kNodeWords + node.found.size()) * 8 + padded(node.name.size());
}

void pack_node(WordWriter& out, const scan::BreakdownNode& node) {
  out.halves(static_cast<std::uint32_t>(node.kind), node.depth);
  out.word(node.id);
  out.word(node.parent_id);
  out.word(node.index);
  if (node.kind == scan::BreakdownNode::Kind::Done) {
    out.totals(node.totals);
    out.word(static_cast<std::uint64_t>(node.totals.newest_mtime_ns));
  } else {
    out.word(node.found.size());
    out.word(node.first);
    out.word(node.end);
    // Fills up to the seven words that Done writes, so the name's length is the twelfth word for
    // both kinds.
    for (int i = 0; i < 4; ++i) out.word(0);
  }
  out.word(node.name.size());
  out.bytes(node.name);
  for (const std::uint64_t index : node.found) out.word(index);
}

}  // namespace

Result<napi_value> pack_nodes(napi_env env, const std::vector<scan::BreakdownNode>& nodes) {
  std::size_t size = 0;
  for (const scan::BreakdownNode& node : nodes) size += packed_size(node);
  char* data = nullptr;
  Result<napi_value> buffer = array_buffer(env, size, &data);
  if (!buffer.ok()) return buffer;
  WordWriter out(data);
  for (const scan::BreakdownNode& node : nodes) pack_node(out, node);
  return buffer;
}

std::size_t pack_nodes_into(char* data, std::size_t capacity, const std::vector<scan::BreakdownNode>& nodes,
                            std::size_t& next) {
  std::size_t used = 0;
  for (; next < nodes.size(); ++next) {
    const std::size_t size = packed_size(nodes[next]);
    // An exact fit is accepted. With a capacity of 256 and nodes of 120 bytes, two go in (240) and
    // the third, which would reach 360, waits for the next call. At capacity 0 the loop ends here
    // before data is touched.
    if (used + size > capacity) break;
    // A reused buffer still holds an earlier batch, whose bytes would otherwise show in the
    // padding.
    std::memset(data + used, 0, size);
    WordWriter out(data + used);
    pack_node(out, nodes[next]);
    used += size;
  }
  return used;
}

Result<napi_value> pack_credits(napi_env env, const std::vector<scan::BreakdownCredit>& credits) {
  char* data = nullptr;
  Result<napi_value> buffer = array_buffer(env, credits.size() * kCreditWords * 8, &data);
  if (!buffer.ok()) return buffer;
  WordWriter out(data);
  for (const scan::BreakdownCredit& credit : credits) {
    out.word(credit.from);
    out.word(credit.to);
    out.totals(credit.totals);
  }
  return buffer;
}

}  // namespace dirtally::scan_binding
