#!/bin/sh
# vm-weight: 2
# A full ring buffer never changes a decision: with nobody reading rb_file,
# hundreds of refused accesses stay refused, allowed and monitored ones stay
# allowed, the kernel counts each lost record in rb_drops (and notes it in
# the trace log), and reports flow again once the reader drains the ring.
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
decoy vexadecoy-ring 2
RULES
echo decoy >$R/vexadecoy-ring
start_daemon --paused --ransomware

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
# Records the kernel tried to report while nobody read: the refusals, the two
# monitored accesses and the refused write; on the decoy ring, the refused
# decoy writes.
reported=$((n + 3))
got=$(/usr/bin/intruder $(echo "$args" | sed "s|read $R/blocked/f|write $R/vexadecoy-ring|g") | grep -c '^EACCES$')
if [ "$got" -eq $n ]; then ok "$n decoy writes refused with the ring full"; else fail "$got of $n decoy writes refused"; fi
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
kept_file=$(events_matching "^module=1 " | wc -l)
kept_ransom=$(events_matching "^module=2 " | wc -l)
if [ "$kept_ransom" -lt $n ]; then ok "the decoy ring kept $kept_ransom of $n reports"; else
  fail "the decoy ring kept all $kept_ransom reports"
fi
: >"$KT_EVENTS"
expect EACCES /usr/bin/intruder unlink $R/blocked/f
expect_event "$(ev 1 4 block /usr/bin/intruder $R/blocked/f)"
expect OK /usr/bin/intruder write $R/watched/f
expect_event "$(ev 1 2 monitor /usr/bin/intruder $R/watched/f)"

stop_daemon
# Every report the ring could not take is counted, none twice, and the
# reports after the drain lost nothing.
want="drops file=$((reported - kept_file)) ransomware=$((n - kept_ransom))"
got=$(grep '^INFO drops ' "$KT_LOG" | sed 's/^INFO //')
if [ "$got" = "$want" ]; then ok "rb_drops: $got"; else fail "rb_drops: '$got', want '$want'"; fi
finish
