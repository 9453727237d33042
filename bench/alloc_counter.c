/* Preloaded into a benchmarked process: counts heap allocations (malloc,
 * calloc, realloc, aligned forms; operator new goes through malloc) and
 * writes the running total to the file named by ALLOC_COUNT_FILE every
 * 100 ms, so a benchmark reads the count before and after a fixed load.
 * A benchmark aid only; never part of the product. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static atomic_ulong allocations;

static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static int (*real_posix_memalign)(void**, size_t, size_t);
static void* (*real_aligned_alloc)(size_t, size_t);

/* dlsym may itself call calloc before real_calloc is known. */
static char bootstrap[4096];
static size_t bootstrap_used;

static void* bootstrap_alloc(size_t n) {
  size_t at = (bootstrap_used + 15) & ~(size_t)15;
  if (at + n > sizeof bootstrap) return NULL;
  bootstrap_used = at + n;
  return bootstrap + at;
}

static void resolve(void) {
  static int resolving;
  if (real_malloc || resolving) return;
  resolving = 1;
  real_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  real_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  real_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
  real_posix_memalign = (int (*)(void**, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
  real_aligned_alloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
  resolving = 0;
}

void* malloc(size_t n) {
  resolve();
  if (!real_malloc) return bootstrap_alloc(n);
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return real_malloc(n);
}

void* calloc(size_t k, size_t n) {
  resolve();
  if (!real_calloc) return bootstrap_alloc(k * n); /* static storage is zeroed */
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return real_calloc(k, n);
}

void* realloc(void* p, size_t n) {
  resolve();
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return real_realloc(p, n);
}

int posix_memalign(void** p, size_t a, size_t n) {
  resolve();
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return real_posix_memalign(p, a, n);
}

void* aligned_alloc(size_t a, size_t n) {
  resolve();
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return real_aligned_alloc(a, n);
}

void free(void* p) {
  static void (*real_free)(void*);
  if ((char*)p >= bootstrap && (char*)p < bootstrap + sizeof bootstrap) return;
  if (!real_free) real_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
  real_free(p);
}

static void* reporter(void* file) {
  const struct timespec period = {0, 100 * 1000 * 1000};
  for (;;) {
    nanosleep(&period, NULL);
    /* No allocation here: open and write from the stack. */
    char tmp[4096], line[32];
    snprintf(tmp, sizeof tmp, "%s.tmp", (const char*)file);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) continue;
    int n = snprintf(line, sizeof line, "%lu\n", atomic_load(&allocations));
    if (write(fd, line, (size_t)n) != n) {
      close(fd);
      continue;
    }
    close(fd);
    rename(tmp, (const char*)file);
  }
  return NULL;
}

__attribute__((constructor)) static void start_reporter(void) {
  const char* file = getenv("ALLOC_COUNT_FILE");
  if (!file) return;
  pthread_t t;
  pthread_create(&t, NULL, reporter, (void*)file);
  pthread_detach(t);
}
