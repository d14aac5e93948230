// Waiting on a 32-bit atomic word until it changes, and waking its waiters: what
// std::atomic<std::uint32_t>::wait and notify_all do, by the futex call itself,
// because GCC 10's library (the prebuilt objects' compiler) has no atomic waiting.
#ifndef DIRTALLY_SCAN_FUTEX_WORD_H_
#define DIRTALLY_SCAN_FUTEX_WORD_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace dirtally::scan::detail {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex call reads the atomic word as a plain 32-bit word");

inline std::uint32_t* futex_address(std::atomic<std::uint32_t>& word) noexcept {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Returns once the word no longer holds `seen`. The kernel compares the word with
// `seen` before sleeping, so a change made just before the call is never slept
// through; an interrupted or spurious wake-up looks again.
inline void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
  while (word.load(std::memory_order_seq_cst) == seen) {
    (void)::syscall(SYS_futex, futex_address(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
}

inline void wake_all_waiters(std::atomic<std::uint32_t>& word) noexcept {
  (void)::syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace dirtally::scan::detail

#endif  // DIRTALLY_SCAN_FUTEX_WORD_H_
