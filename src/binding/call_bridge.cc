#include "binding/call_bridge.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "binding/arg_conversion.h"
#include "binding/binding_text.h"
#include "binding/fatal.h"
#include "binding/js_error.h"
#include "binding/runtime_slot.h"
#include "binding/total_bigint.h"
#include "folder_size/folder_size.h"

namespace dirtally::binding {
namespace {

// What the tasks of one call, its teardown hook and its completion share. Node.js
// frees the completion channel when the environment is torn down, so every post
// happens under `post_lock` and only while `open`; the hook closes it first.
struct CallState {
  napi_threadsafe_function channel = nullptr;  // set before any task starts
  std::mutex post_lock;
  bool open = true;                 // [post_lock] false once the environment goes
  std::atomic<bool> abandoned{false};  // polled by the walk: nobody waits any more
  // The hook's own reference while it is registered. JavaScript thread only.
  std::shared_ptr<CallState>* teardown_hook = nullptr;
};

// The one message a call sends through its channel. Owned by the poster until the
// post succeeds, then by the completion, which frees it also when env is null.
struct CompletionRecord {
  SizeResult outcome;
  std::shared_ptr<CallState> call;
};

void on_env_teardown(void* arg) {
  std::unique_ptr<std::shared_ptr<CallState>> hook(static_cast<std::shared_ptr<CallState>*>(arg));
  CallState& call = **hook;
  call.teardown_hook = nullptr;
  std::lock_guard<std::mutex> hold(call.post_lock);
  call.open = false;
  call.abandoned.store(true, std::memory_order_relaxed);
}

// Runs on a worker thread as a task's last act. The queue has no limit, so a
// blocking post never waits.
void post(const std::shared_ptr<CallState>& call, SizeResult outcome) {
  auto record = std::make_unique<CompletionRecord>(CompletionRecord{std::move(outcome), call});
  std::lock_guard<std::mutex> hold(call->post_lock);
  if (!call->open) return;
  // A refused post (the channel is closing) leaves the record with us to free.
  if (napi_call_threadsafe_function(call->channel, record.get(), napi_tsfn_blocking) == napi_ok) {
    (void)record.release();
  }
}

// Releases the channel before anything else can go wrong, so that the event loop is
// never kept alive by a call that has completed; then settles the promise.
void settle(napi_env env, napi_deferred deferred, CallState& call, SizeResult outcome) {
  if (call.teardown_hook != nullptr) {
    (void)napi_remove_env_cleanup_hook(env, on_env_teardown, call.teardown_hook);  // status not examined
    delete std::exchange(call.teardown_hook, nullptr);
  }
  const napi_status released = napi_release_threadsafe_function(call.channel, napi_tsfn_release);
  // A failed release replaces any outcome, the error value it held released with it.
  if (released != napi_ok) outcome = status_error(released, kReleaseChannelFailed);

  // The total as a BigInt.
  napi_value total = nullptr;
  if (outcome.ok()) {
    const napi_status created = create_total_bigint(env, outcome.value(), &total);
    if (created != napi_ok) outcome = status_error(created, kCreateBigIntFailed);
  }

  if (outcome.ok()) {
    const napi_status resolved = napi_resolve_deferred(env, deferred, total);
    if (resolved == napi_ok) return;
    outcome = status_error(resolved, kResolveFailed);
  }
  (void)napi_reject_deferred(env, deferred, to_js(env, outcome.take_error()));  // status not examined
}

void complete_call(napi_env env, napi_value /*js_callback*/, void* context, void* data) {
  std::unique_ptr<CompletionRecord> record(static_cast<CompletionRecord*>(data));
  // No environment: the channel is being torn down; only the record is ours to free.
  if (env == nullptr) return;
  try {
    settle(env, static_cast<napi_deferred>(context), *record->call, std::move(record->outcome));
  } catch (...) {
    fatal(kUnexpectedInSettling);
  }
}

void spawn_tasks(const std::shared_ptr<CallState>& call, std::string path) {
  RuntimeSlot& slot = runtime_slot();
  runtime::JoinHandle computation = slot.spawn([call, path = std::move(path)]() mutable {
    SizeResult outcome = get_folder_size(std::move(path), &call->abandoned);
    post(call, std::move(outcome));
  });
  // The watcher's own handle is dropped at once: nothing waits for it.
  (void)slot.spawn_after(std::move(computation), [call](runtime::TaskEnd end) {
    if (end.kind != runtime::TaskEnd::Kind::Panicked) return;
    const char* text = end.payload.static_text();
    post(call, ErrorValue(Status::GenericFailure, text != nullptr ? text : kPanicReason));
  });
}

Result<napi_value> begin_call(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1];
  napi_value self;
  DIRTALLY_NAPI_TRY(napi_get_cb_info(env, info, &argc, argv, &self, nullptr), kGetCallbackInfoFailed);
  Result<std::string> path = to_utf8_text(env, argv[0]);
  if (!path.ok()) return path.take_error();
  // A getFolderSize kept from a registration that could start no worker thread.
  if (std::optional<ErrorValue> failed = runtime_slot().ensure_runtime_made_once()) return std::move(*failed);

  napi_deferred deferred;
  napi_value promise;
  DIRTALLY_NAPI_TRY(napi_create_promise(env, &deferred, &promise), kCreatePromiseFailed);
  napi_value resource_name;
  DIRTALLY_NAPI_TRY(napi_create_string_utf8(env, kAsyncResourceName, NAPI_AUTO_LENGTH, &resource_name),
                    kCreateResourceNameFailed);
  auto call = std::make_shared<CallState>();
  DIRTALLY_NAPI_TRY(napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1, nullptr,
                                                    nullptr, deferred, complete_call, &call->channel),
                    kCreateChannelFailed);
  // Hooks run last in, first out: this one runs before Node.js frees the channel.
  call->teardown_hook = new std::shared_ptr<CallState>(call);
  const napi_status hooked = napi_add_env_cleanup_hook(env, on_env_teardown, call->teardown_hook);
  if (hooked != napi_ok) {
    delete std::exchange(call->teardown_hook, nullptr);
    (void)napi_release_threadsafe_function(call->channel, napi_tsfn_abort);  // status not examined
    return status_error(hooked, kAddCleanupHookFailed);
  }
  spawn_tasks(call, std::move(path.value()));
  return promise;
}

}  // namespace

napi_value get_folder_size_callback(napi_env env, napi_callback_info info) {
  try {
    Result<napi_value> promise = begin_call(env, info);
    if (promise.ok()) return promise.value();
    throw_error(env, promise.take_error());
  } catch (...) {
    fatal(kUnexpectedInCall);
  }
  return nullptr;
}

}  // namespace dirtally::binding
