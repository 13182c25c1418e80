#!/bin/sh
# Runs inside the test virtual machine (see ./run). Times file and process
# operations on the bare kernel and with the agent's kernel programs
# attached and 250 protected objects loaded (KBENCH_OBJECTS), alternating in
# one boot, and prints each ratio (agent / bare; the fastest of all rounds
# for each side, and the median of the rounds' paired ratios).
#   open-unprotected[-WHERE]  open+close of a file no rule covers: on the
#                             root mount, in /tmp (tmpfs), /var/log and
#                             /usr/local/bin (directories named like the
#                             last component of a self-protection key)
#   open-write-unprotected    the same opened for writing (the decoy check)
#   open-protected            open+close of a protected file by an allowed program
#   open-protected-two        the same, two protected files in turn (a thread
#                             keeps both of its last allowed opens)
#   create-unlink[-tmp]       create+unlink in an unprotected directory
#   fork-exec                 fork+exec+wait of a small static program
# KBENCH_CASE chooses what is loaded:
#   real (default)  the agent's self-protection keys besides the benchmark's
#                   objects, and the ransomware programs attached with two
#                   decoy names, as a host running the agent has them;
#   best            only the benchmark's objects and the file programs.
set -u
T=${VEXA_TESTS:-/vexa-tests}
B=/srv/bench
ROUNDS=${KBENCH_ROUNDS:-24}
UNLOADED_ROUNDS=${KBENCH_UNLOADED_ROUNDS:-3}
# The daemon's detach and re-attach signals: SIGRTMIN and SIGRTMIN+1 (glibc).
SIG_DETACH=34
SIG_REATTACH=35
OPEN_COUNT=${KBENCH_OPEN_COUNT:-1500}
CREATE_COUNT=${KBENCH_CREATE_COUNT:-500}
EXEC_COUNT=${KBENCH_EXEC_COUNT:-40}
OBJECTS=${KBENCH_OBJECTS:-250}
CASE=${KBENCH_CASE:-real}

# The benchmark runs as /usr/bin/kbench, the subject the rules allow.
rm -f /usr/bin/kbench
cp "$T/bin/vexa-kbench" /usr/bin/kbench
mkdir -p $B/free $B/work /tmp/kbench/work /var/log /usr/local/bin
echo data >$B/free/file
echo data >/tmp/kbench/file
echo data >/var/log/kbench.log
echo data >/usr/local/bin/kbench-data
i=0
while [ $i -lt 250 ]; do
  mkdir -p $B/obj$i
  echo data >$B/obj$i/file
  echo data >$B/obj$i/file2
  i=$((i + 1))
done
echo "objects $OBJECTS $B/obj /usr/bin/kbench r block" >$B/rules
daemon_opts=""
extra_entries=0 # map entries besides the benchmark objects' (see "applied N")
case $CASE in
  real)
    # The agent's own directories, as its built-in policy protects them.
    for p in /opt/Vexa/bin /opt/Vexa/compliance /opt/Vexa/conf /opt/Vexa/log /opt/Vexa/policy/.cache; do
      mkdir -p $p
      echo "rule $p global rx block 1" >>$B/rules
      extra_entries=$((extra_entries + 1))
    done
    echo "rule /opt/Vexa/bin /opt/Vexa/bin/VexaMain rxk block" >>$B/rules
    extra_entries=$((extra_entries + 1))
    # Two decoy names and their bait names, as the ransomware module plants them.
    for d in .0Xquarterly-report.docx .1Yquarterly-report.docx; do
      echo "decoy $d 1" >>$B/rules
    done
    echo "bait 1 .0Xquarterly-report.docx." >>$B/rules
    echo "bait 2 .1Yquarterly-report.docx." >>$B/rules
    extra_entries=$((extra_entries + 4))
    daemon_opts=--ransomware
    ;;
  best) ;;
  *) echo "KBENCH_CASE must be real or best"; exit 1 ;;
esac

# name kind target count: the operations measured, in order.
cat >$B/ops <<OPS
open-unprotected open $B/free/file $OPEN_COUNT
open-unprotected-tmp open /tmp/kbench/file $OPEN_COUNT
open-unprotected-varlog open /var/log/kbench.log $OPEN_COUNT
open-unprotected-usrbin open /usr/local/bin/kbench-data $OPEN_COUNT
open-write-unprotected openw $B/free/file $OPEN_COUNT
open-protected open $B/obj125/file $OPEN_COUNT
open-protected-two open2 $B/obj125/file $OPEN_COUNT
create-unlink create $B/work $CREATE_COUNT
create-unlink-tmp create /tmp/kbench/work $CREATE_COUNT
fork-exec forkexec /usr/bin/kbench $EXEC_COUNT
OPS

measure() { # prints "NAME NS" lines
  while read -r name kind target count; do
    echo "$name $(/usr/bin/kbench "$kind" "$target" "$count")"
  done <$B/ops
}

# Each round times the operations once with the programs detached and once
# attached. The daemon loads once and detaches and re-attaches its programs
# on a signal, so the rounds are short and many, and each pair is measured
# close together in time. A few rounds before the daemon starts time the
# kernel with nothing loaded; every such time also counts as bare, so the
# bare figure is the fastest of both.
results=$B/results
: >$results
i=1
while [ $i -le "$UNLOADED_ROUNDS" ]; do
  measure | sed 's/^/bare /' >>$results
  i=$((i + 1))
done

wait_ready() { # FIRST-LINE: waits for the daemon's ready file to start with it
  n=0
  while [ "$(head -n1 $B/ready 2>/dev/null)" != "$1" ] && [ $n -lt 6000 ]; do sleep 0.05; n=$((n + 1)); done
  [ "$(head -n1 $B/ready 2>/dev/null)" = "$1" ]
}
attached_ok() { # the ready file lists file_open as attached and nothing failed
  grep -qE '^attached( .*)? file_open( |$)' $B/ready && ! grep -q '^failed .' $B/ready
}
rm -f $B/ready
"$T/bin/vexa-ktest" daemon $daemon_opts --rules $B/rules --ready $B/ready --events $B/events >$B/daemon.log 2>&1 &
daemon=$!
if ! wait_ready ready || ! grep -q "^applied $((OBJECTS * 2 + extra_entries))\$" $B/ready || ! attached_ok; then
  echo "the agent's programs did not come up:"
  cat $B/ready $B/daemon.log 2>/dev/null
  kill $daemon 2>/dev/null
  exit 1
fi
# An allowed access is neither refused nor reported.
if ! /usr/bin/kbench open $B/obj125/file 1 >/dev/null; then echo "the allowed open was refused"; exit 1; fi

round=1
while [ $round -le "$ROUNDS" ]; do
  rm -f $B/ready
  kill -$SIG_DETACH $daemon
  if ! wait_ready detached; then echo "the daemon did not detach:"; cat $B/ready $B/daemon.log; exit 1; fi
  measure | sed 's/^/bare /' >>$results
  rm -f $B/ready
  kill -$SIG_REATTACH $daemon
  if ! wait_ready reattached || ! attached_ok; then echo "the daemon did not re-attach:"; cat $B/ready $B/daemon.log; exit 1; fi
  measure | sed 's/^/agent /' >>$results
  round=$((round + 1))
done
if [ -s $B/events ]; then echo "allowed operations were reported:"; head $B/events; exit 1; fi

# Where the time goes: the kernel's own run-time statistics of each program
# during one more pass of each operation (statistics slow the programs a
# little, so this pass is not part of the ratios).
prog_stats() { # "name run_time_ns run_cnt" of every program that ran
  bpftool prog show 2>/dev/null | awk '
    / name / { n = ""; t = 0; c = 0
      for (i = 1; i < NF; i++) {
        if ($i == "name") n = $(i + 1)
        if ($i == "run_time_ns") t = $(i + 1)
        if ($i == "run_cnt") c = $(i + 1) }
      if (n != "" && c > 0) print n, t, c }'
}
if command -v bpftool >/dev/null && [ -w /proc/sys/kernel/bpf_stats_enabled ]; then
  echo 1 >/proc/sys/kernel/bpf_stats_enabled
  echo "program time per operation (ns, with run-time statistics on):"
  while read -r op; do
    set -- $op
    prog_stats >$B/stats.before
    /usr/bin/kbench "$2" "$3" "$4" 1 >/dev/null
    prog_stats >$B/stats.after
    awk -v label="$1" -v count="$4" '
      NR == FNR { t[$1] = $2; c[$1] = $3; next }
      { dt = $2 - t[$1]; dc = $3 - c[$1]
        if (dc > 0) printf "  %-18s %-28s %8d runs %10d ns/run %10d ns/op\n", label, $1, dc, dt / dc, dt / count }
    ' $B/stats.before $B/stats.after
  done <$B/ops
  echo 0 >/proc/sys/kernel/bpf_stats_enabled
fi
kill $daemon
wait $daemon

echo "every round (ns):"
awk '{ printf "  %-6s %-18s %10d\n", $1, $2, $3 }' $results
echo "kernel $(uname -r), case $CASE, $ROUNDS rounds, $OBJECTS protected objects"
echo "(ratio: fastest agent / fastest bare; paired: median of the rounds' own ratios)"
awk -v skip="$UNLOADED_ROUNDS" '
  { key = $2; v = $3 + 0
    if ($1 == "bare" && (!(key in bare) || v < bare[key])) bare[key] = v
    if ($1 == "agent" && (!(key in agent) || v < agent[key])) agent[key] = v
    if ($1 == "bare" && nb[key]++ >= skip) pb[key, np[key]++] = v
    if ($1 == "agent") { j = na[key]++; pr[key, j] = v / pb[key, j] }
    if (!(key in seen)) { seen[key] = 1; order[n++] = key } }
  END {
    printf "%-24s %10s %10s %7s %7s %s\n", "operation", "bare ns", "agent ns", "ratio", "paired", "goal"
    for (i = 0; i < n; i++) {
      k = order[i]; r = agent[k] / bare[k]; m = na[k]
      for (a = 0; a < m; a++) q[a] = pr[k, a]
      for (a = 1; a < m; a++) for (b = a; b > 0 && q[b - 1] > q[b]; b--) { t = q[b]; q[b] = q[b - 1]; q[b - 1] = t }
      med = m == 0 ? 0 : (m % 2) ? q[(m - 1) / 2] : (q[m / 2 - 1] + q[m / 2]) / 2
      # Opens are judged by the fastest rounds; fork+exec, whose single
      # rounds scatter widely, by the median of the paired ratios.
      goal = 0; judged = r
      if (k ~ /^open-unprotected/) goal = 1.10
      if (k ~ /^open-protected/) goal = 1.30
      if (k == "fork-exec") { goal = 1.15; judged = med }
      g = goal ? sprintf("<= %.2f %s", goal, judged <= goal ? "met" : "MISSED") : ""
      printf "%-24s %10d %10d %7.3f %7.3f %s\n", k, bare[k], agent[k], r, med, g
    }
  }' $results
