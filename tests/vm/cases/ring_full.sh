#!/bin/sh
# A full ring buffer never changes a decision: with nobody reading rb_file,
# hundreds of refused accesses stay refused, allowed and monitored ones stay
# allowed, the kernel notes each lost record in the trace log, and reports
# flow again once the reader drains the ring.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

R=/srv/rf
install_prog /usr/bin/reader
install_prog /usr/bin/intruder
mkdir -p $R/blocked $R/watched
echo data >$R/blocked/f
echo data >$R/watched/f
cat >"$KT_RULES" <<RULES
rule $R/blocked /usr/bin/reader r block
rule $R/blocked global r block 1
rule $R/watched /usr/bin/reader r monitor
rule $R/watched global r monitor 1
RULES
start_daemon --paused

# 600 refusals in one process: more records than the 256 KiB ring holds.
n=600
args=""
i=0
while [ $i -lt $n ]; do
  args="$args read $R/blocked/f ,"
  i=$((i + 1))
done
args=${args%,}
got=$(/usr/bin/intruder $args | grep -c '^EACCES$')
if [ "$got" -eq $n ]; then ok "$n reads refused with the ring full"; else fail "$got of $n reads refused"; fi
expect OK /usr/bin/reader read $R/blocked/f
expect "OK OK" /usr/bin/intruder read $R/watched/f , write $R/watched/f
expect EACCES /usr/bin/intruder write $R/blocked/f
if [ -r /sys/kernel/tracing/trace ]; then
  lost=$(grep -c 'ringbuf apply for space failed' /sys/kernel/tracing/trace)
  if [ "$lost" -gt 0 ]; then ok "lost reports traced ($lost)"; else fail "no trace of lost reports"; fi
fi

# Reading again: the ring held what fit, then new reports arrive.
kill -USR2 "$KT_PID"
expect_event "$(ev 1 1 block /usr/bin/intruder $R/blocked/f)" 400
sleep 1
kept=$(events_matching "op=1 decision=block" | wc -l)
if [ "$kept" -lt $n ]; then ok "the ring kept $kept of $n reports"; else fail "the ring kept all $kept reports"; fi
: >"$KT_EVENTS"
expect EACCES /usr/bin/intruder unlink $R/blocked/f
expect_event "$(ev 1 4 block /usr/bin/intruder $R/blocked/f)"
expect OK /usr/bin/intruder write $R/watched/f
expect_event "$(ev 1 2 monitor /usr/bin/intruder $R/watched/f)"

stop_daemon
finish
