/* vexa-hits PATH COUNT: opens PATH for writing COUNT times as fast as it can
 * and prints "refused R allowed A other O ns N" (N: the whole loop's time).
 * Static, so that a copy at any path is a distinct program to the kernel.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: vexa-hits PATH COUNT\n");
    return 2;
  }
  const long count = atol(argv[2]);
  long refused = 0, allowed = 0, other = 0;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (long i = 0; i < count; i++) {
    int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      allowed++;
      close(fd);
    } else if (errno == EACCES) {
      refused++;
    } else {
      other++;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  long long ns = (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
  printf("refused %ld allowed %ld other %ld ns %lld\n", refused, allowed, other, ns);
  return 0;
}
