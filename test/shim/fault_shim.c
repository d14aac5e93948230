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
 *           DTUNKNOWN (readdir only): the record comes back with d_type DT_UNKNOWN.
 *   PATTERN a substring of the path; a trailing '$' anchors it at the end. It runs
 *           to the end of the rule, so it may hold ':' (never ';').
 *   skip=N  the first N matching calls are left alone (readdir: the first N
 *           names other than "." and ".." read from matching streams);
 *   times=M at most M calls fire (default: all).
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
#include <sys/stat.h>
#include <unistd.h>

#define MAX_RULES 32

enum op { OP_OPENDIR, OP_READDIR, OP_LSTAT, OP_STAT, OP_COUNT };
static const char *const op_names[OP_COUNT] = {"opendir", "readdir", "lstat", "stat"};

enum action { ACT_ERRNO, ACT_UNLINK, ACT_RENAME, ACT_DTUNKNOWN };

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

#define INTERPOSED(X) X(stat) X(lstat) X(stat64) X(lstat64) X(opendir) X(closedir) X(readdir) X(readdir64)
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
