// The C library's allocator under a limit of the process's address space. glibc gives
// each thread that allocates an arena of its own, reserving 64 MiB of address space
// (128 MiB on some systems) for each: a pool of one worker per CPU can take more
// than a limit of a gigabyte leaves once Node.js has its own, and every allocation
// on a worker then fails. Under such a limit the threads share a few arenas instead.
#ifndef DIRTALLY_RUNTIME_ALLOCATOR_ARENAS_H_
#define DIRTALLY_RUNTIME_ALLOCATOR_ARENAS_H_

namespace dirtally::runtime {

// Called before the pool starts: where the process's address space is limited, no
// more arenas than `kArenasUnderAddressLimit`. Elsewhere, nothing changes.
void share_arenas_under_address_limit() noexcept;

inline constexpr int kArenasUnderAddressLimit = 2;

}  // namespace dirtally::runtime

#endif  // DIRTALLY_RUNTIME_ALLOCATOR_ARENAS_H_
