#!/bin/sh
# vm-weight: 3
# Objects are named as seen from the root mount: a file system mounted
# inside a protected tree, and a file below two nested mounts, are decided
# by the rules of the outer tree and reported with their full paths. A
# mount whose path above was found without rules is not taken at its word
# once that path moved, or once a rule above it was added; nor is a
# directory whose path was found without rules, once it or a directory
# above it moved, a rule was added, a mount was made on its path, or it
# was removed and a directory of its name made in a guarded tree.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

O=/srv/mt/outer
install_prog /usr/bin/reader
install_prog /usr/bin/intruder
install_prog /usr/bin/mover
F=/srv/mt/free
P=/srv/mt/guarded
D=/srv/mt/dirs
mkdir -p $O/inner $F/a $F/d/b $F/c $F/e $F/x $P/a $P/m
mkdir -p $D/a/b/c $D/k $D/r $D/m $D/g $D/e $D/x
for f in $D/a/b/c/f $D/k/f $D/r/f $D/m/f $D/g/f $D/e/f; do echo data >$f; done
for m in $F/a $F/d/b $F/c $F/e; do
  mount -t tmpfs tmpfs $m
  echo data >$m/f
done
mount -t tmpfs tmpfs $O/inner
mkdir -p $O/inner/deep/m2 $O/other
mount -t tmpfs tmpfs $O/inner/deep/m2
echo data >$O/inner/f
echo data >$O/inner/deep/m2/g
echo data >$O/other/h
cleanup() {
  for m in $P/a $P/d/b $F/c $F/e $P/m; do umount $m 2>/dev/null; done
  umount $O/inner/deep/m2 2>/dev/null
  umount $O/inner 2>/dev/null
}
trap cleanup EXIT

cat >"$KT_RULES" <<RULES
rule $O /usr/bin/reader r block
rule $O global r block 1
rule $O/inner/deep/m2/g /usr/bin/intruder r monitor
rule $O/inner/deep/m2/g global r monitor 1
rule $P /usr/bin/mover rwdcm block
rule $P global - block 1
RULES
start_daemon

expect OK /usr/bin/reader read $O/inner/f
expect EACCES /usr/bin/intruder read $O/inner/f
expect_event "$(ev 1 1 block /usr/bin/intruder $O/inner/f)"
# The exact object below two mounts has its own (monitoring) rules, found by
# its full path.
expect OK /usr/bin/intruder read $O/inner/deep/m2/g
expect_no_event "source=/usr/bin/intruder path=$O/inner/deep/m2/g\$"
expect OK /usr/bin/intruder write $O/inner/deep/m2/g
expect_event "$(ev 1 2 monitor /usr/bin/intruder $O/inner/deep/m2/g)"
expect OK /usr/bin/reader read $O/inner/deep/m2/g
expect_event "$(ev 1 1 monitor /usr/bin/reader $O/inner/deep/m2/g)"
expect EACCES /usr/bin/intruder create $O/inner/deep/m2/new
expect_event "$(ev 1 5 block /usr/bin/intruder $O/inner/deep/m2/new)"
expect EACCES /usr/bin/intruder unlink $O/other/h

# A file below a mount in an unprotected tree is read twice (the second
# time the mount's clear path above is known); then the mount is moved, a
# directory above it renamed, or a rule added above it, and the file is
# read again under its path now.
while IFS='|' read -r first change second want; do
  expect "OK OK" /usr/bin/intruder read $first , read $first
  case $change in
    rules) echo "rule ${first%/f} global - block 1" >>"$KT_RULES" && reload_rules ;;
    *) expect status=0 /usr/bin/mover $change ;;
  esac
  expect "$want" /usr/bin/intruder read $second
done <<TABLE
$F/a/f|move $F/a $P/a|$P/a/f|EACCES
$F/d/b/f|rename $F/d $P/d|$P/d/b/f|EACCES
$F/c/f|rules|$F/c/f|EACCES
$F/e/f|rename $F/x $F/x2|$F/e/f|OK
$D/a/b/c/f|rename $D/a $P/da|$P/da/b/c/f|EACCES
$D/k/f|rename $D/k $P/k|$P/k/f|EACCES
$D/r/f|rules|$D/r/f|EACCES
$D/m/f|bind $D/m $P/m|$P/m/f|EACCES
$D/e/f|unlink $D/e/f , rmdir $D/e , mkdir $P/e , create $P/e/f|$P/e/f|EACCES
$D/g/f|rename $D/x $D/x2|$D/g/f|OK
TABLE
expect_event "$(ev 1 1 block /usr/bin/intruder $P/a/f)"
expect_event "$(ev 1 1 block /usr/bin/intruder $P/d/b/f)"
expect_event "$(ev 1 1 block /usr/bin/intruder $F/c/f)"
for f in $P/da/b/c/f $P/k/f $D/r/f $P/m/f $P/e/f; do
  expect_event "$(ev 1 1 block /usr/bin/intruder $f)"
done

stop_daemon
finish
