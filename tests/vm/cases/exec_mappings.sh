#!/bin/sh
# vm-weight: 3
# An executable mapping starts a program as surely as exec does: a program
# that only its owner may start cannot be run by an unprivileged user through
# the dynamic loader, nor mapped executable by hand. Reading it stays allowed,
# the owner may do all of it, and unprotected files map freely.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

T=/srv/xm
install_prog /usr/bin/owner
install_prog /usr/bin/other
mkdir -p $T/bin
cp "$KT_BIN/vexa-op-dyn" $T/bin/prog
chmod 755 $T $T/bin $T/bin/prog
LD=/lib64/ld-linux-x86-64.so.2

# Everybody may read the program (the loader runs from /usr/lib64); only
# owner may start it.
cat >"$KT_RULES" <<RULES
rule $T/bin /usr/bin/owner rx block
rule $T/bin /usr/bin/other r block
rule $T/bin /usr/lib64 r block
rule $T/bin /usr/bin/busybox r block
rule $T/bin global - block 1
RULES
start_daemon

as_user() { su -s /bin/sh nobody -c "$*"; }

while read -r who want cmd; do
  cmd=$(echo "$cmd" | sed "s|@|$T/bin/prog|g")
  if [ "$who" = user ]; then expect "$want" as_user $cmd; else expect "$want" $cmd; fi
done <<TABLE
user status=126 @ pid
user status=127 $LD @ pid
user EACCES /usr/bin/other mapx @
user EACCES /usr/bin/other protx @
user OK /usr/bin/other read @
user OK /usr/bin/other mapx /usr/bin/owner
root OK /usr/bin/owner mapx @
root OK /usr/bin/owner protx @
root status=0 /usr/bin/owner spawn $LD @ pid
TABLE
expect_event "^module=1 op=3 decision=block .* source=/usr/bin/other path=$T/bin/prog\$" 2
expect_event "^module=1 op=3 decision=block .* source=[^ ]*ld-linux-x86-64.so.2 path=$T/bin/prog\$"
expect_no_event "source=/usr/bin/owner "
stop_daemon
finish
