/* Fault injection for the addon's system calls, loaded with LD_PRELOAD.
 *
 * Interposes opendir, readdir (and readdir64, its alias that Node.js itself
 * imports), closedir, stat and lstat (and stat64, lstat64, __xstat, __lxstat). dirtally.node imports
 * opendir, readdir, closedir, stat@GLIBC_2.33 and lstat@GLIBC_2.33 on glibc 2.36
 * (`nm -D build/dirtally.node`); the unversioned definitions here satisfy those
 * references. Every call whose path matches no rule goes straight to the next
 * definition (dlsym RTLD_NEXT), so Node.js's own calls (module loading, libuv)
 * pass through untouched as long as the patterns name the test's own folder.
 *
 *   DIRTALLY_SHIM="RULE[;RULE...]"
 *   RULE = OP:ACTION[:skip=N][:times=M]:PATTERN
 *
 *   OP      opendir | readdir | lstat | stat
 *   ACTION  an errno name (EIO, EACCES, ENAMETOOLONG, EMFILE, EINTR, ENOENT, ...)
 *           or number: the call fails with it, the real call is not made;
 *           UNLINK: the path is removed for real (unlink, else rmdir), then the
 *           real call is made: the entry vanished just before it;
 *           RENAME: DIRTALLY_SHIM_RENAME_FROM is renamed to DIRTALLY_SHIM_RENAME_TO,
 *           then the real call is made: the tree moved away mid-walk;
 *           DTUNKNOWN (readdir only): the record comes back with d_type DT_UNKNOWN;
 *           HANG: the call never returns, as a call into a stuck network mount
 *           does (the thread sleeps until the process ends).
 *   PATTERN a substring of the path; a trailing '$' anchors it at the end. It runs
 *           to the end of the rule, so it may hold ':' (never ';').
 *   skip=N  the first N matching calls are left alone (readdir: the first N
 *           names other than "." and ".." read from matching streams);
 *   times=M at most M calls fire (default: all).
 *
 * The calls relative to an open directory, as the scan engine makes them, come
 * under the same rules: opendir also covers open, openat and openat2 (through
 * syscall(2)) of a directory (O_DIRECTORY); lstat covers fstatat with
 * AT_SYMLINK_NOFOLLOW (and fstatat64, __fxstatat, __fxstatat64), stat covers it
 * without; readdir covers getdents64 (through syscall(2)), where skip counts calls
 * rather than names. Their path is that of the directory descriptor, as it was
 * opened, '/', and the name given: the shim keeps the path of every directory
 * descriptor opened while rules exist.
 *
 * The path of a readdir call is its stream's directory, as opendir got it; for
 * DTUNKNOWN it is that directory's path, '/', and the record's name. Rules are
 * tried in order; the first whose pattern matches decides (and counts) the call.
 *
 * DIRTALLY_SHIM_LOG=file appends one line "OP ACTION PATH" for each call a rule
 * fired on, so a test can tell a fault that was injected from one that never was.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MAX_RULES 32

enum op { OP_OPENDIR, OP_READDIR, OP_LSTAT, OP_STAT, OP_COUNT };
static const char *const op_names[OP_COUNT] = {"opendir", "readdir", "lstat", "stat"};

enum action { ACT_ERRNO, ACT_UNLINK, ACT_RENAME, ACT_DTUNKNOWN, ACT_HANG };

struct rule {
  enum op op;
  enum action action;
  int error;
  char action_text[24];
  unsigned long skip;
  unsigned long times;
  char *pattern;
  size_t pattern_len;
  int anchored;
  unsigned long matched; /* atomic */
  unsigned long fired;   /* atomic */
};

static struct rule rules[MAX_RULES];
static int rule_count;
static int have_op[OP_COUNT];
static int have_dtunknown;
static const char *log_path;
static const char *rename_from;
static const char *rename_to;

static const struct {
  const char *name;
  int value;
} errno_names[] = {
    {"EIO", EIO},         {"EACCES", EACCES}, {"ENAMETOOLONG", ENAMETOOLONG}, {"EMFILE", EMFILE},
    {"ENFILE", ENFILE},   {"EINTR", EINTR},   {"ENOENT", ENOENT},             {"ENOTDIR", ENOTDIR},
    {"ELOOP", ELOOP},     {"ENOMEM", ENOMEM}, {"EBADF", EBADF},               {"EPERM", EPERM},
    {"EOVERFLOW", EOVERFLOW}, {"ESTALE", ESTALE}, {"EAGAIN", EAGAIN},
};

static void die(const char *what, const char *rule_text) {
  /* A rule the shim cannot read must fail the test, not be ignored. */
  char line[512];
  int n = snprintf(line, sizeof line, "dirtally fault shim: %s: %s\n", what, rule_text);
  if (n > 0) (void)!write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  _exit(97);
}

static void parse_rule(char *text) {
  if (rule_count == MAX_RULES) die("too many rules", text);
  struct rule *r = &rules[rule_count];
  memset(r, 0, sizeof *r);
  r->times = (unsigned long)-1;
  char *op = text;
  char *colon = strchr(op, ':');
  if (colon == NULL) die("no action", text);
  *colon = '\0';
  int found = 0;
  for (int i = 0; i < OP_COUNT; i++) {
    if (strcmp(op, op_names[i]) == 0) {
      r->op = (enum op)i;
      found = 1;
    }
  }
  if (!found) die("unknown call", op);
  char *action = colon + 1;
  colon = strchr(action, ':');
  if (colon == NULL) die("no pattern", action);
  *colon = '\0';
  snprintf(r->action_text, sizeof r->action_text, "%s", action);
  if (strcmp(action, "UNLINK") == 0) {
    r->action = ACT_UNLINK;
  } else if (strcmp(action, "RENAME") == 0) {
    if (rename_from == NULL || rename_to == NULL) die("RENAME needs DIRTALLY_SHIM_RENAME_FROM and _TO", action);
    r->action = ACT_RENAME;
  } else if (strcmp(action, "HANG") == 0) {
    r->action = ACT_HANG;
  } else if (strcmp(action, "DTUNKNOWN") == 0) {
    if (r->op != OP_READDIR) die("DTUNKNOWN is for readdir only", action);
    r->action = ACT_DTUNKNOWN;
    have_dtunknown = 1;
  } else {
    r->action = ACT_ERRNO;
    char *end;
    long number = strtol(action, &end, 10);
    if (*action != '\0' && *end == '\0' && number > 0) {
      r->error = (int)number;
    } else {
      for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; i++) {
        if (strcmp(action, errno_names[i].name) == 0) r->error = errno_names[i].value;
      }
      if (r->error == 0) die("unknown action", action);
    }
  }
  char *rest = colon + 1;
  for (;;) {
    unsigned long *field = NULL;
    if (strncmp(rest, "skip=", 5) == 0) field = &r->skip;
    if (strncmp(rest, "times=", 6) == 0) field = &r->times;
    if (field == NULL) break;
    char *value = strchr(rest, '=') + 1;
    char *end;
    *field = strtoul(value, &end, 10);
    if (end == value || *end != ':') die("bad count", rest);
    rest = end + 1;
  }
  if (*rest == '\0') die("empty pattern", text);
  r->pattern_len = strlen(rest);
  if (r->pattern_len > 1 && rest[r->pattern_len - 1] == '$') {
    r->anchored = 1;
    r->pattern_len--;
  }
  r->pattern = strndup(rest, r->pattern_len);
  if (r->pattern == NULL) die("out of memory", rest);
  have_op[r->op] = 1;
  rule_count++;
}

__attribute__((constructor)) static void load_rules(void) {
  log_path = getenv("DIRTALLY_SHIM_LOG");
  rename_from = getenv("DIRTALLY_SHIM_RENAME_FROM");
  rename_to = getenv("DIRTALLY_SHIM_RENAME_TO");
  const char *rules = getenv("DIRTALLY_SHIM");
  if (rules == NULL || *rules == '\0') return;
  char *copy = strdup(rules);
  if (copy == NULL) die("out of memory", rules);
  char *save = NULL;
  for (char *text = strtok_r(copy, ";", &save); text != NULL; text = strtok_r(NULL, ";", &save)) {
    if (*text != '\0') parse_rule(text);
  }
  free(copy); /* the rules hold copies of their patterns */
}

static int pattern_matches(const struct rule *r, const char *path) {
  if (r->anchored) {
    size_t len = strlen(path);
    return len >= r->pattern_len && memcmp(path + len - r->pattern_len, r->pattern, r->pattern_len) == 0;
  }
  return strstr(path, r->pattern) != NULL;
}

static struct rule *first_match(enum op op, const char *path, int dtunknown) {
  if (!have_op[op] || path == NULL) return NULL;
  for (int i = 0; i < rule_count; i++) {
    struct rule *r = &rules[i];
    if (r->op != op || (r->action == ACT_DTUNKNOWN) != dtunknown) continue;
    if (pattern_matches(r, path)) return r;
  }
  return NULL;
}

/* Whether a matched call fires: past the skipped calls, within `times`. */
static int fires(struct rule *r, int counts_as_match) {
  if (counts_as_match) {
    if (__atomic_fetch_add(&r->matched, 1, __ATOMIC_SEQ_CST) < r->skip) return 0;
  } else if (__atomic_load_n(&r->matched, __ATOMIC_SEQ_CST) < r->skip) {
    return 0;
  }
  return __atomic_fetch_add(&r->fired, 1, __ATOMIC_SEQ_CST) < r->times;
}

static void log_fired(const struct rule *r, const char *path) {
  if (log_path == NULL) return;
  const int saved = errno;
  const int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    size_t len = strlen(op_names[r->op]) + strlen(r->action_text) + strlen(path) + 3;
    char *line = malloc(len + 1);
    if (line != NULL) {
      snprintf(line, len + 1, "%s %s %s\n", op_names[r->op], r->action_text, path);
      (void)!write(fd, line, len);
      free(line);
    }
    close(fd);
  }
  errno = saved;
}

/* Logs the firing and does what the rule says; 1 when the call must fail (errno set). */
static int apply(struct rule *r, const char *path) {
  log_fired(r, path);
  switch (r->action) {
    case ACT_ERRNO:
      errno = r->error;
      return 1;
    case ACT_UNLINK:
      if (unlink(path) != 0) (void)rmdir(path);
      return 0;
    case ACT_RENAME:
      (void)rename(rename_from, rename_to);
      return 0;
    case ACT_DTUNKNOWN:
      return 0;
    case ACT_HANG:
      for (;;) pause();
  }
  return 0;
}

/* The next definition of each call, looked up when the library loads. A lookup on
 * first use can deadlock: a sanitizer's symbolizer calls lstat from inside
 * dl_iterate_phdr, which holds the loader's write lock, and dlsym then waits for
 * the loader's main lock, held by a dlopen in another thread (a Worker loading
 * the addon) that waits for the write lock. The lookup on use stays for calls
 * made before the constructor ran (threads may race to store it: they store the
 * same value). */
static void *next_definition(void **slot, const char *name) {
  void *next = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (next == NULL) {
    next = dlsym(RTLD_NEXT, name);
    if (next == NULL) die("no next definition", name);
    __atomic_store_n(slot, next, __ATOMIC_RELEASE);
  }
  return next;
}

#define INTERPOSED(X)                                                                                  \
  X(stat) X(lstat) X(stat64) X(lstat64) X(opendir) X(closedir) X(readdir) X(readdir64) X(open) X(open64) \
  X(openat) X(openat64) X(close) X(fstatat) X(fstatat64) X(syscall)
#define NEXT_SLOT(name) static void *next_##name##_slot;
INTERPOSED(NEXT_SLOT)
#define RESOLVE_NEXT(name) (void)next_definition(&next_##name##_slot, #name);
__attribute__((constructor)) static void resolve_next_definitions(void) { INTERPOSED(RESOLVE_NEXT) }

#define NEXT(type, name) type next_##name = (type)next_definition(&next_##name##_slot, #name);

/* ------------------------------------------------------------ status reads */

typedef int (*stat_fn)(const char *, struct stat *);
typedef int (*stat64_fn)(const char *, struct stat64 *);

static int intercept(enum op op, const char *path) {
  struct rule *r = first_match(op, path, 0);
  return r != NULL && fires(r, 1) && apply(r, path);
}

int stat(const char *path, struct stat *st) {
  NEXT(stat_fn, stat)
  if (intercept(OP_STAT, path)) return -1;
  return next_stat(path, st);
}

int lstat(const char *path, struct stat *st) {
  NEXT(stat_fn, lstat)
  if (intercept(OP_LSTAT, path)) return -1;
  return next_lstat(path, st);
}

int stat64(const char *path, struct stat64 *st) {
  NEXT(stat64_fn, stat64)
  if (intercept(OP_STAT, path)) return -1;
  return next_stat64(path, st);
}

int lstat64(const char *path, struct stat64 *st) {
  NEXT(stat64_fn, lstat64)
  if (intercept(OP_LSTAT, path)) return -1;
  return next_lstat64(path, st);
}

/* An object built against glibc before 2.33 (the prebuilt ones) reaches stat and
 * lstat through __xstat and __lxstat. Since 2.33 these are compatibility symbols,
 * which dlsym does not find: dlvsym names their first version. */
typedef int (*xstat_fn)(int, const char *, struct stat *);

static xstat_fn next_xstat_entry(xstat_fn *slot, const char *name) {
  xstat_fn next = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (next != NULL) return next;
  void *found = dlsym(RTLD_NEXT, name);
#if defined(__x86_64__)
  if (found == NULL) found = dlvsym(RTLD_NEXT, name, "GLIBC_2.2.5");
#elif defined(__aarch64__)
  if (found == NULL) found = dlvsym(RTLD_NEXT, name, "GLIBC_2.17");
#endif
  if (found == NULL) die("no next definition", name);
  next = (xstat_fn)found;
  __atomic_store_n(slot, next, __ATOMIC_RELEASE);
  return next;
}

int __xstat(int version, const char *path, struct stat *st) {
  static xstat_fn slot;
  xstat_fn next = next_xstat_entry(&slot, "__xstat");
  if (intercept(OP_STAT, path)) return -1;
  return next(version, path, st);
}

int __lxstat(int version, const char *path, struct stat *st) {
  static xstat_fn slot;
  xstat_fn next = next_xstat_entry(&slot, "__lxstat");
  if (intercept(OP_LSTAT, path)) return -1;
  return next(version, path, st);
}

/* ------------------------------------------------------- directory streams */

/* The directory path of each open stream, kept only while readdir rules exist. */
struct stream_path {
  DIR *stream;
  char *path;
};
static struct stream_path *streams;
static size_t stream_count, stream_room;
static pthread_mutex_t streams_lock = PTHREAD_MUTEX_INITIALIZER;

static void remember_stream(DIR *stream, const char *path) {
  char *copy = strdup(path);
  if (copy == NULL) return;
  pthread_mutex_lock(&streams_lock);
  if (stream_count == stream_room) {
    size_t room = stream_room ? 2 * stream_room : 64;
    struct stream_path *grown = realloc(streams, room * sizeof *grown);
    if (grown == NULL) {
      pthread_mutex_unlock(&streams_lock);
      free(copy);
      return;
    }
    streams = grown;
    stream_room = room;
  }
  streams[stream_count++] = (struct stream_path){stream, copy};
  pthread_mutex_unlock(&streams_lock);
}

static void forget_stream(DIR *stream) {
  pthread_mutex_lock(&streams_lock);
  for (size_t i = 0; i < stream_count; i++) {
    if (streams[i].stream == stream) {
      free(streams[i].path);
      streams[i] = streams[--stream_count];
      break;
    }
  }
  pthread_mutex_unlock(&streams_lock);
}

/* A copy of the stream's directory path (the caller frees it), or NULL. */
static char *stream_path_of(DIR *stream) {
  char *copy = NULL;
  pthread_mutex_lock(&streams_lock);
  for (size_t i = 0; i < stream_count; i++) {
    if (streams[i].stream == stream) {
      copy = strdup(streams[i].path);
      break;
    }
  }
  pthread_mutex_unlock(&streams_lock);
  return copy;
}

typedef DIR *(*opendir_fn)(const char *);
typedef int (*closedir_fn)(DIR *);

DIR *opendir(const char *path) {
  NEXT(opendir_fn, opendir)
  if (intercept(OP_OPENDIR, path)) return NULL;
  DIR *stream = next_opendir(path);
  if (stream != NULL && have_op[OP_READDIR]) remember_stream(stream, path);
  return stream;
}

int closedir(DIR *stream) {
  NEXT(closedir_fn, closedir)
  if (have_op[OP_READDIR]) forget_stream(stream);
  return next_closedir(stream);
}

static int is_dot_or_dot_dot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/* Both readdir and readdir64 come here; `next` is the matching real one. */
static void *read_record(DIR *stream, void *(*next)(DIR *), size_t name_offset, size_t type_offset) {
  if (!have_op[OP_READDIR]) return next(stream);
  /* The caller tells the end from a failure by errno: keep the one it set. */
  const int caller_errno = errno;
  char *dir = stream_path_of(stream);
  errno = caller_errno;
  if (dir == NULL) return next(stream);
  struct rule *r = first_match(OP_READDIR, dir, 0);
  if (r != NULL && fires(r, 0) && apply(r, dir)) {
    free(dir);
    return NULL; /* errno set by apply */
  }
  errno = caller_errno;
  void *record = next(stream);
  const int read_errno = errno;
  if (record != NULL) {
    const char *name = (const char *)record + name_offset;
    if (r != NULL && !is_dot_or_dot_dot(name)) __atomic_fetch_add(&r->matched, 1, __ATOMIC_SEQ_CST);
    if (have_dtunknown && !is_dot_or_dot_dot(name)) {
      size_t len = strlen(dir) + 1 + strlen(name);
      char *full = malloc(len + 1);
      if (full != NULL) {
        snprintf(full, len + 1, "%s/%s", dir, name);
        struct rule *unknown = first_match(OP_READDIR, full, 1);
        if (unknown != NULL && fires(unknown, 1)) {
          apply(unknown, full);
          *((unsigned char *)record + type_offset) = DT_UNKNOWN;
        }
        free(full);
      }
    }
  }
  free(dir);
  errno = read_errno;
  return record;
}

typedef struct dirent *(*readdir_fn)(DIR *);
typedef struct dirent64 *(*readdir64_fn)(DIR *);

static void *call_readdir(DIR *stream) {
  NEXT(readdir_fn, readdir)
  return next_readdir(stream);
}

static void *call_readdir64(DIR *stream) {
  NEXT(readdir64_fn, readdir64)
  return next_readdir64(stream);
}

struct dirent *readdir(DIR *stream) {
  return read_record(stream, call_readdir, offsetof(struct dirent, d_name), offsetof(struct dirent, d_type));
}

struct dirent64 *readdir64(DIR *stream) {
  return read_record(stream, call_readdir64, offsetof(struct dirent64, d_name),
                     offsetof(struct dirent64, d_type));
}

/* ------------------------------------------- calls relative to a directory */

/* The path of each directory descriptor opened while rules exist, by number. */
#define MAX_TRACKED_FD 65536
static char *fd_paths[MAX_TRACKED_FD];
static pthread_mutex_t fd_paths_lock = PTHREAD_MUTEX_INITIALIZER;

static void remember_fd(int fd, const char *path) {
  if (rule_count == 0 || fd < 0 || fd >= MAX_TRACKED_FD || path == NULL) return;
  char *copy = strdup(path);
  pthread_mutex_lock(&fd_paths_lock);
  free(fd_paths[fd]);
  fd_paths[fd] = copy;
  pthread_mutex_unlock(&fd_paths_lock);
}

static void forget_fd(int fd) {
  if (rule_count == 0 || fd < 0 || fd >= MAX_TRACKED_FD) return;
  pthread_mutex_lock(&fd_paths_lock);
  free(fd_paths[fd]);
  fd_paths[fd] = NULL;
  pthread_mutex_unlock(&fd_paths_lock);
}

/* A copy of the path of directory descriptor `fd` (the caller frees it), or NULL. */
static char *fd_path(int fd) {
  if (fd < 0 || fd >= MAX_TRACKED_FD) return NULL;
  pthread_mutex_lock(&fd_paths_lock);
  char *copy = fd_paths[fd] != NULL ? strdup(fd_paths[fd]) : NULL;
  pthread_mutex_unlock(&fd_paths_lock);
  return copy;
}

/* The path of `name` relative to `dir_fd`, as a copy the caller frees, or NULL when
 * the descriptor's path is not known. */
static char *path_at(int dir_fd, const char *name) {
  if (rule_count == 0 || name == NULL) return NULL;
  if (name[0] == '/' || dir_fd == AT_FDCWD) return strdup(name);
  if (dir_fd < 0 || dir_fd >= MAX_TRACKED_FD) return NULL;
  char *full = NULL;
  pthread_mutex_lock(&fd_paths_lock);
  const char *dir = fd_paths[dir_fd];
  if (dir != NULL) {
    size_t len = strlen(dir) + 1 + strlen(name);
    full = malloc(len + 1);
    if (full != NULL) snprintf(full, len + 1, "%s/%s", dir, name);
  }
  pthread_mutex_unlock(&fd_paths_lock);
  return full;
}

/* A directory opened at `path` (owned by the caller): fails by rule, or is made by
 * `real_open` and remembered. */
static long open_directory(char *path, long (*real_open)(void *), void *args) {
  if (intercept(OP_OPENDIR, path)) {
    free(path);
    return -1;
  }
  long fd = real_open(args);
  const int saved = errno;
  if (fd >= 0) remember_fd((int)fd, path);
  free(path);
  errno = saved;
  return fd;
}

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*close_fn)(int);

struct open_args {
  int dir_fd;
  const char *path;
  int flags;
  mode_t mode;
  void *next;
};

static long call_open(void *p) {
  struct open_args *a = p;
  return ((open_fn)a->next)(a->path, a->flags, a->mode);
}

static long call_openat(void *p) {
  struct open_args *a = p;
  return ((openat_fn)a->next)(a->dir_fd, a->path, a->flags, a->mode);
}

#define MODE_ARG(flags)                                   \
  mode_t mode = 0;                                        \
  if ((flags) & (O_CREAT | O_TMPFILE)) {                  \
    va_list ap;                                           \
    va_start(ap, flags);                                  \
    mode = va_arg(ap, mode_t);                            \
    va_end(ap);                                           \
  }

#define OPEN_BODY(name)                                                                     \
  NEXT(open_fn, name)                                                                       \
  MODE_ARG(flags)                                                                           \
  if (rule_count == 0 || !(flags & O_DIRECTORY)) return next_##name(path, flags, mode);     \
  struct open_args a = {AT_FDCWD, path, flags, mode, (void *)next_##name};                  \
  return (int)open_directory(strdup(path), call_open, &a);

#define OPENAT_BODY(name)                                                                   \
  NEXT(openat_fn, name)                                                                     \
  MODE_ARG(flags)                                                                           \
  if (rule_count == 0 || !(flags & O_DIRECTORY)) return next_##name(dir_fd, path, flags, mode); \
  struct open_args a = {dir_fd, path, flags, mode, (void *)next_##name};                    \
  return (int)open_directory(path_at(dir_fd, path), call_openat, &a);

int open(const char *path, int flags, ...) { OPEN_BODY(open) }
int open64(const char *path, int flags, ...) { OPEN_BODY(open64) }
int openat(int dir_fd, const char *path, int flags, ...) { OPENAT_BODY(openat) }
int openat64(int dir_fd, const char *path, int flags, ...) { OPENAT_BODY(openat64) }

int close(int fd) {
  NEXT(close_fn, close)
  forget_fd(fd);
  return next_close(fd);
}

/* A status read relative to `dir_fd`: 1 when a rule makes it fail (errno set). */
static int intercept_at(int dir_fd, const char *name, int flags) {
  if (rule_count == 0) return 0;
  char *path = path_at(dir_fd, name);
  if (path == NULL) return 0;
  const int failed = intercept((flags & AT_SYMLINK_NOFOLLOW) ? OP_LSTAT : OP_STAT, path);
  free(path);
  return failed;
}

typedef int (*fstatat_fn)(int, const char *, struct stat *, int);
typedef int (*fstatat64_fn)(int, const char *, struct stat64 *, int);

int fstatat(int dir_fd, const char *name, struct stat *st, int flags) {
  NEXT(fstatat_fn, fstatat)
  if (intercept_at(dir_fd, name, flags)) return -1;
  return next_fstatat(dir_fd, name, st, flags);
}

int fstatat64(int dir_fd, const char *name, struct stat64 *st, int flags) {
  NEXT(fstatat64_fn, fstatat64)
  if (intercept_at(dir_fd, name, flags)) return -1;
  return next_fstatat64(dir_fd, name, st, flags);
}

/* Objects built against glibc before 2.33 reach fstatat through __fxstatat. */
typedef int (*fxstatat_fn)(int, int, const char *, struct stat *, int);

static fxstatat_fn next_fxstatat_entry(fxstatat_fn *slot, const char *name) {
  /* The same lookup as __xstat's; through void (*)(void), the cast of no particular type. */
  return (fxstatat_fn)(void (*)(void))next_xstat_entry((xstat_fn *)(void *)slot, name);
}

int __fxstatat(int version, int dir_fd, const char *name, struct stat *st, int flags) {
  static fxstatat_fn slot;
  fxstatat_fn next = next_fxstatat_entry(&slot, "__fxstatat");
  if (intercept_at(dir_fd, name, flags)) return -1;
  return next(version, dir_fd, name, st, flags);
}

int __fxstatat64(int version, int dir_fd, const char *name, struct stat *st, int flags) {
  static fxstatat_fn slot;
  fxstatat_fn next = next_fxstatat_entry(&slot, "__fxstatat64");
  if (intercept_at(dir_fd, name, flags)) return -1;
  return next(version, dir_fd, name, st, flags);
}

/* openat2 and getdents64, which the engine makes through syscall(2). Six argument
 * words are passed on whatever the call: the ABI lets a callee ignore the rest. */
typedef long (*syscall_fn)(long, long, long, long, long, long, long);

struct syscall_args {
  long number;
  long a[6];
  syscall_fn next;
};

static long call_syscall(void *p) {
  struct syscall_args *s = p;
  return s->next(s->number, s->a[0], s->a[1], s->a[2], s->a[3], s->a[4], s->a[5]);
}

long syscall(long number, ...) {
  NEXT(syscall_fn, syscall)
  struct syscall_args s = {number, {0}, next_syscall};
  va_list ap;
  va_start(ap, number);
  for (int i = 0; i < 6; i++) s.a[i] = va_arg(ap, long);
  va_end(ap);
  if (rule_count != 0 && number == SYS_openat2) {
    /* struct open_how begins with its 64-bit flags. */
    const uint64_t flags = *(const uint64_t *)s.a[2];
    if (flags & O_DIRECTORY) return open_directory(path_at((int)s.a[0], (const char *)s.a[1]), call_syscall, &s);
  }
  if (rule_count != 0 && number == SYS_getdents64 && have_op[OP_READDIR]) {
    char *dir = fd_path((int)s.a[0]);
    if (dir != NULL) {
      const int failed = intercept(OP_READDIR, dir);
      free(dir);
      if (failed) return -1;
    }
  }
  return call_syscall(&s);
}
