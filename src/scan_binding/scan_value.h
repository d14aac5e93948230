// A finished scan as JavaScript values: the root's totals, the errors as { path,
// pathBuffer, errno, syscall, reason, message } (each path as its display text,
// U+FFFD for bytes that are not UTF-8, beside a Buffer of its exact bytes), and the
// breakdown's last nodes and credits, packed (breakdown_pack.h); or, in throw mode,
// the rejection that getFolderSize gives for the same first error.
#ifndef DIRTALLY_SCAN_BINDING_SCAN_VALUE_H_
#define DIRTALLY_SCAN_BINDING_SCAN_VALUE_H_

#include <vector>

#include "binding/napi.h"
#include "folder_size/error_value.h"
#include "scan/breakdown_sink.h"
#include "scan/scan.h"

namespace dirtally::scan_binding {

// { apparent, disk, files, entries, errors, directories, rootExcluded, nodes, credits }.
Result<napi_value> outcome_value(napi_env env, const scan::ScanOutcome& outcome,
                                 const std::vector<scan::BreakdownNode>& nodes,
                                 const std::vector<scan::BreakdownCredit>& credits);

// "Failed to traverse directory: " and the walk error text, without the path for a
// directory whose names could not be read, as getFolderSize words its rejection.
ErrorValue traverse_error(const scan::ScanError& error);

}  // namespace dirtally::scan_binding

#endif  // DIRTALLY_SCAN_BINDING_SCAN_VALUE_H_
