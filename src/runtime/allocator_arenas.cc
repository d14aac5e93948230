#include "runtime/allocator_arenas.h"

#include <malloc.h>
#include <sys/resource.h>

namespace dirtally::runtime {

void share_arenas_under_address_limit() noexcept {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  // Status not examined: without it, the allocator keeps its own choice.
  (void)::mallopt(M_ARENA_MAX, kArenasUnderAddressLimit);
}

}  // namespace dirtally::runtime
