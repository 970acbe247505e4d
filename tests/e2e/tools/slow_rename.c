// Loaded with LD_PRELOAD into dibsnap by the end-to-end tests: every rename() first sleeps
// SLOW_RENAME_MS milliseconds (default 200), so that a save lasts long enough for a copy to be made
// while it runs. The rename itself is the C library's.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  const char* setting = getenv("SLOW_RENAME_MS");
  const long ms = setting != NULL ? strtol(setting, NULL, 10) : 200;
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  return real(from, to);
}
