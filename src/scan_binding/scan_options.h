// The options object that lib/ hands the native scan, read into the scan's own
// options. lib/ checks every option first; a value of the wrong type here is a
// failure of the read, reported like any Node-API failure.
#ifndef DIRTALLY_SCAN_BINDING_SCAN_OPTIONS_H_
#define DIRTALLY_SCAN_BINDING_SCAN_OPTIONS_H_

#include <cstdint>

#include "binding/napi.h"
#include "folder_size/error_value.h"
#include "scan/scan.h"

namespace dirtally::scan_binding {

struct CallOptions {
  scan::ScanOptions scan;
  std::uint32_t depth = 0;        // levels of breakdown below the root
  bool listings = false;          // each block of the listings of the breakdown's folders too
  bool progress = false;          // reports of progress while the scan runs
  std::uint32_t concurrency = 1;  // most participants the call asks for
};

// `root` as UTF-8 text; `options` as { depth, concurrency, hardLinksOnce,
// collectErrors, oneFileSystem, listings, progress, exclude: [string] }.
Result<CallOptions> read_call_options(napi_env env, napi_value root, napi_value options);

}  // namespace dirtally::scan_binding

#endif  // DIRTALLY_SCAN_BINDING_SCAN_OPTIONS_H_
