/* vexa-op: performs file and process operations and prints one result word
 * per operation: "OK" or the errno name ("EACCES", "ENOENT", ...). It is a
 * static program so that copies at different paths (/usr/bin/cat,
 * /usr/bin/vim, ...) act as distinct programs to the kernel.
 *
 *   vexa-op OP [ARG...] [, OP [ARG...]]...
 *
 * Operations separated by "," run in this one process, in order:
 *   read PATH | write PATH | rdwr PATH | create PATH | unlink PATH
 *   mkdir PATH | rmdir PATH | rename OLD NEW | chmod PATH OCTAL
 *   otrunc PATH           open(O_RDONLY | O_TRUNC)
 *   truncate PATH         truncate() to 0 bytes
 *   ftruncate FD          ftruncate() of an inherited descriptor to 0 bytes
 *   kill PID SIGNAL | sleep SECONDS | pause | pid
 *   exec PATH [ARG...]    replaces this process (takes the rest of the line)
 *   spawn PATH [ARG...]   runs PATH as a child and waits; prints nothing
 *                         itself, exits with the child's status (takes the
 *                         rest of the line)
 * The exit status is 0 when every operation answered OK, else 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* errno_name(int err) {
  switch (err) {
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EEXIST: return "EEXIST";
    case ENOTEMPTY: return "ENOTEMPTY";
    case ESRCH: return "ESRCH";
    case EINVAL: return "EINVAL";
    case EISDIR: return "EISDIR";
    case ENOTDIR: return "ENOTDIR";
    case EXDEV: return "EXDEV";
    case EBUSY: return "EBUSY";
    default: return "EOTHER";
  }
}

static int report(int rc) {
  if (rc == 0) {
    puts("OK");
  } else {
    int err = errno;
    printf("%s\n", errno_name(err));
    if (strcmp(errno_name(err), "EOTHER") == 0) fprintf(stderr, "vexa-op: %s\n", strerror(err));
  }
  fflush(stdout);
  return rc == 0 ? 0 : 1;
}

static int open_close(const char* path, int flags) {
  int fd = open(path, flags | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

static void usage(void) {
  fprintf(stderr, "usage: vexa-op OP [ARG...] [, OP [ARG...]]...\n");
  exit(2);
}

/* Number of arguments of the operation starting at argv[0] (up to "," or the end). */
static int op_len(int argc, char** argv) {
  int n = 0;
  while (n < argc && strcmp(argv[n], ",") != 0) n++;
  return n;
}

int main(int argc, char** argv) {
  int failed = 0;
  int i = 1;
  while (i < argc) {
    char** a = argv + i;
    int n = op_len(argc - i, a);
    if (n == 0) usage();
    const char* op = a[0];
    int rc;
    if (strcmp(op, "exec") == 0 && argc - i >= 2) {
      execv(a[1], a + 1);
      return report(-1) ? 126 : 0;
    } else if (strcmp(op, "spawn") == 0 && argc - i >= 2) {
      pid_t child = fork();
      if (child < 0) return report(-1);
      if (child == 0) {
        execv(a[1], a + 1);
        report(-1);
        _exit(126);
      }
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return WEXITSTATUS(status);
    } else if (strcmp(op, "read") == 0 && n == 2) {
      rc = open_close(a[1], O_RDONLY);
    } else if (strcmp(op, "write") == 0 && n == 2) {
      rc = open_close(a[1], O_WRONLY);
    } else if (strcmp(op, "rdwr") == 0 && n == 2) {
      rc = open_close(a[1], O_RDWR);
    } else if (strcmp(op, "create") == 0 && n == 2) {
      rc = open_close(a[1], O_WRONLY | O_CREAT | O_EXCL);
    } else if (strcmp(op, "otrunc") == 0 && n == 2) {
      rc = open_close(a[1], O_RDONLY | O_TRUNC);
    } else if (strcmp(op, "truncate") == 0 && n == 2) {
      rc = truncate(a[1], 0);
    } else if (strcmp(op, "ftruncate") == 0 && n == 2) {
      rc = ftruncate(atoi(a[1]), 0);
    } else if (strcmp(op, "unlink") == 0 && n == 2) {
      rc = unlink(a[1]);
    } else if (strcmp(op, "mkdir") == 0 && n == 2) {
      rc = mkdir(a[1], 0755);
    } else if (strcmp(op, "rmdir") == 0 && n == 2) {
      rc = rmdir(a[1]);
    } else if (strcmp(op, "rename") == 0 && n == 3) {
      rc = rename(a[1], a[2]);
    } else if (strcmp(op, "chmod") == 0 && n == 3) {
      rc = chmod(a[1], (mode_t)strtol(a[2], NULL, 8));
    } else if (strcmp(op, "kill") == 0 && n == 3) {
      rc = kill((pid_t)atoi(a[1]), atoi(a[2]));
    } else if (strcmp(op, "sleep") == 0 && n == 2) {
      sleep((unsigned)atoi(a[1]));
      rc = 0;
    } else if (strcmp(op, "pause") == 0 && n == 1) {
      for (;;) pause();
    } else if (strcmp(op, "pid") == 0 && n == 1) {
      printf("%d\n", (int)getpid());
      fflush(stdout);
      i += n + 1;
      continue;
    } else {
      usage();
      return 2;
    }
    if (report(rc) != 0) failed = 1;
    i += n + 1;
  }
  return failed;
}
