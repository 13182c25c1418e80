#!/bin/sh
# vm-weight: 1
# The test machine offers what the kernel tests rely on: the BPF LSM, the BPF
# file system with working pins, kernel BTF, the trace log, loopback, the
# agent's install tree with every library its programs need, and programs
# that can be copied to distinct paths.

failures=0
check() { # DESCRIPTION COMMAND...
  desc=$1
  shift
  if out=$("$@" 2>&1); then
    echo "ok   $desc"
  else
    echo "FAIL $desc"
    [ -z "$out" ] || echo "$out" | sed 's/^/       /'
    failures=$((failures + 1))
  fi
}

# Whether an ELF program names a dynamic loader (has a PT_INTERP header).
dynamic() {
  phoff=$(od -An -t u8 -j 32 -N 8 "$1")
  set -- "$1" $(od -An -t u2 -j 54 -N 4 "$1") # entry size, count
  i=0
  while [ "$i" -lt "$3" ]; do
    [ "$(od -An -t u4 -j $((phoff + i * $2)) -N 4 "$1" | tr -d ' ')" = 3 ] && return 0
    i=$((i + 1))
  done
  return 1
}

# Every shared library of an ELF program resolves inside the machine.
libraries_resolve() {
  out=$(/lib64/ld-linux-x86-64.so.2 --list "$1" 2>&1) || { echo "$out"; return 1; }
  ! echo "$out" | grep 'not found'
}

check '"bpf" is an active LSM' grep -qw bpf /sys/kernel/security/lsm
check '/sys/fs/bpf is a BPF file system' grep -q '^[^ ]* /sys/fs/bpf bpf ' /proc/mounts
check 'the kernel has BTF' test -s /sys/kernel/btf/vmlinux
check 'the trace log is mounted' test -r /sys/kernel/tracing/trace_pipe
check 'loopback is up' sh -c 'ip addr show lo | grep -q "inet 127.0.0.1"'
check 'tmpfs on /tmp' grep -q '^[^ ]* /tmp tmpfs ' /proc/mounts

for d in bin conf log policy/.cache compliance; do
  check "/opt/Vexa/$d exists" test -d "/opt/Vexa/$d"
done
if [ -e /opt/Vexa/bin/VexaMain ]; then
  check 'VexaMain is executable' test -x /opt/Vexa/bin/VexaMain
else
  echo "note /opt/Vexa/bin/VexaMain is not in this build"
fi
for f in /opt/Vexa/bin/* /vexa-tests/bin/* /usr/sbin/bpftool; do
  [ -f "$f" ] || continue
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  dynamic "$f" || continue
  check "libraries of $f resolve" libraries_resolve "$f"
done

# A copy of busybox under another name is a distinct program that still works.
mkdir -p copies
cp /usr/bin/busybox copies/cat
check 'a copied program runs as its new name' sh -c '[ "$(./copies/cat /etc/hostname)" = vexa-vm ]'

if command -v bpftool >/dev/null; then
  check 'a map can be pinned and unpinned' sh -c '
    bpftool map create /sys/fs/bpf/vexa_probe type hash key 4 value 4 entries 1 name vexa_probe &&
    test -e /sys/fs/bpf/vexa_probe && rm /sys/fs/bpf/vexa_probe'
fi

[ "$failures" -eq 0 ]
