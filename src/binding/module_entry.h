// The library's face toward the Node.js loader: the export table filled at load
// time, and the entry that turns it into properties of each environment's exports.
#ifndef DIRTALLY_BINDING_MODULE_ENTRY_H_
#define DIRTALLY_BINDING_MODULE_ENTRY_H_

#include "binding/napi.h"
#include "folder_size/error_value.h"

namespace dirtally::binding {

using ExportCreator = Result<napi_value> (*)(napi_env env);

// Appends an export to the table; called by load-time initialisers only.
void record_export(const char* name, ExportCreator creator);

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_MODULE_ENTRY_H_
