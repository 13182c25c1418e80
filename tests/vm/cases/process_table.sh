#!/bin/sh
# vm-weight: 3
# The process table through a process's life: a refused program start
# changes no identity, exec from a thread that does not lead its group gives
# the group the new program (and none of the old one's trust), the entry
# lasts while any thread of the group runs and ends with the group, and a
# reused process id starts afresh.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

T=/srv/pt
for p in appd sealed owner other; do install_prog /usr/bin/$p; done
mkdir -p $T/named
echo data >$T/named/f

# appd and sealed may read named; only owner may start sealed, which other
# may read (so that its start is decided by the execution check alone).
cat >"$KT_RULES" <<RULES
rule $T/named /usr/bin/appd r block
rule $T/named /usr/bin/sealed r block
rule $T/named global - block 1
rule /usr/bin/sealed /usr/bin/owner rx block
rule /usr/bin/sealed /usr/bin/other r block
rule /usr/bin/sealed global r block 1
RULES
start_daemon
A=/usr/bin/appd
O=/usr/bin/other

# A refused start leaves the caller with its own identity.
expect "EACCES EACCES" $O tryexec /usr/bin/sealed , read $T/named/f
expect_event "^module=1 op=3 decision=block .* path=/usr/bin/sealed\$"
expect_event "$(ev 1 1 block $O $T/named/f)"
expect "OK" /usr/bin/owner exec /usr/bin/sealed read $T/named/f

# exec from a second thread: the group becomes the new program, both ways.
while read -r from to want; do
  expect "$want" $from texec $to read $T/named/f
done <<TABLE
$O $A OK
$A $O EACCES
TABLE
# Trust found before starting another program, from the main thread or from
# a second thread, is not the new program's: an unprivileged user's route.
while read -r op; do
  expect "OK EACCES" as_nobody $A read $T/named/f , $op $O read $T/named/f
  expect_event "^module=1 op=1 decision=block .* uid=65534 .* source=$O path=$T/named/f\$"
  : >"$KT_EVENTS"
done <<TABLE
exec
texec
TABLE
$O texec $A sleep 3 >/dev/null &
p=$!
sleep 1
expect_proc $p "ppid=$$ * path=$A trust_path=*" "exec from a thread"
wait $p

# The main thread ends first: the entry stays while the other thread runs.
expect "OK OK" $A leader-exit , sleep 1 , read $T/named/f
$A leader-exit , sleep 3 >/dev/null &
p=$!
sleep 1
expect_proc $p "* path=$A trust_path=*" "entry after the main thread ended"
wait $p
expect_proc $p "absent" "entry ends with the last thread"

# A process id used again: the new process has its own entry, not the
# rights of the one that had the id before.
$A read $T/named/f , pid >$KT_DIR/first.out
old=$(tail -n 1 $KT_DIR/first.out)
expect_proc "$old" "absent" "entry ends with the process"
reused=""
for i in 1 2 3 4 5; do
  echo $((old - 1)) >/proc/sys/kernel/ns_last_pid
  $O pid , read $T/named/f >$KT_DIR/again.out 2>&1
  if [ "$(head -n 1 $KT_DIR/again.out)" = "$old" ]; then
    reused=yes
    break
  fi
done
if [ -n "$reused" ]; then
  ok "process id $old used again"
  expect "EACCES" tail -n 1 $KT_DIR/again.out
else
  fail "process id $old was not used again: $(head -n 1 $KT_DIR/again.out)"
fi
# A child outlives its parent, and the parent's process id is taken by a
# program that a rule names (root sets the next id here; an unprivileged
# user gets there by starting processes until the ids come round): the
# orphan does not act with that program's rights.
GO=/tmp/pt-go
rm -f $GO /tmp/pt-orphan.*
cat >/tmp/pt-orphan.sh <<SCRIPT
echo \$\$ >/tmp/pt-orphan.parent
$O waitfor $GO , read $T/named/f >/tmp/pt-orphan.out 2>&1 &
echo \$! >/tmp/pt-orphan.child
sleep 1
SCRIPT
chmod 644 /tmp/pt-orphan.sh
as_nobody /bin/sh /tmp/pt-orphan.sh
parent=$(cat /tmp/pt-orphan.parent)
orphan=$(cat /tmp/pt-orphan.child)
expect_proc $orphan "ppid=$parent *" "the orphan's entry names its parent"
expect_proc $parent "absent" "the orphan's parent ended"
taken=""
for i in 1 2 3 4 5; do
  echo $((parent - 1)) >/proc/sys/kernel/ns_last_pid
  $A sleep 10 >/dev/null &
  p=$!
  [ "$p" = "$parent" ] && { taken=$p; break; }
  kill $p
done
[ -n "$taken" ] && ok "process id $parent taken by $A" || fail "process id $parent was not used again"
sleep 0.5
: >"$KT_EVENTS"
: >$GO
i=0
while [ "$(wc -w </tmp/pt-orphan.out)" -lt 2 ] && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
expect "OK EACCES" cat /tmp/pt-orphan.out
expect_event "^module=1 op=1 decision=block .* uid=65534 .* source=$O path=$T/named/f\$"
[ -n "$taken" ] && kill $taken
rm -f $GO /tmp/pt-orphan.*
stop_daemon
finish
