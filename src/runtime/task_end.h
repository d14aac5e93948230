// How a task ended, as a continuation receives it: finished, panicked with what it
// threw, or cancelled. Plain values, move-only, safe to make and drop on any thread.
#ifndef DIRTALLY_RUNTIME_TASK_END_H_
#define DIRTALLY_RUNTIME_TASK_END_H_

#include <exception>
#include <utility>

namespace dirtally::runtime {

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

}  // namespace dirtally::runtime

#endif  // DIRTALLY_RUNTIME_TASK_END_H_
