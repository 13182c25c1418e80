/* vexa-vstat: loads a BPF object file program by program and prints what
 * the verifier processed for each, to see how close a program is to the
 * verifier's limits on the running kernel.
 *
 *   vexa-vstat OBJECT.bpf.o [PROGRAM...]
 *
 * Prints "PROGRAM insns=N states=S usec=T" (T: the verifier's time) per
 * program that loaded, or "PROGRAM failed ERRNO insns=N usec=T" with the
 * last lines of its log. Every program is
 * loaded in an object of its own (the others' autoload off), so one
 * failure does not hide the rest. Programs for hooks the kernel lacks fail.
 */
#include <bpf/libbpf.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char log_buf[1 << 20];

static int wanted(const char* name, int argc, char** argv) {
  if (argc <= 2) return 1;
  for (int i = 2; i < argc; i++)
    if (strcmp(argv[i], name) == 0) return 1;
  return 0;
}

static int quiet(enum libbpf_print_level level, const char* fmt, va_list args) {
  (void)level;
  (void)fmt;
  (void)args;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: vexa-vstat OBJECT.bpf.o [PROGRAM...]\n");
    return 2;
  }
  libbpf_set_print(quiet);
  struct bpf_object* probe = bpf_object__open(argv[1]);
  if (!probe) {
    fprintf(stderr, "cannot open %s: %s\n", argv[1], strerror(errno));
    return 2;
  }
  int failures = 0;
  struct bpf_program* p;
  bpf_object__for_each_program(p, probe) {
    const char* name = bpf_program__name(p);
    if (!wanted(name, argc, argv)) continue;
    struct bpf_object* obj = bpf_object__open(argv[1]);
    if (!obj) continue;
    struct bpf_program* q;
    bpf_object__for_each_program(q, obj) {
      int mine = strcmp(bpf_program__name(q), name) == 0;
      bpf_program__set_autoload(q, mine);
      if (mine) {
        log_buf[0] = 0;
        bpf_program__set_log_level(q, 4);
        bpf_program__set_log_buf(q, log_buf, sizeof(log_buf));
      }
    }
    int err = bpf_object__load(obj);
    const char* processed = strstr(log_buf, "processed ");
    unsigned long insns = 0, states = 0, usec = 0;
    const char* took = strstr(log_buf, "verification time ");
    if (took) usec = strtoul(took + 18, NULL, 10);
    if (processed) {
      insns = strtoul(processed + 10, NULL, 10);
      const char* total = strstr(processed, "total_states ");
      if (total) states = strtoul(total + 13, NULL, 10);
    }
    if (err) {
      failures++;
      printf("%s failed %d insns=%lu usec=%lu\n", name, err, insns, usec);
      /* the end of the log says why */
      const char* end = log_buf + strlen(log_buf);
      const char* from = end;
      for (int lines = 0; from > log_buf && lines < 40; from--)
        if (from[-1] == '\n') lines++;
      printf("%s", from);
    } else {
      printf("%s insns=%lu states=%lu usec=%lu\n", name, insns, states, usec);
    }
    bpf_object__close(obj);
  }
  bpf_object__close(probe);
  return failures ? 1 : 0;
}
