/* A ceiling on the addon's threads, loaded with LD_PRELOAD.
 *
 *   DIRTALLY_THREADS=N
 *
 * Of the threads started through std::thread (whose start routine lies in
 * libstdc++, or in the addon itself when libstdc++ is linked into it), the first N
 * start and every later one fails with EAGAIN, as under a tight RLIMIT_NPROC or
 * address-space limit. Node.js starts its own threads through libuv, whose start
 * routines lie in the node executable: those always start. Unset or empty, nothing
 * changes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static int counted(void *(*start)(void *)) {
  Dl_info info;
  if (dladdr((void *)start, &info) == 0 || info.dli_fname == NULL) return 0;
  /* The file's own name: the folders above it may say anything (a node binary kept
   * under a cache folder named after this project, say). */
  const char *slash = strrchr(info.dli_fname, '/');
  const char *name = slash != NULL ? slash + 1 : info.dli_fname;
  return strstr(name, "libstdc++") != NULL || strstr(name, "dirtally") != NULL;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  static create_fn real_create;
  static atomic_long started;
  if (real_create == NULL) real_create = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  const char *limit = getenv("DIRTALLY_THREADS");
  if (limit != NULL && *limit != '\0' && counted(start)) {
    if (atomic_fetch_add(&started, 1) >= atol(limit)) return EAGAIN;
  }
  return real_create(thread, attr, start, arg);
}
