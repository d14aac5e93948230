// The running total of a walk. Sparse files may each claim up to 2^63 - 1 bytes,
// so a few of them pass 2^64: 128 bits keep every total that a tree can reach exact.
#ifndef DIRTALLY_FOLDER_SIZE_TOTAL_SIZE_H_
#define DIRTALLY_FOLDER_SIZE_TOTAL_SIZE_H_

#include <array>
#include <cstdint>

namespace dirtally {

__extension__ typedef unsigned __int128 TotalSize;  // a GCC and Clang type, not ISO C++

// The total as 64-bit words, least significant first, as a BigInt is built from.
inline std::array<std::uint64_t, 2> total_words(TotalSize total) noexcept {
  return {static_cast<std::uint64_t>(total), static_cast<std::uint64_t>(total >> 64)};
}

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_TOTAL_SIZE_H_
