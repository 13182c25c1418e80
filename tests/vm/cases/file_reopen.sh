#!/bin/sh
# vm-weight: 3
# Opening the same path again in one thread: the thread's last open that the
# rules allowed answers without the rule lookups, but only while nothing the
# decision depends on changed. Each route below opens a protected file,
# changes one thing in the same thread or around it, and opens it again.
# The file's own mount and dentry answer for its path only while no rename
# or mount change came in between.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

T=/srv/ro
install_prog /usr/bin/appd
install_prog /usr/bin/reader
install_prog /usr/bin/other
install_prog /usr/bin/mover
mkdir -p $T/o $T/u $T/r $T/p/d $T/p/m $T/q/m
echo data >$T/p/f
echo data >$T/p/g
echo data >$T/p/x
echo data >$T/p/d/f
mount -t tmpfs tmpfs $T/p/m
echo data >$T/p/m/f
echo data >$T/r/f
echo data >$T/o/f
echo data >$T/o/g
echo data >$T/o/h
echo data >$T/u/f
cp "$KT_BIN/libvexa-preload.so" /tmp/ro-evil.so
chown nobody /tmp/ro-evil.so

write_rules() { # APPD-RIGHTS
  cat >"$KT_RULES" <<RULES
rule $T/o /usr/bin/appd $1 block
rule $T/o /usr/bin/reader r block
rule $T/o global - block 1
rule $T/r /usr/bin/appd r block
rule $T/r global - block 1
rule $T/p /usr/bin/appd r block
rule $T/p /usr/bin/mover rwdcm block
rule $T/p global - block 1
rule $T/q /usr/bin/mover rwdcm block
rule $T/q global - block 1
RULES
}
write_rules rw
start_daemon

# The rules change between the two opens: the second is decided again.
# Checked for a change of the subject's rights and for the removal of its
# entry, for reading and for writing.
run=0
while read -r op rights want; do
  run=$((run + 1))
  go=$KT_DIR/go$run
  write_rules rw
  reload_rules
  /usr/bin/appd $op $T/o/f , $op $T/o/f , waitfor $go , $op $T/o/f >$KT_DIR/reopen$run.out 2>&1 &
  job=$!
  sleep 0.5
  if [ "$rights" = none ]; then
    grep -v '/usr/bin/appd' "$KT_RULES" >$KT_DIR/rules.tmp && cat $KT_DIR/rules.tmp >"$KT_RULES"
  else
    write_rules "$rights"
  fi
  reload_rules
  touch $go
  wait $job
  expect "$want" cat $KT_DIR/reopen$run.out
done <<TABLE
read w OK OK OK EACCES
write r OK OK OK EACCES
read none OK OK OK EACCES
TABLE
# A thread keeps two paths: both are decided again after a change.
go=$KT_DIR/go-two
write_rules rw
reload_rules
/usr/bin/appd read $T/o/f , read $T/o/g , read $T/o/f , waitfor $go , read $T/o/g , read $T/o/f >$KT_DIR/reopen-two.out 2>&1 &
job=$!
sleep 0.5
write_rules w
reload_rules
touch $go
wait $job
expect "OK OK OK OK EACCES EACCES" cat $KT_DIR/reopen-two.out
write_rules rw
reload_rules
expect_event "$(ev 1 1 block /usr/bin/appd $T/o/f)"
expect_event "$(ev 1 1 block /usr/bin/appd $T/o/g)"

# A right to read answers no open for writing, also right after a read.
expect "OK EACCES OK" /usr/bin/reader read $T/o/f , write $T/o/f , read $T/o/f
expect "OK OK OK OK EACCES EACCES" /usr/bin/reader read $T/o/f , read $T/o/g , read $T/o/f , read $T/o/g , write $T/o/f , write $T/o/g
# A program started in place is another subject.
expect "OK EACCES" /usr/bin/appd read $T/o/f , exec /usr/bin/other read $T/o/f
expect "OK OK" /usr/bin/other exec /usr/bin/appd read $T/o/f , read $T/o/f
# Code that root does not vouch for, mapped after the first open.
expect "OK OK EACCES" /usr/bin/appd read $T/o/f , mapx /tmp/ro-evil.so , read $T/o/f
expect "OK OK OK EACCES EACCES" /usr/bin/appd read $T/o/f , read $T/o/g , mapx /tmp/ro-evil.so , read $T/o/g , read $T/o/f
# A third path takes the place of the oldest, without the rights kept for it.
expect "OK OK OK EACCES" /usr/bin/appd write $T/o/f , read $T/o/g , read $T/r/f , write $T/r/f
expect "OK OK OK OK OK OK EACCES" /usr/bin/reader read $T/o/f , read $T/o/g , read $T/u/f , read $T/o/h , read $T/o/g , read $T/o/f , write $T/o/f
# Another path is decided for itself, also a neighbour without rules.
expect "OK OK OK" /usr/bin/appd read $T/o/f , read $T/u/f , read $T/o/f
expect "OK EACCES" /usr/bin/other read $T/u/f , read $T/o/f

# The opened file gets another path between two opens of one thread (the
# file renamed, a directory above it renamed, its mount moved): the same
# file under the new path is decided for that path. The file is opened
# twice first: from the second open on, its mount and dentry name the path. A rename elsewhere and
# a file removed and made again under the same path change nothing.
run=0
while IFS='|' read -r first change second want; do
  run=$((run + 1))
  go=$KT_DIR/moved$run
  /usr/bin/appd read $first , read $first , waitfor $go , read $second >$KT_DIR/moved$run.out 2>&1 &
  job=$!
  sleep 0.5
  expect status=0 /usr/bin/mover $change
  touch $go
  wait $job
  expect "$want" cat $KT_DIR/moved$run.out
done <<TABLE
$T/p/f|rename $T/p/f $T/q/f|$T/q/f|OK OK OK EACCES
$T/p/d/f|rename $T/p/d $T/q/d|$T/q/d/f|OK OK OK EACCES
$T/p/m/f|move $T/p/m $T/q/m|$T/q/m/f|OK OK OK EACCES
$T/p/g|rename $T/p/x $T/p/y|$T/p/g|OK OK OK OK
$T/p/g|unlink $T/p/g , create $T/p/g|$T/p/g|OK OK OK OK
TABLE
expect_event "$(ev 1 1 block /usr/bin/appd $T/q/f)"
expect_event "$(ev 1 1 block /usr/bin/appd $T/q/d/f)"
expect_event "$(ev 1 1 block /usr/bin/appd $T/q/m/f)"
umount $T/q/m
stop_daemon
finish
