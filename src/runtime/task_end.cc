#include "runtime/task_end.h"

namespace dirtally::runtime {

PanicPayload::PanicPayload(std::exception_ptr exception) noexcept
    : exception_(std::move(exception)) {
  if (exception_ == nullptr) return;
  // The only way to look at an exception_ptr's type is to rethrow it.
  try {
    std::rethrow_exception(exception_);
  } catch (const char* text) {
    static_text_ = text;
  } catch (...) {
  }
}

}  // namespace dirtally::runtime
