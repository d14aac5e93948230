// The engine's one export: scan, bound to the native scan call.
#include "binding/module_entry.h"
#include "binding/runtime_slot.h"
#include "scan_binding/scan_call.h"
#include "scan_binding/scan_text.h"

namespace dirtally::scan_binding {
namespace {

Result<napi_value> create_scan(napi_env env) {
  napi_value function;
  DIRTALLY_NAPI_TRY(napi_create_function(env, kScanExportName, NAPI_AUTO_LENGTH, scan_callback, nullptr, &function),
                    kRegisterScanFailed);
  return function;
}

[[maybe_unused]] const bool recorded = (binding::record_export(kScanExportName, create_scan), true);
// A scan's participants may block in the kernel for good (a stuck network mount,
// after the scan was abandoned), and more participants than CPUs keep more reads
// in flight: the engine's runtime grows past one worker per CPU when its tasks wait.
[[maybe_unused]] const bool grows = (binding::runtime_slot().grow_by(kRuntimeGrowth), true);

}  // namespace
}  // namespace dirtally::scan_binding
