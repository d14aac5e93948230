/* Exhausted memory on demand, loaded with LD_PRELOAD.
 *
 *   DIRTALLY_NOMEM=PATTERN
 *
 * Once a thread has opened a directory whose path contains PATTERN (opendir, or
 * open of a directory as the scan engine opens its root), every
 * later allocation on that thread fails: malloc, calloc, realloc, posix_memalign,
 * aligned_alloc and memalign return NULL with errno ENOMEM, so operator new throws
 * std::bad_alloc. Only the threads that walk the test's folder are hit; the opendir
 * that trips the switch still gets its stream. Every other thread, and every thread
 * while DIRTALLY_NOMEM is unset or empty, allocates as usual through glibc's own
 * __libc_* entry points, which need no dlsym and so no allocation of their own.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

/* Static TLS: reading it never allocates, unlike a dynamic TLS block. */
static __thread int out_of_memory __attribute__((tls_model("initial-exec")));

static void *refused(void) {
  errno = ENOMEM;
  return NULL;
}

void *malloc(size_t size) { return out_of_memory ? refused() : __libc_malloc(size); }

void *calloc(size_t count, size_t size) { return out_of_memory ? refused() : __libc_calloc(count, size); }

void *realloc(void *ptr, size_t size) {
  /* realloc(p, 0) frees and allocates nothing: let it through. */
  return out_of_memory && size != 0 ? refused() : __libc_realloc(ptr, size);
}

void *memalign(size_t alignment, size_t size) {
  return out_of_memory ? refused() : __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) {
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void *p = memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

static void trip_on(const char *path) {
  const char *pattern = getenv("DIRTALLY_NOMEM");
  if (pattern != NULL && *pattern != '\0' && path != NULL && strstr(path, pattern) != NULL) out_of_memory = 1;
}

DIR *opendir(const char *path) {
  static DIR *(*real_opendir)(const char *);
  if (real_opendir == NULL) real_opendir = (DIR * (*)(const char *)) dlsym(RTLD_NEXT, "opendir");
  DIR *stream = real_opendir(path);
  trip_on(path);
  return stream;
}

int open(const char *path, int flags, ...) {
  static int (*real_open)(const char *, int, ...);
  if (real_open == NULL) real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  const int fd = real_open(path, flags, mode);
  if (flags & O_DIRECTORY) trip_on(path);
  return fd;
}
