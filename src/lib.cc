// The one export: getFolderSize, bound to the native get_folder_size.
#include "binding/binding_text.h"
#include "binding/call_bridge.h"
#include "binding/module_entry.h"

namespace dirtally::binding {
namespace {

Result<napi_value> create_get_folder_size(napi_env env) {
  napi_value function;
  DIRTALLY_NAPI_TRY(napi_create_function(env, kExportName, NAPI_AUTO_LENGTH, get_folder_size_callback, nullptr,
                                         &function),
                    kRegisterFunctionFailed);
  return function;
}

[[maybe_unused]] const bool recorded = (record_export(kExportName, create_get_folder_size), true);

}  // namespace
}  // namespace dirtally::binding
