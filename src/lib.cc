// The one export: getFolderSize, bound to the native get_folder_size.
#include "binding/call_bridge.h"
#include "binding/module_entry.h"

namespace {

dirtally::Result<napi_value> create_get_folder_size(napi_env env) {
  napi_value function;
  DIRTALLY_NAPI_TRY(napi_create_function(env, "getFolderSize", 13, dirtally::binding::get_folder_size_callback,
                                         nullptr, &function),
                    "Failed to register function `get_folder_size`");
  return function;
}

[[maybe_unused]] const bool recorded = (dirtally::binding::record_export("getFolderSize", create_get_folder_size), true);

}  // namespace
