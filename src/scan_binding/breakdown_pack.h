// The breakdown's nodes and credits as JavaScript receives them: packed into one
// ArrayBuffer per batch, read by lib/scan_records.js, so that a batch costs
// JavaScript one call and no object per field.
//
// A node: twelve 64-bit little-endian words, then its name's bytes, padded to a
// multiple of 8, then (Listed) the entry indices of the folders found in it, a word
// each. The words: kind (low 32 bits: 0 Done, 1 Listed) and depth (high 32 bits), id,
// parent id, entry index; then for Done the apparent size (low, high), disk size
// (low, high), files, entries and newest mtime (ns, signed), for Listed the count of
// indices, the block's first entry and the entry after its last, and four zero
// words; then the name's length. A credit: eight words: from,
// to, apparent size (low, high), disk size (low, high), files, entries.
#ifndef DIRTALLY_SCAN_BINDING_BREAKDOWN_PACK_H_
#define DIRTALLY_SCAN_BINDING_BREAKDOWN_PACK_H_

#include <vector>

#include "binding/napi.h"
#include "folder_size/error_value.h"
#include "scan/breakdown_sink.h"

namespace dirtally::scan_binding {

#include <cstddef>

Result<napi_value> pack_nodes(napi_env env, const std::vector<scan::BreakdownNode>& nodes);
// Packs nodes from `next` on into `data` while they fit in `capacity` bytes: the bytes
// written (0 when the next node alone does not fit), `next` moved past those packed.
std::size_t pack_nodes_into(char* data, std::size_t capacity, const std::vector<scan::BreakdownNode>& nodes,
                            std::size_t& next);
Result<napi_value> pack_credits(napi_env env, const std::vector<scan::BreakdownCredit>& credits);

}  // namespace dirtally::scan_binding

#endif  // DIRTALLY_SCAN_BINDING_BREAKDOWN_PACK_H_
