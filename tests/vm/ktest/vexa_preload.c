/* A library that runs code in whatever program loads it: its constructor
 * opens the file named by VEXA_PRELOAD_READ for reading and prints
 * "preload OK" or "preload <errno name>" before the program's main runs. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void preload_read(void) {
  const char* path = getenv("VEXA_PRELOAD_READ");
  if (path == NULL) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    puts("preload OK");
  } else {
    puts(errno == EACCES ? "preload EACCES" : "preload EOTHER");
  }
  fflush(stdout);
}
