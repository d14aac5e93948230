// The binding's texts, spelled as JavaScript and standard error show them: the names
// it gives Node.js, the reasons of its error values, the lines it writes when a
// reference cannot be released, and its fatal diagnostics. A failed Node-API call's
// reason names the call that failed.
#ifndef DIRTALLY_BINDING_BINDING_TEXT_H_
#define DIRTALLY_BINDING_BINDING_TEXT_H_

namespace dirtally::binding {

// Names given to Node.js.
inline constexpr char kExportName[] = "getFolderSize";
inline constexpr char kAsyncResourceName[] = "napi_resolve_deferred";

// Module registration.
inline constexpr char kRegisterFunctionFailed[] = "Failed to register function `get_folder_size`";
inline constexpr char kRegisterExportFailed[] = "Failed to register export `";  // the name and "`" follow
inline constexpr char kStartRuntimeFailed[] = "Failed to start the task runtime: ";  // what() follows

// A call of getFolderSize and its completion.
inline constexpr char kGetCallbackInfoFailed[] = "Failed to initialize napi function call.";
inline constexpr char kCreatePromiseFailed[] = "Create promise failed";
inline constexpr char kCreateResourceNameFailed[] = "Create async resource name failed";
inline constexpr char kCreateChannelFailed[] = "Create threadsafe function failed";
inline constexpr char kAddCleanupHookFailed[] = "Add environment cleanup hook failed";
inline constexpr char kPanicReason[] = "Panic in async function";
inline constexpr char kReleaseChannelFailed[] = "Release threadsafe function failed";
inline constexpr char kCreateBigIntFailed[] = "Create BigInt failed";
inline constexpr char kResolveFailed[] = "Resolve deferred value failed";

// Argument conversion: "Failed to convert JavaScript value `<description>` into a
// string", or "Node-API value" when the second read of a string failed.
inline constexpr char kConvertJavaScriptValueFailed[] = "Failed to convert JavaScript value `";
inline constexpr char kConvertNodeApiValueFailed[] = "Failed to convert Node-API value `";
inline constexpr char kConvertFailedEnd[] = "` into a string";
// "Object <JSON text>" and "function <name>(..) "; an empty name reads "anonymous".
inline constexpr char kObjectDescription[] = "Object ";
inline constexpr char kFunctionDescription[] = "function ";
inline constexpr char kFunctionDescriptionEnd[] = "(..) ";
inline constexpr char kAnonymousName[] = "anonymous";
// The bound of a chain of function names follows.
inline constexpr char kNameChainTooLong[] =
    "Failed to convert JavaScript value into a string: a function named by a function, more than ";
inline constexpr char kNameChainTooLongEnd[] = " deep or in a cycle";
inline constexpr char kGetGlobalFailed[] = "Get global object failed";
inline constexpr char kGetNamedPropertyFailed[] = "Get named property failed";
inline constexpr char kGetUndefinedFailed[] = "Get undefined value failed";
inline constexpr char kCallFunctionFailed[] = "Call Function failed";
inline constexpr char kGetFunctionNameFailed[] = "Get function name failed";

// Caught exceptions and their references.
inline constexpr char kCreateErrorReferenceFailed[] = "Create Error reference failed";
// Lines on standard error; the status name and "\n" follow.
inline constexpr char kUnrefReferenceFailedLine[] = "unref error reference failed: ";
inline constexpr char kDeleteReferenceFailedLine[] = "delete error reference failed: ";

// Fatal diagnostics.
inline constexpr char kCheckExceptionFailed[] = "Check exception status failed";
inline constexpr char kGetAndClearExceptionFailed[] = "Get and clear last exception failed";
// The diagnostic text of an error value naming the failed step follows.
inline constexpr char kCauseConversionFailed[] = "converting the cause of an error must never fail: ";
inline constexpr char kGetReferenceValueFailed[] = "Get reference value failed";
inline constexpr char kUnrefReferenceFailed[] = "Unref reference failed";
inline constexpr char kDeleteReferenceFailed[] = "Delete reference failed";
inline constexpr char kCreateRuntimeFailed[] = "creating the task runtime failed";
inline constexpr char kRuntimeUnreachable[] = "the task runtime was not reachable for spawning";
inline constexpr char kUnexpectedInRegistration[] = "unexpected failure while registering the module";
inline constexpr char kUnexpectedInCall[] = "unexpected failure in getFolderSize";
inline constexpr char kUnexpectedInSettling[] = "unexpected failure while settling a getFolderSize promise";

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_BINDING_TEXT_H_
