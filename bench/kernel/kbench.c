/* vexa-kbench: times one kind of file or process operation in a loop and
 * prints the mean nanoseconds per operation of the fastest of RUNS runs
 * (default 9): the minimum is the figure least disturbed by other load. It
 * runs on processor 0 only, so that every sample sees the same processor.
 *
 *   vexa-kbench open PATH COUNT [RUNS] open(O_RDONLY) + close
 *   vexa-kbench openw PATH COUNT       open(O_WRONLY) + close
 *   vexa-kbench open2 PATH COUNT       open(O_RDONLY) + close of PATH and of
 *                                      PATH2 (PATH with "2" added) in turn
 *   vexa-kbench create DIR COUNT       create + unlink of DIR/kbench.<n>
 *   vexa-kbench forkexec PROGRAM COUNT fork + exec PROGRAM ("true" mode) + wait
 *   vexa-kbench true                   exits at once (the program to exec)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>


static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

static int op_open(const char* path, long i) {
  (void)i;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

static int op_open_two(const char* path, long i) {
  char second[4096];
  if (i % 2 == 0) return op_open(path, i);
  snprintf(second, sizeof(second), "%s2", path);
  return op_open(second, i);
}

static int op_open_write(const char* path, long i) {
  (void)i;
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

static int op_create(const char* dir, long i) {
  char name[4096];
  snprintf(name, sizeof(name), "%s/kbench.%ld", dir, i);
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  close(fd);
  return unlink(name);
}

static int op_forkexec(const char* program, long i) {
  (void)i;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execl(program, program, "true", (char*)NULL);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "true") == 0) return 0;
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: vexa-kbench open|openw|create|forkexec TARGET COUNT [RUNS]\n");
    return 2;
  }
  int (*op)(const char*, long) = NULL;
  if (strcmp(argv[1], "open") == 0) op = op_open;
  if (strcmp(argv[1], "openw") == 0) op = op_open_write;
  if (strcmp(argv[1], "open2") == 0) op = op_open_two;
  if (strcmp(argv[1], "create") == 0) op = op_create;
  if (strcmp(argv[1], "forkexec") == 0) op = op_forkexec;
  if (op == NULL) return 2;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  (void)sched_setaffinity(0, sizeof(one), &one);
  long count = atol(argv[3]);
  int runs = argc == 5 ? atoi(argv[4]) : 9;
  if (count <= 0 || runs <= 0) return 2;
  double best = 0;
  for (int run = 0; run < runs; run++) {
    double start = now_ns();
    for (long i = 0; i < count; i++) {
      if (op(argv[2], i) != 0) {
        perror(argv[1]);
        return 1;
      }
    }
    double per = (now_ns() - start) / (double)count;
    if (run == 0 || per < best) best = per;
  }
  printf("%.0f\n", best);
  return 0;
}
