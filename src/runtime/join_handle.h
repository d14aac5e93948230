// The task runtime's public face besides the runtime itself: the join handle of a
// task, and how the task ended, as a continuation receives it (finished, panicked
// with what it threw, or cancelled). Move-only values, safe to make, move and drop
// on any thread.
#ifndef DIRTALLY_RUNTIME_JOIN_HANDLE_H_
#define DIRTALLY_RUNTIME_JOIN_HANDLE_H_

#include <exception>
#include <utility>

namespace dirtally::runtime {

class TaskRuntime;

namespace detail {
class TaskState;
}  // namespace detail

// What a panicking task threw. Move-only so that exactly one party owns it.
class PanicPayload {
 public:
  PanicPayload() noexcept = default;
  explicit PanicPayload(std::exception_ptr exception) noexcept;

  PanicPayload(PanicPayload&& other) noexcept
      : exception_(std::exchange(other.exception_, nullptr)),
        static_text_(std::exchange(other.static_text_, nullptr)) {}
  PanicPayload& operator=(PanicPayload&& other) noexcept {
    if (this != &other) {
      exception_ = std::exchange(other.exception_, nullptr);
      static_text_ = std::exchange(other.static_text_, nullptr);
    }
    return *this;
  }
  PanicPayload(const PanicPayload&) = delete;
  PanicPayload& operator=(const PanicPayload&) = delete;
  ~PanicPayload() = default;

  // The text when the task threw a C string (`throw "literal";`), else nullptr:
  // any other exception, a std::exception and its message included, has none.
  const char* static_text() const noexcept { return static_text_; }

  // The exception itself, for a caller that wants to rethrow it; null when empty.
  const std::exception_ptr& exception() const noexcept { return exception_; }

 private:
  std::exception_ptr exception_;
  // Found once, when the payload is made, so reading it needs no rethrow.
  const char* static_text_ = nullptr;
};

struct TaskEnd {
  enum class Kind {
    Finished,  // the callable returned
    Panicked,  // an exception left the callable; payload holds it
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
