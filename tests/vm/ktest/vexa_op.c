/* vexa-op: performs file and process operations and prints one result word
 * per operation: "OK" or the errno name ("EACCES", "ENOENT", ...). It is a
 * static program so that copies at different paths (/usr/bin/cat,
 * /usr/bin/vim, ...) act as distinct programs to the kernel.
 *
 *   vexa-op OP [ARG...] [, OP [ARG...]]...
 *
 * Operations separated by "," run in this one process, in order:
 *   read PATH | write PATH | rdwr PATH | create PATH | unlink PATH
 *   reads COUNT PATH      opens PATH for reading COUNT times: "OK" when every
 *                         open succeeded, the error when every one failed
 *                         with it, else "MIXED" (the counts on stderr)
 *   writes COUNT PATH     the same, opening for writing
 *   mkdir PATH | rmdir PATH | rename OLD NEW | chmod PATH OCTAL
 *   otrunc PATH           open(O_RDONLY | O_TRUNC)
 *   truncate PATH         truncate() to 0 bytes
 *   ftruncate FD          ftruncate() of an inherited descriptor to 0 bytes
 *   wrtrunc PATH          open(O_WRONLY | O_TRUNC)
 *   hold PATH r|w         opens PATH and keeps the descriptor
 *   ftruncate             ftruncate() of the held descriptor to 0 bytes
 *   waitfor PATH          waits (up to 60 s) until PATH exists
 *   link OLD NEW | symlink TARGET NEW | exchange A B (RENAME_EXCHANGE)
 *   mkfifo PATH | mknod PATH (character device 1:3) | sock PATH (bind)
 *   kill PID SIGNAL | sleep SECONDS | pause | pid
 *   exec PATH [ARG...]    replaces this process (takes the rest of the line)
 *   spawn PATH [ARG...]   runs PATH as a child and waits; prints nothing
 *                         itself, exits with the child's status (takes the
 *                         rest of the line)
 *   tryexec PATH          exec PATH without arguments; when that fails, prints
 *                         the error and goes on with the next operation
 *   mapx PATH             maps PATH readable and executable
 *   protx PATH            maps PATH readable, then makes the mapping executable
 *   texec PATH [ARG...]   exec from a second thread, the first one waiting
 *                         (takes the rest of the line)
 *   leader-exit           the main thread ends; a second thread goes on with
 *                         the operations after this one
 *   traceme               asks to be traced by the parent (PTRACE_TRACEME)
 *   attach PID            attaches to PID as its tracer and detaches
 *   userns                enters a new user and mount namespace, the user
 *                         mapped to root in it (the operations after it run there)
 *   cd DIR                changes the working directory
 *   bind SRC DST | rbind SRC DST | move SRC DST    mount(2) with MS_BIND,
 *                         MS_BIND | MS_REC, MS_MOVE
 *   tmpfs DIR | umount DIR (MNT_DETACH)
 *   clone SRC             open_tree(OPEN_TREE_CLONE | AT_RECURSIVE): keeps the tree
 *   opendir DIR           opens DIR with O_PATH and keeps it (instead of a tree)
 *   readat NAME           opens NAME for reading below the kept tree or directory
 *   attach-tree DST       move_mount of the kept tree to DST
 *   bind-fd DST           mount(2) MS_BIND of /proc/self/fd/N (the kept tree or
 *                         directory) to DST
 *   move-mount SRC DST    move_mount of the mount at SRC to DST
 * The exit status is 0 when every operation answered OK, else 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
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
    case EBADF: return "EBADF";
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

/* Opens PATH `count` times with `flags`: 0 when every open succeeded, -1
 * (errno set) when every one failed with one error, 1 otherwise. */
static int open_many(const char* path, long count, int flags) {
  long ok = 0;
  int first = 0, same = 1;
  for (long k = 0; k < count; k++) {
    if (open_close(path, flags) == 0) {
      ok++;
    } else if (first == 0) {
      first = errno;
    } else if (errno != first) {
      same = 0;
    }
  }
  if (ok == count) return 0;
  if (ok == 0 && same) {
    errno = first;
    return -1;
  }
  fprintf(stderr, "vexa-op: %ld of %ld opens of %s succeeded (first error %s)\n", ok, count, path,
          errno_name(first));
  return 1;
}

/* Maps the first page of PATH with PROT_EXEC, directly or through mprotect. */
static int map_exec(const char* path, int later) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  void* at = mmap(NULL, 4096, later ? PROT_READ : PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
  int err = errno;
  close(fd);
  if (at == MAP_FAILED) {
    errno = err;
    return -1;
  }
  int rc = later ? mprotect(at, 4096, PROT_READ | PROT_EXEC) : 0;
  err = errno;
  munmap(at, 4096);
  errno = err;
  return rc;
}

static int attach(pid_t pid) {
  if (ptrace(PTRACE_ATTACH, pid, NULL, NULL) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
  }
  return ptrace(PTRACE_DETACH, pid, NULL, NULL) == 0 ? 0 : -1;
}

static char** thread_argv;
static void* exec_thread(void* arg) {
  (void)arg;
  execv(thread_argv[0], thread_argv);
  report(-1);
  _exit(126);
}

/* Binds a unix socket at PATH (a new name in its directory) and closes it. */
static int bind_socket(const char* path) {
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  if (strlen(path) >= sizeof(addr.sun_path)) {
    errno = EINVAL;
    return -1;
  }
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = bind(fd, (struct sockaddr*)&addr, sizeof(addr));
  int err = errno;
  close(fd);
  errno = err;
  return rc;
}

#ifndef OPEN_TREE_CLONE
#define OPEN_TREE_CLONE 1
#endif
#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif
#ifndef MOVE_MOUNT_F_EMPTY_PATH
#define MOVE_MOUNT_F_EMPTY_PATH 0x00000004
#endif

/* Writes TEXT into the file PATH (a /proc/self map file). */
static int write_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = write(fd, text, strlen(text));
  int err = errno;
  close(fd);
  errno = err;
  return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* A new user and mount namespace in which the caller's user and group are root. */
static int enter_userns(void) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return -1;
  char map[64];
  snprintf(map, sizeof(map), "0 %u 1\n", (unsigned)uid);
  if (write_file("/proc/self/uid_map", map) != 0) return -1;
  if (write_file("/proc/self/setgroups", "deny") != 0 && errno != ENOENT) return -1;
  snprintf(map, sizeof(map), "0 %u 1\n", (unsigned)gid);
  return write_file("/proc/self/gid_map", map);
}

static int wait_for(const char* path) {
  for (int i = 0; i < 600; i++) {
    if (access(path, F_OK) == 0) return 0;
    usleep(100000);
  }
  errno = ENOENT;
  return -1;
}

static int main_ops(int argc, char** argv, int i);
static int rest_argc;
static char** rest_argv;
static void* rest_thread(void* arg) {
  (void)arg;
  /* let the main thread end first */
  usleep(200 * 1000);
  exit(main_ops(rest_argc, rest_argv, 0));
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

int main(int argc, char** argv) { return main_ops(argc, argv, 1); }

static int main_ops(int argc, char** argv, int i) {
  int failed = 0;
  int held = -1;
  int tree = -1; /* the kept tree or directory */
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
    } else if (strcmp(op, "texec") == 0 && argc - i >= 2) {
      pthread_t t;
      thread_argv = a + 1;
      if (pthread_create(&t, NULL, exec_thread, NULL) != 0) return report(-1);
      for (;;) pause();
    } else if (strcmp(op, "leader-exit") == 0 && n == 1) {
      pthread_t t;
      rest_argc = argc - (i + n + 1);
      rest_argv = argv + i + n + 1;
      if (pthread_create(&t, NULL, rest_thread, NULL) != 0) return report(-1);
      pthread_exit(NULL);
    } else if (strcmp(op, "tryexec") == 0 && n == 2) {
      char* args[] = {a[1], NULL};
      rc = execv(a[1], args);
    } else if (strcmp(op, "mapx") == 0 && n == 2) {
      rc = map_exec(a[1], 0);
    } else if (strcmp(op, "protx") == 0 && n == 2) {
      rc = map_exec(a[1], 1);
    } else if (strcmp(op, "traceme") == 0 && n == 1) {
      rc = (int)ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    } else if (strcmp(op, "attach") == 0 && n == 2) {
      rc = attach((pid_t)atoi(a[1]));
    } else if (strcmp(op, "userns") == 0 && n == 1) {
      rc = enter_userns();
    } else if (strcmp(op, "cd") == 0 && n == 2) {
      rc = chdir(a[1]);
    } else if (strcmp(op, "bind") == 0 && n == 3) {
      rc = mount(a[1], a[2], NULL, MS_BIND, NULL);
    } else if (strcmp(op, "rbind") == 0 && n == 3) {
      rc = mount(a[1], a[2], NULL, MS_BIND | MS_REC, NULL);
    } else if (strcmp(op, "move") == 0 && n == 3) {
      rc = mount(a[1], a[2], NULL, MS_MOVE, NULL);
    } else if (strcmp(op, "tmpfs") == 0 && n == 2) {
      rc = mount("tmpfs", a[1], "tmpfs", 0, NULL);
    } else if (strcmp(op, "umount") == 0 && n == 2) {
      rc = umount2(a[1], MNT_DETACH);
    } else if (strcmp(op, "clone") == 0 && n == 2) {
      if (tree >= 0) close(tree);
      tree = (int)syscall(SYS_open_tree, AT_FDCWD, a[1], OPEN_TREE_CLONE | AT_RECURSIVE);
      rc = tree < 0 ? -1 : 0;
    } else if (strcmp(op, "opendir") == 0 && n == 2) {
      if (tree >= 0) close(tree);
      tree = open(a[1], O_PATH | O_DIRECTORY);
      rc = tree < 0 ? -1 : 0;
    } else if (strcmp(op, "readat") == 0 && n == 2) {
      int fd = openat(tree, a[1], O_RDONLY | O_CLOEXEC);
      rc = fd < 0 ? -1 : 0;
      if (fd >= 0) close(fd);
    } else if (strcmp(op, "attach-tree") == 0 && n == 2) {
      rc = (int)syscall(SYS_move_mount, tree, "", AT_FDCWD, a[1], MOVE_MOUNT_F_EMPTY_PATH);
    } else if (strcmp(op, "bind-fd") == 0 && n == 2) {
      char src[64];
      snprintf(src, sizeof(src), "/proc/self/fd/%d", tree);
      rc = mount(src, a[1], NULL, MS_BIND, NULL);
    } else if (strcmp(op, "move-mount") == 0 && n == 3) {
      rc = (int)syscall(SYS_move_mount, AT_FDCWD, a[1], AT_FDCWD, a[2], 0);
    } else if ((strcmp(op, "reads") == 0 || strcmp(op, "writes") == 0) && n == 3) {
      rc = open_many(a[2], atol(a[1]), op[0] == 'r' ? O_RDONLY : O_WRONLY);
      if (rc > 0) {
        puts("MIXED");
        fflush(stdout);
        failed = 1;
        i += n + 1;
        continue;
      }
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
    } else if (strcmp(op, "wrtrunc") == 0 && n == 2) {
      rc = open_close(a[1], O_WRONLY | O_TRUNC);
    } else if (strcmp(op, "hold") == 0 && n == 3) {
      if (held >= 0) close(held);
      held = open(a[1], (strcmp(a[2], "w") == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      rc = held < 0 ? -1 : 0;
    } else if (strcmp(op, "ftruncate") == 0 && n == 1) {
      rc = ftruncate(held, 0);
    } else if (strcmp(op, "waitfor") == 0 && n == 2) {
      rc = wait_for(a[1]);
    } else if (strcmp(op, "link") == 0 && n == 3) {
      rc = link(a[1], a[2]);
    } else if (strcmp(op, "symlink") == 0 && n == 3) {
      rc = symlink(a[1], a[2]);
    } else if (strcmp(op, "exchange") == 0 && n == 3) {
      rc = renameat2(AT_FDCWD, a[1], AT_FDCWD, a[2], RENAME_EXCHANGE);
    } else if (strcmp(op, "mkfifo") == 0 && n == 2) {
      rc = mkfifo(a[1], 0644);
    } else if (strcmp(op, "mknod") == 0 && n == 2) {
      rc = mknod(a[1], S_IFCHR | 0644, makedev(1, 3));
    } else if (strcmp(op, "sock") == 0 && n == 2) {
      rc = bind_socket(a[1]);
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
