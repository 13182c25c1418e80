#!/bin/sh
# vm-weight: 2
# Decisions on a kernel that preempts kernel code. Several processes on one
# processor open protected files at once, so that decisions are preempted
# in the middle and meet others in the same processor's scratch: the
# program the rules allow is never refused, the one they do not name
# (started by root, and by an unprivileged user who may read the files) is
# never allowed, an unprivileged user's program starts, creations, attribute
# changes and removals where no rule applies are never refused meanwhile,
# writes that the decoy decisions allow (the released writer's to a decoy,
# anyone's to a file whose name only begins like a decoy's) are never
# refused while two such decisions meet on the processor, and no decision
# is left counted in flight.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

P=/sys/kernel/debug/sched/preempt
[ -e $P ] || mount -t debugfs none /sys/kernel/debug 2>/dev/null
if ! grep -q full $P 2>/dev/null; then
  ok "skipped: this kernel cannot change its preemption model ($(cat $P 2>&1))"
  finish
fi
was=$(sed 's/.*(\([a-z]*\)).*/\1/' $P)
echo full >$P
if grep -q '(full)' $P; then ok "preemption: $(cat $P)"; else fail "preemption not full: $(cat $P)"; fi

T=/srv/pre
install_prog /usr/bin/reader
install_prog /usr/bin/other
install_prog /usr/bin/opener
mkdir -p $T/a $T/b
echo data >$T/a/f
echo data >$T/b/g
# readable by anyone: only the rules refuse the unprivileged user
chmod 755 $T $T/a $T/b
chmod 644 $T/a/f $T/b/g
# a directory without rules where anyone may create
mkdir -p $T/w
chmod 777 $T/w
# a decoy and a name that passes the decoy names' filter (same length and
# first eight characters) without being one
D=vexadecoy-pre01
for f in $D vexadecoy-pre02; do
  echo data >$T/w/$f
  chmod 666 $T/w/$f
done
cat >"$KT_RULES" <<RULES
rule $T/a /usr/bin/reader r block
rule $T/a global - block 1
rule $T/b /usr/bin/reader r block
rule $T/b global - block 1
decoy $D 2
release-open /usr/bin/opener
RULES
start_daemon --ransomware

N=2000
pids=""
for i in 1 2 3; do
  taskset -c 0 /usr/bin/reader reads $N $T/a/f , reads $N $T/b/g , reads $N /etc/hostname \
    >$KT_DIR/reader$i.out 2>&1 &
  pids="$pids $!"
done
taskset -c 0 /usr/bin/other reads $N $T/a/f , reads $N $T/b/g >$KT_DIR/other1.out 2>&1 &
pids="$pids $!"
as_nobody taskset -c 0 /usr/bin/other reads $N $T/a/f , reads $N $T/b/g , reads $N /etc/hostname \
  >$KT_DIR/other2.out 2>&1 &
pids="$pids $!"
taskset -c 0 /usr/bin/opener writes $N $T/w/$D >$KT_DIR/decoy.out 2>&1 &
pids="$pids $!"
as_nobody taskset -c 0 /usr/bin/other writes $N $T/w/vexadecoy-pre02 >$KT_DIR/near.out 2>&1 &
pids="$pids $!"
M=60
as_nobody "taskset -c 0 sh -c 'i=0; while [ \$i -lt $M ]; do /usr/bin/other create $T/w/f , chmod $T/w/f 600 , unlink $T/w/f; i=\$((i + 1)); done'" \
  >$KT_DIR/ops.out 2>&1 &
pids="$pids $!"
wait $pids
echo "$was" >$P

for i in 1 2 3; do
  got=$(tr '\n' ' ' <$KT_DIR/reader$i.out)
  [ "$got" = "OK OK OK " ] && ok "reader $i: every open allowed" || fail "reader $i: $got"
done
got=$(tr '\n' ' ' <$KT_DIR/other1.out)
[ "$got" = "EACCES EACCES " ] && ok "other (root): every open refused" || fail "other (root): $got"
got=$(tr '\n' ' ' <$KT_DIR/other2.out)
[ "$got" = "EACCES EACCES OK " ] && ok "other (unprivileged): every protected open refused, the rest allowed" ||
  fail "other (unprivileged): $got"
got=$(tr '\n' ' ' <$KT_DIR/decoy.out)
[ "$got" = "OK " ] && ok "released writer: every write of the decoy allowed" || fail "released writer: $got"
got=$(tr '\n' ' ' <$KT_DIR/near.out)
[ "$got" = "OK " ] && ok "unprivileged: every write of a name like a decoy's allowed" ||
  fail "unprivileged, name like a decoy's: $got"
oks=$(grep -c '^OK$' $KT_DIR/ops.out)
others=$(grep -v '^OK$' $KT_DIR/ops.out | sort | uniq -c | tr '\n' ' ')
[ "$oks" = $((M * 3)) ] && [ -z "$others" ] &&
  ok "unprivileged starts, creations, attribute changes and removals: all $oks allowed" ||
  fail "unprivileged starts, creations, attribute changes and removals: $oks allowed, $others"
expect_no_decision_in_flight
stop_daemon
finish
