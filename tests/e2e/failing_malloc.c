// A malloc to preload (LD_PRELOAD) into a process so that one of its allocations fails, as
// when memory runs out for a moment. The process's calls of malloc, calloc and realloc are
// counted from the time this library is loaded; with FAILING_MALLOC_AT=K in the environment,
// the K-th returns NULL with errno ENOMEM, and every other call is glibc's own (so memory
// from here is freed by glibc's free). With FAILING_MALLOC_REPORT set, the count is written
// on standard error as "failing-malloc: <count>" when the process exits normally.
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);

static unsigned long failAt;  // 0: none
static unsigned long calls;
static int counting;          // set once the environment has been read
static int report;

__attribute__((constructor)) static void readEnvironment(void) {
  const char* at = getenv("FAILING_MALLOC_AT");
  failAt = at != NULL ? strtoul(at, NULL, 10) : 0;
  report = getenv("FAILING_MALLOC_REPORT") != NULL;
  counting = 1;
}

__attribute__((destructor)) static void writeReport(void) {
  if (!report) return;
  char line[64] = "failing-malloc: ";
  char digits[24];
  size_t n = 0;
  unsigned long v = __atomic_load_n(&calls, __ATOMIC_RELAXED);
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t len = strlen(line);
  while (n > 0) line[len++] = digits[--n];
  line[len++] = '\n';
  (void)!write(2, line, len);
}

// Whether this call is the one to fail.
static int failsNow(void) {
  if (!counting) return 0;
  unsigned long k = __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
  return failAt != 0 && k == failAt;
}

void* malloc(size_t size) {
  if (failsNow()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (failsNow()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
  if (failsNow()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(p, size);
}
