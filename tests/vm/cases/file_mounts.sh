#!/bin/sh
# vm-weight: 2
# Objects are named as seen from the root mount: a file system mounted
# inside a protected tree, and a file below two nested mounts, are decided
# by the rules of the outer tree and reported with their full paths.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

O=/srv/mt/outer
install_prog /usr/bin/reader
install_prog /usr/bin/intruder
mkdir -p $O/inner
mount -t tmpfs tmpfs $O/inner
mkdir -p $O/inner/deep/m2 $O/other
mount -t tmpfs tmpfs $O/inner/deep/m2
echo data >$O/inner/f
echo data >$O/inner/deep/m2/g
echo data >$O/other/h
cleanup() {
  umount $O/inner/deep/m2 2>/dev/null
  umount $O/inner 2>/dev/null
}
trap cleanup EXIT

cat >"$KT_RULES" <<RULES
rule $O /usr/bin/reader r block
rule $O global r block 1
rule $O/inner/deep/m2/g /usr/bin/intruder r monitor
rule $O/inner/deep/m2/g global r monitor 1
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

stop_daemon
finish
