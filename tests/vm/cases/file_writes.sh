#!/bin/sh
# vm-weight: 3
# Operations with the effect of a write or a creation are decided as such:
# truncation (open with O_TRUNC, also read-only; truncate(); ftruncate() on a
# descriptor opened before the rule) is a write; a hard link needs the right
# to create the new name and to write and read the object; link, symlink and
# mknod (fifo, socket, device) are creations in their directory; an exchange
# of two names is a move of both. Each route is tried as an unprivileged user
# where it needs no privilege, and refused with a record of the real
# decision, while the named subject and unprotected paths keep working.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

R=/srv/fw
RO=$R/readonly  # "all": everybody may only read
OWN=$R/owned    # only the owner may do anything; nobody may create here
MON=$R/mon      # as OWN, monitored
PRE=$R/pre      # protected only after a descriptor was opened
NG=$R/noglobal  # subject entries without a "global" entry
FREE=/srv/fw-free
I=/usr/bin/intruder
O=/usr/bin/owner
RD=/usr/bin/reader
install_prog $I
install_prog $O
install_prog $RD

setup_tree() {
  rm -rf $R $FREE
  mkdir -p $RO $OWN $MON $PRE $NG $FREE
  for f in $RO/f $OWN/f $OWN/g $MON/f $PRE/f $NG/f $FREE/f $FREE/g $FREE/x; do echo data >"$f"; done
  chmod 777 $R $RO $OWN $MON $PRE $NG $FREE
  chmod 666 $RO/* $OWN/* $MON/* $PRE/* $NG/* $FREE/*
}
setup_tree

rules() {
  cat <<RULES
rule $RO all r block
rule $RO global rwxdcm block 1
rule $OWN $O rwxdcm block
rule $OWN $RD r block
rule $OWN global rwxdcm block 1
rule $MON $O rwxdcm monitor
rule $MON global rwxdcm monitor 1
rule $NG $O r block
RULES
}
rules >"$KT_RULES"
start_daemon

# intact FILE: the file still holds its 5 bytes (stat opens nothing, so the
# rules do not matter here).
intact() {
  local size
  size=$(stat -c %s "$1" 2>&1)
  if [ "$size" = 5 ]; then ok "$1 intact"; else fail "$1 was changed: size '$size'"; fi
}

# The unprivileged intruder's routes: result, then the record (operation id,
# decision, path; "-" for none), then whether the file kept its data.
while read -r want id decision path op a b; do
  args="$a"
  [ -n "$b" ] && args="$a $b"
  expect "$want" as_nobody $I $op $args
  if [ "$id" = - ]; then
    expect_no_event "source=$I "
  else
    expect_event "^module=1 op=$id decision=$decision .* uid=65534 .* source=$I path=$path\$"
  fi
  case $want:$op in EACCES:otrunc | EACCES:wrtrunc | EACCES:truncate | EACCES:exchange | EACCES:link) intact "$a" ;; esac
  : >"$KT_EVENTS"
done <<TABLE
EACCES 2 block $RO/f otrunc $RO/f
EACCES 2 block $RO/f wrtrunc $RO/f
EACCES 2 block $RO/f truncate $RO/f
EACCES 2 block $OWN/f otrunc $OWN/f
EACCES 2 block $OWN/f truncate $OWN/f
OK 2 monitor $MON/f truncate $MON/f
EACCES 2 block $OWN/f link $OWN/f $FREE/hard
EACCES 2 block $RO/f link $RO/f $FREE/hard
EACCES 5 block $OWN/hard link $FREE/f $OWN/hard
EACCES 5 block $OWN/sym symlink $FREE/f $OWN/sym
EACCES 5 block $OWN/fifo mkfifo $OWN/fifo
EACCES 5 block $OWN/sock sock $OWN/sock
EACCES 5 block $OWN/new create $OWN/new
EACCES 5 block $OWN/newdir mkdir $OWN/newdir
EACCES 7 block $OWN/f exchange $OWN/f $FREE/x
EACCES 7 block $OWN/f exchange $FREE/x $OWN/f
OK - - - otrunc $FREE/f
OK - - - truncate $FREE/g
OK - - - exchange $FREE/f $FREE/g
TABLE
# A truncating open is one decision and one record, although the truncation
# reaches a truncate hook as well.
expect OK as_nobody $I wrtrunc $MON/f
expect_event "^module=1 op=2 decision=monitor .* source=$I path=$MON/f\$"
sleep 0.5
n=$(events_matching "path=$MON/f\$" | wc -l)
if [ "$n" -eq 1 ]; then ok "one record for a truncating open"; else fail "$n records for a truncating open"; fi
: >"$KT_EVENTS"

# The refused links left no name to write through.
for n in $FREE/hard $OWN/hard $OWN/sym $OWN/fifo $OWN/sock $OWN/new; do
  if [ -e "$n" ] || [ -L "$n" ]; then fail "$n was created"; else ok "no $n"; fi
done
expect ENOENT as_nobody $I write $FREE/hard

# A reader of the object may not give it a new name either: that needs the
# right to write it.
expect EACCES as_nobody $RD link $OWN/f $FREE/byreader
expect_event "^module=1 op=2 decision=block .* source=$RD path=$OWN/f\$"
: >"$KT_EVENTS"

# mknod of a device needs privilege: as root.
expect EACCES $I mknod $OWN/dev
expect_event "$(ev 1 5 block $I $OWN/dev)"
: >"$KT_EVENTS"

# The owner does all of it, without reports; the intruder does it in an
# unprotected directory.
expect "OK OK OK OK OK OK OK OK" $O otrunc $OWN/f , truncate $OWN/g , link $OWN/f $OWN/hard , \
  symlink $OWN/f $OWN/sym , mkfifo $OWN/fifo , sock $OWN/sock , mknod $OWN/dev , exchange $OWN/f $FREE/x
expect "OK OK OK OK OK" as_nobody $I link $FREE/f $FREE/hard2 , symlink $FREE/f $FREE/sym2 , mkfifo $FREE/fifo2 , \
  sock $FREE/sock2 , write $FREE/hard2
expect_no_event "source=($O|$I) "

# Rules without a "global" entry decide nothing: allowed and traced.
expect "OK OK OK" as_nobody $I truncate $NG/f , wrtrunc $NG/f , link $NG/f $FREE/ng-hard
expect_no_event "path=$NG/"
if [ -r /sys/kernel/tracing/trace ]; then
  if grep -q "NOT FOUND global\] obj:$NG/f, subject:$I" /sys/kernel/tracing/trace; then
    ok "missing global entry traced"
  else
    fail "no trace of the missing global entry for $NG/f"
  fi
fi

# ftruncate: a descriptor opened for writing before the rule existed is
# refused once the rule is there; a read-only descriptor cannot truncate at
# all (the kernel refuses it before any hook).
GO=/tmp/fw-go
rm -f $GO
as_nobody $I hold $PRE/f w , waitfor $GO , ftruncate >"$KT_DIR/pre.out" 2>&1 &
held=$!
sleep 1
{ rules; echo "rule $PRE $O rwxdcm block"; echo "rule $PRE global rwxdcm block 1"; } >"$KT_RULES"
reload_rules
: >$GO
wait $held
rm -f $GO
got=$(echo $(cat "$KT_DIR/pre.out"))
if [ "$got" = "OK OK EACCES" ]; then ok "ftruncate of an earlier descriptor refused"; else fail "earlier descriptor: '$got'"; fi
expect_event "^module=1 op=2 decision=block .* uid=65534 .* source=$I path=$PRE/f\$"
intact $PRE/f
: >"$KT_EVENTS"
expect "OK EINVAL" as_nobody $I hold $RO/f r , ftruncate
intact $RO/f
expect "OK OK" $O hold $PRE/f w , ftruncate
expect_no_event "source=$O "
stop_daemon
finish
