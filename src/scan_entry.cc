// The engine's one export: scan, bound to the native scan call.
#include "binding/module_entry.h"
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

}  // namespace
}  // namespace dirtally::scan_binding
