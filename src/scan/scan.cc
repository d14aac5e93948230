/*
 * Builds the engine over the real system calls and hands it out as a plain Scan.
 */
#include "scan/scan.h"

#include "scan/scan_calls.h"
#include "scan/scan_engine.h"

namespace dirtally::scan {

namespace detail {
// Pairs with the extern template in scan_engine.h: without it, the engine's out-of-line members
// would not link.
template class ScanEngine<PosixScanCalls>;
}  // namespace detail

std::shared_ptr<Scan> Scan::create(ScanOptions options, ScanHooks hooks, std::shared_ptr<FolderSink> sink) {
  return std::make_shared<detail::ScanEngine<PosixScanCalls>>(std::move(options), std::move(hooks), std::move(sink),
                                                              PosixScanCalls{}, detail::ScanTuning{});
}

}  // namespace dirtally::scan
