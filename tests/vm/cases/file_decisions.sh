#!/bin/sh
# vm-weight: 3
# File decisions: block and monitor on an exact object and through a parent
# directory, an "all" entry deciding before subjects, a subject directory
# rule, a global entry without defence bits falling through to the parent,
# and the record of every refused or monitored access with its decision.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

R=/srv/fd
install_prog /usr/bin/reader
install_prog /usr/bin/intruder
install_prog /usr/lib/vexa-tools/tool
mkdir -p $R/blockdir $R/mondir $R/alldir $R/tooldir $R/passdir
for f in $R/exact.txt $R/monexact.txt $R/blockdir/f $R/mondir/f $R/alldir/f $R/tooldir/f $R/passdir/f; do
  echo data >"$f"
done

cat >"$KT_RULES" <<RULES
rule $R/exact.txt /usr/bin/reader r block
rule $R/exact.txt global r block 1
rule $R/monexact.txt /usr/bin/reader r monitor
rule $R/monexact.txt global r monitor 1
rule $R/blockdir /usr/bin/reader rw block
rule $R/blockdir global rw block 1
rule $R/mondir /usr/bin/reader r monitor
rule $R/mondir global r monitor 1
rule $R/alldir all r block
rule $R/alldir /usr/bin/reader rw block
rule $R/alldir global r block 1
rule $R/tooldir /usr/lib/vexa-tools rw block
rule $R/tooldir global rw block 1
# The exact object's global has neither defence bit: its parent decides.
rule $R/passdir /usr/bin/reader r block
rule $R/passdir global r block 1
rule $R/passdir/f /usr/bin/other rw none
rule $R/passdir/f global rw none 1
RULES
start_daemon

# program  operation  object  result  event (op decision, "-" for none)
while read -r prog op obj want op_id decision; do
  expect "$want" "$prog" "$op" "$obj"
  if [ "$decision" = "-" ]; then
    expect_no_event "source=$prog path=$obj\$"
  else
    expect_event "$(ev 1 "$op_id" "$decision" "$prog" "$obj")"
  fi
  : >"$KT_EVENTS"
done <<TABLE
/usr/bin/reader           read  $R/exact.txt    OK     - -
/usr/bin/reader           write $R/exact.txt    EACCES 2 block
/usr/bin/intruder         read  $R/exact.txt    EACCES 1 block
/usr/bin/reader           write $R/monexact.txt OK     2 monitor
/usr/bin/intruder         read  $R/monexact.txt OK     1 monitor
/usr/bin/reader           rdwr  $R/blockdir/f   OK     - -
/usr/bin/intruder         read  $R/blockdir/f   EACCES 1 block
/usr/bin/intruder         rdwr  $R/blockdir/f   EACCES 2 block
/usr/bin/reader           read  $R/mondir/f     OK     - -
/usr/bin/reader           write $R/mondir/f     OK     2 monitor
/usr/bin/intruder         read  $R/mondir/f     OK     1 monitor
/usr/bin/intruder         read  $R/alldir/f     OK     - -
/usr/bin/reader           write $R/alldir/f     EACCES 2 block
/usr/lib/vexa-tools/tool  write $R/tooldir/f    OK     - -
/usr/bin/intruder         write $R/tooldir/f    EACCES 2 block
/usr/bin/reader           read  $R/passdir/f    OK     - -
/usr/bin/intruder         read  $R/passdir/f    EACCES 1 block
TABLE

# Unprotected files are neither refused nor reported.
echo data >/srv/free.txt
expect OK /usr/bin/intruder write /srv/free.txt
expect_no_event "path=/srv/free.txt"

stop_daemon
finish
