// The task runtime's public face besides the runtime itself: the join handle of a
// task, and how the task ended, as a continuation receives it (finished, panicked
// with the text it threw, if any, or cancelled). Values safe to make, move and drop
// on any thread; the handle is move-only.
#ifndef DIRTALLY_RUNTIME_JOIN_HANDLE_H_
#define DIRTALLY_RUNTIME_JOIN_HANDLE_H_

#include <utility>

namespace dirtally::runtime {

class TaskRuntime;

namespace detail {
class TaskState;
}  // namespace detail

// What a panicking task threw, as far as anyone reads it: the text when it threw a C
// string (`throw "literal";`), else nothing. Any other exception, a std::exception
// and its message included, is destroyed where it was caught.
class PanicPayload {
 public:
  PanicPayload() noexcept = default;
  explicit PanicPayload(const char* static_text) noexcept : static_text_(static_text) {}

  // The thrown text, or nullptr.
  const char* static_text() const noexcept { return static_text_; }

 private:
  const char* static_text_ = nullptr;
};

struct TaskEnd {
  enum class Kind {
    Finished,  // the callable returned
    Panicked,  // an exception left the callable; payload holds its text, if any
    Cancelled, // the runtime shut down before the task could start
  };

  static TaskEnd finished() noexcept { return TaskEnd{Kind::Finished, PanicPayload()}; }
  static TaskEnd panicked(PanicPayload payload) noexcept {
    return TaskEnd{Kind::Panicked, std::move(payload)};
  }
  static TaskEnd cancelled() noexcept { return TaskEnd{Kind::Cancelled, PanicPayload()}; }

  Kind kind = Kind::Finished;
  PanicPayload payload;  // meaningful only when kind == Panicked
};

// A claim on a task's outcome, to hand to TaskRuntime::spawn_after. Dropping it
// detaches: the task keeps running and nobody hears how it ended. May be moved to and
// dropped on any thread.
class JoinHandle {
 public:
  JoinHandle() noexcept = default;
  JoinHandle(JoinHandle&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { reset(); }

  // False once moved from.
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class TaskRuntime;
  explicit JoinHandle(detail::TaskState* state) noexcept : state_(state) {}

  // Gives up the handle's reference to the task's state.
  void reset() noexcept;

  detail::TaskState* state_ = nullptr;
};

}  // namespace dirtally::runtime

#endif  // DIRTALLY_RUNTIME_JOIN_HANDLE_H_
