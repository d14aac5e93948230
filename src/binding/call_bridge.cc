#include "binding/call_bridge.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/arg_conversion.h"
#include "binding/binding_text.h"
#include "binding/call_channel.h"
#include "binding/fatal.h"
#include "binding/js_error.h"
#include "binding/runtime_slot.h"
#include "binding/total_bigint.h"
#include "folder_size/folder_size.h"

namespace dirtally::binding {
namespace {

// The one message a call sends through its channel. Owned by the poster until the
// post succeeds, then by the completion, which frees it also when env is null.
struct CompletionRecord {
  SizeResult outcome;
  std::shared_ptr<CallChannel> call;
};

// Runs on a worker thread as a task's last act.
void post(const std::shared_ptr<CallChannel>& call, SizeResult outcome) {
  auto record = std::make_unique<CompletionRecord>(CompletionRecord{std::move(outcome), call});
  if (call->post(record.get())) (void)record.release();
}

// Releases the channel before anything else can go wrong, so that the event loop is
// never kept alive by a call that has completed; then settles the promise.
void settle(napi_env env, napi_deferred deferred, CallChannel& call, SizeResult outcome) {
  const napi_status released = CallChannel::close(env, call);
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

void spawn_tasks(const std::shared_ptr<CallChannel>& call, std::string path) {
  RuntimeSlot& slot = runtime_slot();
  runtime::JoinHandle computation = slot.spawn([call, path = std::move(path)]() mutable {
    SizeResult outcome = get_folder_size(std::move(path), &call->abandoned());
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
  auto call = std::make_shared<CallChannel>();
  if (std::optional<ErrorValue> failed =
          CallChannel::open(env, *call, kAsyncResourceName, deferred, complete_call)) {
    return std::move(*failed);
  }
  if (std::optional<ErrorValue> failed = CallChannel::add_teardown_hook(env, call)) return std::move(*failed);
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
