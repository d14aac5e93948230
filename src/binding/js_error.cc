#include "binding/js_error.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "binding/binding_text.h"
#include "binding/fatal.h"
#include "binding/string_read.h"
#include "folder_size/stderr_writer.h"

namespace dirtally::binding {
namespace {

void report_release_failure(const char* what, napi_status status) {
  std::string line = what;
  line.append(status_name(map_status_code(static_cast<int>(status)))).push_back('\n');
  try {
    write_stderr(line);
  } catch (...) {
    // The release goes on: there is nobody left to tell.
  }
}

// Empty when the value cannot be converted or read.
std::string coerce_to_text(napi_env env, napi_value value) {
  napi_value text;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) return {};
  auto read = read_utf8_string(env, text);
  if (auto* out = std::get_if<std::string>(&read)) return std::move(*out);
  return {};
}

[[noreturn]] void cause_conversion_failed(napi_status status, const char* step) {
  std::string message = kCauseConversionFailed;
  message += status_error(status, step).diagnostic_text();
  fatal(message);
}

}  // namespace

NapiReference::~NapiReference() {
  if (ref_ == nullptr) return;
  std::uint32_t count = 0;
  const napi_status unref = napi_reference_unref(env_, ref_, &count);
  if (unref != napi_ok) {
    report_release_failure(kUnrefReferenceFailedLine, unref);
    count = 0;
  }
  if (count == 0) {
    const napi_status deleted = napi_delete_reference(env_, ref_);
    if (deleted != napi_ok) report_release_failure(kDeleteReferenceFailedLine, deleted);
  }
}

napi_value NapiReference::take_value() noexcept {
  napi_value value = nullptr;
  std::uint32_t count = 0;
  // Statuses not examined.
  (void)napi_get_reference_value(env_, ref_, &value);
  if (napi_reference_unref(env_, ref_, &count) == napi_ok && count == 0) {
    (void)napi_delete_reference(env_, ref_);
  }
  ref_ = nullptr;
  return value;
}

napi_value NapiReference::take_cause_value() noexcept {
  napi_value value = nullptr;
  std::uint32_t count = 0;
  napi_status status = napi_get_reference_value(env_, ref_, &value);
  if (status != napi_ok) cause_conversion_failed(status, kGetReferenceValueFailed);
  status = napi_reference_unref(env_, ref_, &count);
  if (status != napi_ok) cause_conversion_failed(status, kUnrefReferenceFailed);
  if (count == 0) {
    status = napi_delete_reference(env_, ref_);
    if (status != napi_ok) cause_conversion_failed(status, kDeleteReferenceFailed);
  }
  ref_ = nullptr;
  return value;
}

napi_value to_js(napi_env env, ErrorValue error) {
  if (std::unique_ptr<StoredReference> stored = error.take_stored_reference()) {
    napi_value value = static_cast<NapiReference&>(*stored).take_value();
    bool is_error = false;
    (void)napi_is_error(env, value, &is_error);  // status not examined
    if (is_error) return value;
  }

  // Statuses not examined: a failure leaves `result` null, and throwing or
  // rejecting with it then fails inside Node-API with nothing more to report.
  const std::string_view code_text = status_name(error.status());
  napi_value code = nullptr, message = nullptr, result = nullptr;
  (void)napi_create_string_utf8(env, code_text.data(), code_text.size(), &code);
  (void)napi_create_string_utf8(env, error.reason().data(), error.reason().size(), &message);
  (void)napi_create_error(env, code, message, &result);

  if (std::unique_ptr<ErrorValue> cause = error.take_cause()) {
    napi_value cause_value;
    if (std::unique_ptr<StoredReference> stored = cause->take_stored_reference()) {
      // Whatever it is, undefined included, the stored value itself is the cause.
      cause_value = static_cast<NapiReference&>(*stored).take_cause_value();
    } else {
      cause_value = to_js(env, std::move(*cause));
    }
    (void)napi_set_named_property(env, result, "cause", cause_value);  // status not examined
  }
  return result;
}

void throw_error(napi_env env, ErrorValue error) {
  if (error.status() == Status::PendingException) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) fatal(kCheckExceptionFailed);
  if (pending) {
    (void)napi_throw(env, take_pending_exception(env));  // status not examined: nothing left to report to
    return;
  }
  (void)napi_throw(env, to_js(env, std::move(error)));  // status not examined
}

napi_value take_pending_exception(napi_env env) noexcept {
  napi_value exception;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) fatal(kGetAndClearExceptionFailed);
  return exception;
}

// Recursion with no bound of its own: each level calls into V8 (converting an object
// to a string runs its toString), V8 checks its stack limit there, and a chain that
// loops back (e.cause = e) ends in a pending RangeError, which then wins.
ErrorValue from_caught(napi_env env, napi_value value) {
  napi_ref ref;
  DIRTALLY_NAPI_TRY(napi_create_reference(env, value, 1, &ref), kCreateErrorReferenceFailed);
  ErrorValue error(Status::GenericFailure, coerce_to_text(env, value));
  napi_value object, cause;
  if (napi_coerce_to_object(env, value, &object) == napi_ok &&
      napi_get_named_property(env, object, "cause", &cause) == napi_ok) {
    error.set_cause(from_caught(env, cause));
  }
  error.set_stored_reference(std::make_unique<NapiReference>(env, ref));
  return error;
}

}  // namespace dirtally::binding
