// Test-only preload for the JavaScript tests under TSan (scripts/sanitize.js puts it
// after libtsan in LD_PRELOAD): tells TSan of every close made through syscall(2).
// Unless built with TSan itself, libuv closes its descriptors so (uv__close_nocancel),
// and TSan, never seeing the close, takes a descriptor number opened again later
// (by the walk's opendir, say) for the old one: closing the directory stream then
// looks like a race with whatever libuv last did with that number (epoll_pwait on a
// Worker's loop, an eventfd read, a thread-pool open). This is what libuv does
// itself when built with TSan.
#include <dlfcn.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>

extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
extern "C" void __sanitizer_syscall_post_impl_close(long res, long fd);

extern "C" __attribute__((visibility("default"))) long syscall(long number, ...) {
  // Six arguments, as many as the kernel takes; those not passed are never used.
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& arg : a) arg = va_arg(ap, long);
  va_end(ap);
  using Syscall = long (*)(long, ...);
  static const auto next = reinterpret_cast<Syscall>(::dlsym(RTLD_NEXT, "syscall"));
  if (number != SYS_close) return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  __sanitizer_syscall_pre_impl_close(a[0]);
  const long result = next(number, a[0]);
  const int saved = errno;
  __sanitizer_syscall_post_impl_close(result, a[0]);
  errno = saved;
  return result;
}
