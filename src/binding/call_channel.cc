/*
 * Lets worker threads hand a record to the JavaScript thread through a thread-safe function that
 * can vanish under them. A call runs open, then add_teardown_hook, and only then may tasks post.
 * It ends either in close, when the completion settles it, or in on_env_teardown; both clear open_
 * under the lock that post holds while it uses the handle.
 */
#include "binding/call_channel.h"

#include <utility>

#include "binding/binding_text.h"

namespace dirtally::binding {

bool CallChannel::post(void* record) noexcept {
  std::lock_guard<std::mutex> hold(post_lock_);
  if (!open_) return false;
  // A refused post (the channel is closing) leaves the record with the caller.
  return napi_call_threadsafe_function(completion_, record, napi_tsfn_blocking) == napi_ok;
}

std::optional<ErrorValue> CallChannel::open(napi_env env, CallChannel& call, const char* resource_name,
                                            void* context, napi_threadsafe_function_call_js complete) {
  napi_value name;
  if (napi_status s = napi_create_string_utf8(env, resource_name, NAPI_AUTO_LENGTH, &name); s != napi_ok) {
    return status_error(s, kCreateResourceNameFailed);
  }
  // Queue size 0 means unbounded; the thread count of 1 is the single hold that close or discard
  // later gives up.
  if (napi_status s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, context,
                                                      complete, &call.completion_);
      s != napi_ok) {
    return status_error(s, kCreateChannelFailed);
  }
  return std::nullopt;
}

std::optional<ErrorValue> CallChannel::add_teardown_hook(napi_env env, const std::shared_ptr<CallChannel>& call) {
  // The hook takes only a void*, so a heap-allocated shared_ptr carries its ownership; removal
  // must pass this same pointer.
  call->teardown_hook_ = new std::shared_ptr<CallChannel>(call);
  const napi_status hooked = napi_add_env_cleanup_hook(env, on_env_teardown, call->teardown_hook_);
  if (hooked == napi_ok) return std::nullopt;
  delete std::exchange(call->teardown_hook_, nullptr);
  discard(*call);
  return status_error(hooked, kAddCleanupHookFailed);
}

void CallChannel::discard(CallChannel& call) noexcept {
  (void)napi_release_threadsafe_function(call.completion_, napi_tsfn_abort);  // status not examined
}

napi_status CallChannel::close(napi_env env, CallChannel& call) noexcept {
  if (call.teardown_hook_ != nullptr) {
    (void)napi_remove_env_cleanup_hook(env, on_env_teardown, call.teardown_hook_);  // status not examined
    delete std::exchange(call.teardown_hook_, nullptr);
  }
  {
    // Waits out a post in progress, so the release below cannot overtake it.
    std::lock_guard<std::mutex> hold(call.post_lock_);
    call.open_ = false;
  }
  return napi_release_threadsafe_function(call.completion_, napi_tsfn_release);
}

void CallChannel::on_env_teardown(void* arg) {
  // Keeps the call alive until on_teardown has returned, then drops the hook's reference.
  std::unique_ptr<std::shared_ptr<CallChannel>> hook(static_cast<std::shared_ptr<CallChannel>*>(arg));
  CallChannel& call = **hook;
  call.teardown_hook_ = nullptr;
  {
    std::lock_guard<std::mutex> hold(call.post_lock_);
    call.open_ = false;
    call.abandoned_.store(true, std::memory_order_relaxed);
  }
  call.on_teardown();
}

}  // namespace dirtally::binding
