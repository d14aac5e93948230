// Error values: the one way a failure travels through the addon until it reaches
// JavaScript. Plain data, move-only, safe to make and release on any thread as long
// as no stored reference is held (only the binding creates those, on the JS thread).
#ifndef DIRTALLY_FOLDER_SIZE_ERROR_VALUE_H_
#define DIRTALLY_FOLDER_SIZE_ERROR_VALUE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace dirtally {

// The kinds of failure, each with a fixed number: 0 to 22, and Unknown outside that
// range. The binding maps the statuses of its calls onto these numbers.
enum class Status : std::int32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

// The name used as the JavaScript Error's `code`.
std::string_view status_name(Status status) noexcept;

// A JavaScript value an error value was made from, owned by the binding. Releasing
// it needs the environment's JS thread; the binding's subclass knows how.
class StoredReference {
 public:
  StoredReference() = default;
  StoredReference(const StoredReference&) = delete;
  StoredReference& operator=(const StoredReference&) = delete;
  virtual ~StoredReference() = default;
};

class [[nodiscard]] ErrorValue {
 public:
  ErrorValue(Status status, std::string reason) noexcept
      : status_(status), reason_(std::move(reason)) {}

  ErrorValue(ErrorValue&&) noexcept = default;
  ErrorValue& operator=(ErrorValue&&) noexcept = default;
  ErrorValue(const ErrorValue&) = delete;
  ErrorValue& operator=(const ErrorValue&) = delete;
  ~ErrorValue() = default;

  Status status() const noexcept { return status_; }
  // Length is explicit: a reason may hold NUL bytes.
  const std::string& reason() const noexcept { return reason_; }

  std::unique_ptr<ErrorValue> take_cause() noexcept { return std::move(cause_); }
  void set_cause(ErrorValue cause) { cause_ = std::make_unique<ErrorValue>(std::move(cause)); }

  std::unique_ptr<StoredReference> take_stored_reference() noexcept { return std::move(stored_); }
  void set_stored_reference(std::unique_ptr<StoredReference> ref) noexcept { stored_ = std::move(ref); }

  // Error { status: "GenericFailure", reason: "..." } for fatal diagnostics.
  std::string diagnostic_text() const;

 private:
  Status status_;
  std::string reason_;
  // Members are destroyed in reverse order: the stored reference first, then the
  // reason, then the cause.
  std::unique_ptr<ErrorValue> cause_;
  std::unique_ptr<StoredReference> stored_;
};

// A value or the error value that took its place.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : v_(std::move(value)) {}
  Result(ErrorValue error) noexcept : v_(std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() noexcept { return std::get<0>(v_); }
  const T& value() const noexcept { return std::get<0>(v_); }
  ErrorValue take_error() noexcept { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, ErrorValue> v_;
};

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_ERROR_VALUE_H_
