/*
 * Builds the JavaScript object for a finished scan, or the rejection text for its first error, out
 * of plain C++ results. Small helpers create one value or set one property and hand back the first
 * Node-API failure as an ErrorValue; the larger functions chain them and stop there, so a
 * half-built object is never returned. The code keeps no state between calls. Whatever takes an
 * `env` has to run on that environment's JavaScript thread with a handle scope open, while the
 * rejection text needs neither.
 */
#include "scan_binding/scan_value.h"

#include <optional>
#include <string>
#include <vector>

#include "binding/binding_text.h"
#include "binding/total_bigint.h"
#include "folder_size/folder_size.h"
#include "folder_size/path_text.h"
#include "folder_size/walk_text.h"
#include "scan_binding/breakdown_pack.h"
#include "scan_binding/scan_text.h"

namespace dirtally::scan_binding {
namespace {

using binding::status_error;

// The length is passed explicitly, so a NUL byte inside the text does not cut it short.
Result<napi_value> text_value(napi_env env, const std::string& text) {
  napi_value value;
  DIRTALLY_NAPI_TRY(napi_create_string_utf8(env, text.data(), text.size(), &value), kCreateResultFailed);
  return value;
}

// Sets `path` and `pathBuffer` on `object`.
std::optional<ErrorValue> set_path(napi_env env, napi_value object, const std::string& bytes) {
  Result<napi_value> text = text_value(env, path_text(bytes));
  if (!text.ok()) return text.take_error();
  napi_value buffer;
  void* copied = nullptr;
  // The bytes are copied into memory that Node.js owns, so the Buffer stays valid after the scan's
  // own strings are gone.
  if (napi_status s = napi_create_buffer_copy(env, bytes.size(), bytes.data(), &copied, &buffer); s != napi_ok) {
    return status_error(s, kCreateResultFailed);
  }
  if (napi_status s = napi_set_named_property(env, object, kPathProperty, text.value()); s != napi_ok) {
    return status_error(s, kCreateResultFailed);
  }
  if (napi_status s = napi_set_named_property(env, object, kPathBufferProperty, buffer); s != napi_ok) {
    return status_error(s, kCreateResultFailed);
  }
  return std::nullopt;
}

// A double holds whole numbers exactly up to 2^53, so the counts passed through here are exact up
// to 9007199254740992. Byte totals go through total_value as BigInts instead.
std::optional<ErrorValue> set_number(napi_env env, napi_value object, const char* name, double number) {
  napi_value value;
  if (napi_status s = napi_create_double(env, number, &value); s != napi_ok) return status_error(s, kCreateResultFailed);
  if (napi_status s = napi_set_named_property(env, object, name, value); s != napi_ok) {
    return status_error(s, kCreateResultFailed);
  }
  return std::nullopt;
}

// The switch has no default, which lets a compiler warn when a new FailedCall is not given a name
// here. The return after it only serves a value outside the listed enumerators.
const char* call_name(scan::FailedCall call) {
  switch (call) {
    case scan::FailedCall::Lstat: return kLstatCall;
    case scan::FailedCall::Open: return kOpenCall;
    case scan::FailedCall::Openat: return kOpenatCall;
    case scan::FailedCall::Getdents: return kGetdentsCall;
    case scan::FailedCall::Fstatat: return kFstatatCall;
  }
  return kFstatatCall;
}

// Takes the Result of a creating call directly, so creation and assignment fit in one expression.
// If the creation failed, its error is passed on and `object` is left untouched.
std::optional<ErrorValue> set_value(napi_env env, napi_value object, const char* name, Result<napi_value> value) {
  if (!value.ok()) return value.take_error();
  if (napi_status s = napi_set_named_property(env, object, name, value.value()); s != napi_ok) {
    return status_error(s, kCreateResultFailed);
  }
  return std::nullopt;
}

// A failure here carries the BigInt reason from the shared binding texts, not kCreateResultFailed
// as in the other helpers.
Result<napi_value> total_value(napi_env env, TotalSize total) {
  napi_value value;
  DIRTALLY_NAPI_TRY(binding::create_total_bigint(env, total, &value), binding::kCreateBigIntFailed);
  return value;
}

Result<napi_value> bool_value(napi_env env, bool flag) {
  napi_value value;
  DIRTALLY_NAPI_TRY(napi_get_boolean(env, flag, &value), kCreateResultFailed);
  return value;
}

Result<napi_value> error_value(napi_env env, const scan::ScanError& error) {
  napi_value object;
  DIRTALLY_NAPI_TRY(napi_create_object(env, &object), kCreateResultFailed);
  if (std::optional<ErrorValue> failed = set_path(env, object, error.path)) return std::move(*failed);
  if (auto failed = set_number(env, object, kErrnoProperty, error.os_error)) return std::move(*failed);
  Result<napi_value> syscall = text_value(env, call_name(error.call));
  if (!syscall.ok()) return syscall.take_error();
  DIRTALLY_NAPI_TRY(napi_set_named_property(env, object, kSyscallProperty, syscall.value()), kCreateResultFailed);
  // `reason` is made from the errno alone, while `message` below also names the path.
  if (auto failed = set_value(env, object, kReasonProperty, text_value(env, os_reason_text(error.os_error)))) {
    return std::move(*failed);
  }
  // The path is given for every kind of call, unlike in traverse_error. Errno 13 on /a/b reads "IO
  // error for operation on /a/b: Permission denied (os error 13)".
  if (auto failed = set_value(env, object, kMessageProperty,
                              text_value(env, walk_error_text(WalkError{error.path, error.os_error})))) {
    return std::move(*failed);
  }
  return object;
}

}  // namespace

Result<napi_value> outcome_value(napi_env env, const scan::ScanOutcome& outcome,
                                 const std::vector<scan::BreakdownNode>& nodes,
                                 const std::vector<scan::BreakdownCredit>& credits) {
  napi_value result, errors;
  DIRTALLY_NAPI_TRY(napi_create_object(env, &result), kCreateResultFailed);
  const scan::FolderTotals& totals = outcome.totals;
  std::optional<ErrorValue> failed;
  // Each assignment yields an optional that counts as true when it holds an error, so the || chain
  // ends at the first failure and `failed` keeps exactly that one. A new property belongs inside
  // this chain, or its failure would be overwritten or lost.
  if ((failed = set_value(env, result, kApparentProperty, total_value(env, totals.apparent))) ||
      (failed = set_value(env, result, kDiskProperty, total_value(env, totals.disk))) ||
      (failed = set_number(env, result, kFilesProperty, static_cast<double>(totals.files))) ||
      (failed = set_number(env, result, kEntriesProperty, static_cast<double>(totals.entries))) ||
      (failed = set_number(env, result, kDirectoriesProperty, static_cast<double>(outcome.directories))) ||
      (failed = set_value(env, result, kRootExcludedProperty, bool_value(env, outcome.root_excluded))) ||
      (failed = set_value(env, result, kNodesProperty, pack_nodes(env, nodes))) ||
      (failed = set_value(env, result, kCreditsProperty, pack_credits(env, credits)))) {
    return std::move(*failed);
  }
  DIRTALLY_NAPI_TRY(napi_create_array_with_length(env, outcome.errors.size(), &errors), kCreateResultFailed);
  // Elements keep the order of outcome.errors, and a scan without errors still gets an empty
  // array, not a missing property.
  for (std::size_t i = 0; i < outcome.errors.size(); ++i) {
    Result<napi_value> error = error_value(env, outcome.errors[i]);
    if (!error.ok()) return error.take_error();
    DIRTALLY_NAPI_TRY(napi_set_element(env, errors, static_cast<std::uint32_t>(i), error.value()), kCreateResultFailed);
  }
  DIRTALLY_NAPI_TRY(napi_set_named_property(env, result, kErrorsProperty, errors), kCreateResultFailed);
  return result;
}

ErrorValue traverse_error(const scan::ScanError& error) {
  // A Getdents failure of errno 5 becomes "Failed to traverse directory: Input/output error (os
  // error 5)". Any other call keeps its path, giving "Failed to traverse directory: IO error for
  // operation on /a/b: ..." for /a/b.
  WalkError walk{error.call == scan::FailedCall::Getdents ? std::nullopt : std::optional<std::string>(error.path),
                 error.os_error};
  return ErrorValue(Status::GenericFailure, std::string(kFailedToTraverse) + walk_error_text(walk));
}

}  // namespace dirtally::scan_binding
