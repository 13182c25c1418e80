#!/bin/sh
# vm-weight: 2
# Decisions on a kernel that preempts kernel code. Several processes on one
# processor open protected files at once, so that decisions are preempted
# in the middle and meet others in the same processor's scratch: the
# program the rules allow is never refused, the one they do not name is
# never allowed, and no decision is left counted in flight.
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
mkdir -p $T/a $T/b
echo data >$T/a/f
echo data >$T/b/g
cat >"$KT_RULES" <<RULES
rule $T/a /usr/bin/reader r block
rule $T/a global - block 1
rule $T/b /usr/bin/reader r block
rule $T/b global - block 1
RULES
start_daemon

N=2000
pids=""
for i in 1 2 3; do
  taskset -c 0 /usr/bin/reader reads $N $T/a/f , reads $N $T/b/g , reads $N /etc/hostname \
    >$KT_DIR/reader$i.out 2>&1 &
  pids="$pids $!"
done
for i in 1 2; do
  taskset -c 0 /usr/bin/other reads $N $T/a/f , reads $N $T/b/g >$KT_DIR/other$i.out 2>&1 &
  pids="$pids $!"
done
wait $pids
echo "$was" >$P

for i in 1 2 3; do
  got=$(tr '\n' ' ' <$KT_DIR/reader$i.out)
  [ "$got" = "OK OK OK " ] && ok "reader $i: every open allowed" || fail "reader $i: $got"
done
for i in 1 2; do
  got=$(tr '\n' ' ' <$KT_DIR/other$i.out)
  [ "$got" = "EACCES EACCES " ] && ok "other $i: every open refused" || fail "other $i: $got"
done
expect_no_decision_in_flight
stop_daemon
finish
