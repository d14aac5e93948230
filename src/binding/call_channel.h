// One call's way back to the JavaScript thread: the completion channel (a
// thread-safe function whose call_js settles the call), the environment teardown
// hook that closes it, and the post lock that keeps worker threads from posting to a
// channel Node.js has freed. Shared by every call of both addons.
//
// Node.js frees a channel when its environment is torn down, so every post happens
// under the post lock and only while the channel is open; the teardown hook, which
// runs before Node.js frees it, closes it first. The completion closes it too, when
// it settles the call, so later posts are refused.
#ifndef DIRTALLY_BINDING_CALL_CHANNEL_H_
#define DIRTALLY_BINDING_CALL_CHANNEL_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "binding/napi.h"
#include "folder_size/error_value.h"

namespace dirtally::binding {

// Owned by shared pointers: the tasks of the call, the teardown hook while it is
// registered, and each completion record posted.
class CallChannel {
 public:
  CallChannel() = default;
  CallChannel(const CallChannel&) = delete;
  CallChannel& operator=(const CallChannel&) = delete;
  virtual ~CallChannel() = default;

  // Any thread: hands `record` to the completion; true when the channel took it,
  // false when it is closed (the caller still owns the record then). The queue has
  // no limit, so the blocking post never waits.
  bool post(void* record) noexcept;

  // Any thread: runs `fn` (which returns bool) under the post lock while the
  // channel is open, so that a further channel of the call (progress) is posted to
  // only while it exists. False when closed, else what `fn` returned.
  template <typename F>
  bool while_open(F&& fn) {
    std::lock_guard<std::mutex> hold(post_lock_);
    return open_ && fn();
  }

  // Set by the teardown hook: nobody waits for the call any more.
  const std::atomic<bool>& abandoned() const noexcept { return abandoned_; }

  // JavaScript thread: creates the completion channel, named `resource_name`, whose
  // call_js is `complete` with `context`. No teardown hook yet: further channels of
  // the call are made first, then add_teardown_hook, since hooks run last in, first
  // out and this one must run before Node.js frees any of them.
  static std::optional<ErrorValue> open(napi_env env, CallChannel& call, const char* resource_name, void* context,
                                        napi_threadsafe_function_call_js complete);

  // JavaScript thread: registers the teardown hook. On failure the completion
  // channel is discarded and the error value is the caller's to throw.
  static std::optional<ErrorValue> add_teardown_hook(napi_env env, const std::shared_ptr<CallChannel>& call);

  // JavaScript thread: gives up a channel that never carried a post (a later step of
  // the call failed). Status not examined.
  static void discard(CallChannel& call) noexcept;

  // JavaScript thread, first act of the completion: removes the teardown hook,
  // closes the channel to further posts and releases it, so that the event loop is
  // never kept alive by a call that has completed. The status of the release.
  static napi_status close(napi_env env, CallChannel& call) noexcept;

 protected:
  // JavaScript thread, from the teardown hook, once the channel is closed: what else
  // the call must stop. Must not post.
  virtual void on_teardown() noexcept {}

 private:
  static void on_env_teardown(void* arg);

  napi_threadsafe_function completion_ = nullptr;  // set before any task starts
  std::mutex post_lock_;
  bool open_ = true;  // [post_lock_] false once the environment goes or the call settles
  std::atomic<bool> abandoned_{false};
  // The hook's own reference while it is registered. JavaScript thread only.
  std::shared_ptr<CallChannel>* teardown_hook_ = nullptr;
};

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_CALL_CHANNEL_H_
