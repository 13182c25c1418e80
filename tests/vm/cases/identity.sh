#!/bin/sh
# vm-weight: 3
# Who the kernel takes a process for, tried the way an attacker would: a
# program copied to a path that ends like a trusted one, a trusted program
# shown at its path by a mount of the user's own, a shell's script, a
# preloaded or mapped library, a tracer. Each route is refused and reported
# with the real subject; the real program next to it keeps its rights.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

T=/srv/id
install_prog /usr/bin/appd
install_prog /usr/bin/helper
install_prog /usr/bin/other
install_prog /usr/bin/containerd
install_prog /dev/shm/usr/bin/containerd
install_prog /dev/shm/opt/Vexa/bin/VexaMain
install_prog /dev/shm/opt/Vexa/bin/Vexa
mkdir -p /usr/bin /usr/lib
cp "$KT_BIN/vexa-op-dyn" /usr/bin/appd-dyn
chmod 755 /usr/bin/appd-dyn
# Libraries: one root vouches for, one its group may write, one of the user's.
cp "$KT_BIN/libvexa-preload.so" /usr/lib/vexa-clean.so
cp "$KT_BIN/libvexa-preload.so" /usr/lib/vexa-groupw.so
chmod 644 /usr/lib/vexa-clean.so
chmod 664 /usr/lib/vexa-groupw.so
mkdir -p $T/named $T/locked
echo data >$T/named/f
echo data >$T/locked/f
chmod 755 $T $T/named $T/locked
chmod 644 $T/named/f $T/locked/f

main=/opt/Vexa/bin/VexaMain
vexa=/opt/Vexa/bin/Vexa
mkdir -p /opt/Vexa/bin
[ -e $main ] && mv $main $KT_DIR/VexaMain.saved
install_prog $main
install_prog $vexa
# A kill-protected process, started before the rules.
install_prog /srv/id/kbin/guarded
/srv/id/kbin/guarded pause >/dev/null 2>&1 &
victim=$!
restore() {
  kill -9 $victim 2>/dev/null
  rm -f $main $vexa
  if [ -e $KT_DIR/VexaMain.saved ]; then mv $KT_DIR/VexaMain.saved $main; fi
  [ -n "$scope" ] && echo "$scope" >/proc/sys/kernel/yama/ptrace_scope
  rm -rf /dev/shm/usr /dev/shm/opt
}
scope=$(cat /proc/sys/kernel/yama/ptrace_scope 2>/dev/null)
trap restore EXIT

# named: appd (and its dynamic twin) may read, nobody else. locked: nobody
# but the allow-list (the agent's main program, the container runtimes).
cat >"$KT_RULES" <<RULES
rule $T/named /usr/bin/appd r block
rule $T/named /usr/bin/appd-dyn r block
rule $T/named global - block 1
rule $T/locked global - block 1
rule $T/kbin /usr/bin/busybox rx block
rule $T/kbin global k block 1
RULES
start_daemon

# as_user CMD...: runs the command line as the unprivileged user nobody.
as_user() { su -s /bin/sh nobody -c "$*"; }
A=/usr/bin/appd
H=/usr/bin/helper

# The allow-list compares full paths and holds for root only; a set-user-id
# root program started by a user keeps the user's real id.
cp /usr/bin/containerd /usr/bin/containerd-suid
chmod 4755 /usr/bin/containerd-suid
while read -r who prog want source; do
  if [ "$who" = root ]; then got=$($prog read $T/locked/f 2>&1); else got=$(as_user $prog read $T/locked/f 2>&1); fi
  if [ "$got" = "$want" ]; then ok "$who $prog -> $want"; else fail "$who $prog -> got '$got', want '$want'"; fi
  [ "$source" != - ] && expect_event "$(ev 1 1 block "$source" $T/locked/f)"
done <<TABLE
root $main OK -
root /usr/bin/containerd OK -
root /dev/shm/opt/Vexa/bin/VexaMain EACCES /dev/shm/opt/Vexa/bin/VexaMain
root /dev/shm/usr/bin/containerd EACCES /dev/shm/usr/bin/containerd
user /usr/bin/containerd EACCES /usr/bin/containerd
user /usr/bin/containerd-suid EACCES /usr/bin/containerd-suid
user $main EACCES $main
TABLE
rm -f /usr/bin/containerd-suid
# Another mount namespace, root's own: a copy shown at the runtime's path
# there is not the runtime; the runtime's descendants there still are.
cat >$T/ns-root.sh <<SCRIPT
mount --bind /usr/bin/other /usr/bin/containerd && /usr/bin/containerd read $T/locked/f
SCRIPT
expect "EACCES" unshare -m /bin/sh $T/ns-root.sh
expect_event "$(ev 1 1 block /usr/bin/containerd $T/locked/f)" 2
expect "OK" /usr/bin/containerd spawn /usr/bin/busybox unshare -m $H read $T/locked/f
expect "OK" $main spawn $H read $T/locked/f
expect "EACCES" $main spawn /bin/su -s /bin/sh nobody -c "$H read $T/locked/f"

# Signals to kill-protected processes: the real /opt/Vexa/bin/Vexa (and
# its descendants) as root may send them; a copy elsewhere may not, nor may
# the init of a pid namespace of its own, which is no host init.
expect "EACCES" /dev/shm/opt/Vexa/bin/Vexa kill $victim 15
expect_event "$(ev 1 6 block /dev/shm/opt/Vexa/bin/Vexa /srv/id/kbin/guarded)"
expect "EACCES" unshare -p -f /bin/sh -c \
  "/srv/id/kbin/guarded pause & sleep 0.5; if kill \$! 2>/dev/null; then echo OK; else echo EACCES; fi"
expect_event "$(ev 1 6 block /usr/bin/busybox /srv/id/kbin/guarded)"
expect "OK" $vexa kill $victim 15
wait $victim

# A shell's script: only its script operand, never -c or the arguments after
# a command text, and a script is never the allow-list's program.
expect "EACCES" as_user /bin/sh -c "\"read x <$A; $H read $T/named/f\"" sh $A
expect "OK" as_user /bin/sh -c "\"read x <$A; $A read $T/named/f\"" sh $A
expect "EACCES" /bin/sh -c "read x <$main; $H read $T/locked/f" sh $main
expect_event "$(ev 1 1 block $H $T/locked/f)"
mv /usr/bin/containerd $KT_DIR/containerd.prog
printf '%s\n' "$H read $T/locked/f" >/usr/bin/containerd
expect "EACCES" /bin/sh /usr/bin/containerd
expect "EACCES" /bin/sh -e -- /usr/bin/containerd
mv $KT_DIR/containerd.prog /usr/bin/containerd
expect "OK" /usr/bin/containerd spawn /bin/sh -c "$H read $T/locked/f"
# A shell whose environment runs its starter's commands in it (a file sourced
# first, functions, options, the trace prompt) does not vouch for its script.
echo 'sleep 2' >$T/idle.sh
while read -r var want; do
  env "$var" /bin/sh $T/idle.sh &
  p=$!
  sleep 1
  expect_proc $p "* path=$want trust_path=*" "script identity with ${var%%=*} set"
  wait $p
done <<TABLE
PLAIN=1 $T/idle.sh
BASH_ENV=/tmp/x /usr/bin/busybox
ENV=/tmp/x /usr/bin/busybox
BASH_FUNC_cat%%=x /usr/bin/busybox
SHELLOPTS=xtrace /usr/bin/busybox
PS4=x /usr/bin/busybox
TABLE

# Preloaded and mapped libraries. The library reads the file in its
# constructor, then the program itself does.
cp "$KT_BIN/libvexa-preload.so" /tmp/evil.so
chown nobody /tmp/evil.so
P="VEXA_PRELOAD_READ=$T/named/f"
while read -r lib want; do
  expect "$want" as_user env $P LD_PRELOAD=$lib /usr/bin/appd-dyn read $T/named/f
done <<TABLE
/tmp/evil.so preload EACCES EACCES
/usr/lib/vexa-groupw.so preload EACCES EACCES
/usr/lib/vexa-clean.so preload OK OK
TABLE
expect_event "$(ev 1 1 block /usr/bin/appd-dyn $T/named/f)"
expect "OK" as_user /usr/bin/appd-dyn read $T/named/f
# The mark passes to children; a clean program started in place clears it,
# and the loader's preload marks a dynamic program started in place again.
expect "EACCES" as_user env LD_PRELOAD=/tmp/evil.so /usr/bin/appd-dyn spawn $H read $T/named/f
expect "OK" as_user env LD_PRELOAD=/tmp/evil.so /usr/bin/appd-dyn exec $A read $T/named/f
expect "EACCES" as_user env LD_PRELOAD=/tmp/evil.so $A exec /usr/bin/appd-dyn read $T/named/f
# dlopen, or a mapping made executable later, does the same.
while read -r op lib want; do
  expect "$want" as_user $A $op $lib , read $T/named/f
done <<TABLE
mapx /tmp/evil.so OK EACCES
protx /tmp/evil.so OK EACCES
mapx /usr/lib/vexa-groupw.so OK EACCES
mapx /usr/lib/vexa-clean.so OK OK
protx /usr/lib/vexa-clean.so OK OK
TABLE
# Root is not trusted with a user's library either.
expect "OK EACCES" $main mapx /tmp/evil.so , read $T/locked/f

# A traced process: asked for by itself, or attached to by another process
# of the same user (after it had read as appd: that trust is gone too).
expect "OK EACCES" as_user $A traceme , read $T/named/f
echo 0 >/proc/sys/kernel/yama/ptrace_scope 2>/dev/null
as_user $A read $T/named/f , sleep 2 , read $T/named/f >$KT_DIR/traced.out 2>&1 &
job=$!
sleep 0.5
traced=$(for p in /proc/[0-9]*; do
  [ "$(readlink $p/exe 2>/dev/null)" = $A ] && [ "$(stat -c %u $p)" = 65534 ] && echo "${p#/proc/}"
done | head -n 1)
expect "OK" as_user $H attach "$traced"
wait $job
expect "OK OK EACCES" cat $KT_DIR/traced.out
expect_proc "$traced" "absent" "the traced process's entry ends with it"

# Another mount namespace of the user's own: a mount that shows another
# program at the named program's path. Without such a mount, the same
# namespace's copy of the host's mounts keeps the names.
cat >$T/ns.sh <<SCRIPT
mount --bind /usr/bin/other $A && $A read $T/named/f
SCRIPT
chmod 644 $T/ns.sh
expect "OK" as_user unshare -U -r -m $A read $T/named/f
expect "EACCES" as_user unshare -U -r -m /bin/sh $T/ns.sh
expect_event "$(ev 1 1 block $A $T/named/f)"
stop_daemon
finish
