// Error values on the JavaScript thread: their JavaScript form, throwing them (an
// exception already pending always wins), and error values made from caught
// exceptions, which keep a reference to the very value that was thrown.
#ifndef DIRTALLY_BINDING_JS_ERROR_H_
#define DIRTALLY_BINDING_JS_ERROR_H_

#include "binding/napi.h"
#include "folder_size/error_value.h"

namespace dirtally::binding {

// A reference (count 1) to a caught JavaScript value, owned by an error value.
// Created, read and released on the JavaScript thread of `env` only.
class NapiReference final : public StoredReference {
 public:
  NapiReference(napi_env env, napi_ref ref) noexcept : env_(env), ref_(ref) {}
  // Unrefs, and deletes when the count reaches 0; failures are one stderr line each.
  ~NapiReference() override;

  // Reads the value and gives the reference up for good: unref, delete at count 0.
  // Statuses are not examined.
  napi_value take_value() noexcept;
  // The same for the cause of an error being converted: any failure is fatal.
  napi_value take_cause_value() noexcept;

 private:
  napi_env env_;
  napi_ref ref_;  // null once given up
};

// An Error whose message is the reason and whose `code` is the status name, with a
// `cause` made from the cause; or, for an error value made from a caught Error
// object, that very object.
napi_value to_js(napi_env env, ErrorValue error);

// Makes the error pending in `env`, unless an exception already is; then that
// exception stays the pending one. Status PendingException throws nothing.
void throw_error(napi_env env, ErrorValue error);

// Takes the pending exception out of `env`; failing to is fatal.
napi_value take_pending_exception(napi_env env) noexcept;

// A caught JavaScript value as an error value: GenericFailure, the value's string
// conversion as reason, its "cause" converted the same way, and a reference to it.
ErrorValue from_caught(napi_env env, napi_value value);

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_JS_ERROR_H_
