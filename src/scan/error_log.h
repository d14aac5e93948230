// The errors of a scan in walk order: every one in collect mode, only the first in
// throw mode, where work after a known error is not worth doing.
#ifndef DIRTALLY_SCAN_ERROR_LOG_H_
#define DIRTALLY_SCAN_ERROR_LOG_H_

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "scan/order_key.h"
#include "scan/scan.h"

namespace dirtally::scan::detail {

class ErrorLog {
 public:
  explicit ErrorLog(ErrorMode mode) noexcept : mode_(mode) {}

  void record(OrderKey key, std::string path, int os_error, FailedCall call) {
    std::lock_guard lock(mu_);
    if (mode_ == ErrorMode::Throw) {
      if (!errors_.empty() && !(key < errors_.front().key)) return;
      errors_.clear();
    }
    errors_.push_back(Keyed{std::move(key), ScanError{std::move(path), os_error, call}});
    any_.store(true, std::memory_order_relaxed);
  }

  // Throw mode: whether an error is known that comes before the event of `key()`.
  template <typename MakeKey>
  bool after_known_error(MakeKey&& key) {
    if (mode_ != ErrorMode::Throw || !any_.load(std::memory_order_relaxed)) return false;
    OrderKey made = key();
    std::lock_guard lock(mu_);
    return !errors_.empty() && errors_.front().key < made;
  }
  bool any() const noexcept { return any_.load(std::memory_order_relaxed); }

  // Once the work is over.
  std::vector<ScanError> take_in_walk_order() {
    std::lock_guard lock(mu_);
    std::sort(errors_.begin(), errors_.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<ScanError> out;
    out.reserve(errors_.size());
    for (Keyed& error : errors_) out.push_back(std::move(error.error));
    errors_.clear();
    return out;
  }

 private:
  struct Keyed {
    OrderKey key;
    ScanError error;
  };
  const ErrorMode mode_;
  std::mutex mu_;
  std::vector<Keyed> errors_;  // [mu_] throw mode: at most the first
  std::atomic<bool> any_{false};
};

}  // namespace dirtally::scan::detail

#endif  // DIRTALLY_SCAN_ERROR_LOG_H_
