// A parallel walk with no engine around it: what many threads sharing one queue of
// directories get out of the disk, for the cold-cache comparison. Each thread takes
// a directory from the queue, opens it by its full path (O_DIRECTORY | O_NOFOLLOW),
// lists it with getdents64, and calls fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW) on
// every entry; subdirectories go back on the queue. It adds st_size of regular files
// (every name of a hard-linked file), follows no symbolic link, and stops at the
// first error.
//
//   walk64 PATH [THREADS]   prints "<total bytes> <entries> <walk nanoseconds>"
//                           (THREADS defaults to 64; entries include the root)
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// The queue: a growing stack of full paths, and how many directories are queued or
// being listed; the walk is over when that count reaches zero.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t more = PTHREAD_COND_INITIALIZER;
static char** queue = NULL;
static size_t queued = 0;
static size_t capacity = 0;
static size_t outstanding = 0;

static void die(const char* what, const char* path) {
  fprintf(stderr, "walk64: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

static void push(char* path) {
  pthread_mutex_lock(&lock);
  if (queued == capacity) {
    capacity = capacity ? capacity * 2 : 1024;
    queue = realloc(queue, capacity * sizeof *queue);
    if (queue == NULL) die("realloc", "queue");
  }
  queue[queued++] = path;
  outstanding++;
  pthread_cond_signal(&more);
  pthread_mutex_unlock(&lock);
}

// The next directory, or NULL when the walk is over.
static char* pop(void) {
  pthread_mutex_lock(&lock);
  while (queued == 0 && outstanding != 0) pthread_cond_wait(&more, &lock);
  char* path = queued ? queue[--queued] : NULL;
  pthread_mutex_unlock(&lock);
  return path;
}

static void done(void) {
  pthread_mutex_lock(&lock);
  if (--outstanding == 0) pthread_cond_broadcast(&more);
  pthread_mutex_unlock(&lock);
}

struct tally {
  uint64_t bytes;
  uint64_t entries;
};

static void list(const char* path, struct tally* t) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die("open", path);
  const size_t base = strlen(path);
  char buf[64 * 1024];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) die("getdents64", path);
    if (n == 0) break;
    for (long off = 0; off < n;) {
      struct linux_dirent64* e = (struct linux_dirent64*)(buf + off);
      off += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      struct stat st;
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) die("fstatat", name);
      t->entries++;
      if (S_ISREG(st.st_mode)) t->bytes += (uint64_t)st.st_size;
      if (S_ISDIR(st.st_mode)) {
        const size_t len = strlen(name);
        char* sub = malloc(base + 1 + len + 1);
        if (sub == NULL) die("malloc", path);
        memcpy(sub, path, base);
        sub[base] = '/';
        memcpy(sub + base + 1, name, len + 1);
        push(sub);
      }
    }
  }
  close(fd);
}

static void* worker(void* arg) {
  struct tally* t = arg;
  for (char* path; (path = pop()) != NULL;) {
    list(path, t);
    free(path);
    done();
  }
  return NULL;
}

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: walk64 PATH [THREADS]\n");
    return 2;
  }
  const int threads = argc == 3 ? atoi(argv[2]) : 64;
  if (threads < 1) {
    fprintf(stderr, "walk64: THREADS must be at least 1\n");
    return 2;
  }
  char* root = strdup(argv[1]);
  for (size_t n = strlen(root); n > 1 && root[n - 1] == '/'; n--) root[n - 1] = '\0';
  const uint64_t t0 = now_ns();
  struct stat st;
  if (lstat(root, &st) != 0) die("lstat", root);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    die("root", root);
  }
  push(root);
  pthread_t* ids = calloc((size_t)threads, sizeof *ids);
  struct tally* tallies = calloc((size_t)threads, sizeof *tallies);
  if (ids == NULL || tallies == NULL) die("calloc", "threads");
  for (int i = 0; i < threads; i++) {
    if (pthread_create(&ids[i], NULL, worker, &tallies[i]) != 0) die("pthread_create", root);
  }
  uint64_t bytes = 0;
  uint64_t entries = 1;
  for (int i = 0; i < threads; i++) {
    pthread_join(ids[i], NULL);
    bytes += tallies[i].bytes;
    entries += tallies[i].entries;
  }
  const uint64_t t1 = now_ns();
  printf("%llu %llu %llu\n", (unsigned long long)bytes, (unsigned long long)entries, (unsigned long long)(t1 - t0));
  return 0;
}
