#!/bin/sh
# Runs inside the test virtual machine (bench/kernel/run --agent). The same
# operations as kernel-bench.sh, with the installed agent instead of the test
# driver: VexaMain loads its kernel side with its own start-up path, the
# built-in self protection, and a host policy sent over gRPC that protects
# 245 more objects (250 in all). The agent cannot detach its programs, so
# the bare rounds all come before it starts; each figure is the fastest
# round of its side.
set -u
T=${VEXA_TESTS:-/vexa-tests}
B=/srv/bench
ROUNDS=${KBENCH_ROUNDS:-24}
OPEN_COUNT=${KBENCH_OPEN_COUNT:-1500}
CREATE_COUNT=${KBENCH_CREATE_COUNT:-500}
EXEC_COUNT=${KBENCH_EXEC_COUNT:-40}
OBJECTS=245

rm -f /usr/bin/kbench
cp "$T/bin/vexa-kbench" /usr/bin/kbench
mkdir -p $B/free $B/work
echo data >$B/free/file
entries=""
i=0
while [ $i -lt $OBJECTS ]; do
  mkdir -p $B/obj$i
  echo data >$B/obj$i/file
  entries="$entries${entries:+,}{\"objPath\":\"$B/obj$i\",\"mode\":\"r\",\"fromSource\":[{\"subPath\":\"/usr/bin/kbench\"}]}"
  i=$((i + 1))
done
echo "{\"type\":\"ADDED\",\"object\":{\"name\":\"bench\",\"module\":\"access_control\",\"action\":\"Block\",\"fileProtectList\":[$entries]}}" >$B/policy.json

measure() {
  echo "open-unprotected $(/usr/bin/kbench open $B/free/file $OPEN_COUNT)"
  echo "open-protected $(/usr/bin/kbench open $B/obj125/file $OPEN_COUNT)"
  echo "create-unlink $(/usr/bin/kbench create $B/work $CREATE_COUNT)"
  echo "fork-exec $(/usr/bin/kbench forkexec /usr/bin/kbench $EXEC_COUNT)"
}

results=$B/results
: >$results
round=1
while [ $round -le "$ROUNDS" ]; do
  measure | sed 's/^/bare /' >>$results
  round=$((round + 1))
done

rm -rf /opt/Vexa/policy/.cache
/opt/Vexa/bin/VexaMain -access_control on -logPath file >$B/agent.out 2>&1 &
n=0
until grep -q "Updating host rules:access_control" /opt/Vexa/log/run.log 2>/dev/null && "$T/bin/vexa-rpc" health >/dev/null 2>&1; do
  n=$((n + 1))
  [ $n -lt 2400 ] || { echo "the agent did not come up:"; tail -n 30 $B/agent.out; exit 1; }
  sleep 0.05
done
status=$("$T/bin/vexa-rpc" policy $B/policy.json)
[ "$status" = 1 ] || { echo "the policy was not taken (status $status)"; tail -n 30 /opt/Vexa/log/run.log; exit 1; }
if ! /usr/bin/kbench open $B/obj125/file 1 >/dev/null; then echo "the allowed open was refused"; exit 1; fi
if /usr/bin/kbench open $B/obj7/file 1 >/dev/null 2>&1 && cp /usr/bin/kbench /usr/bin/kbench-other &&
  /usr/bin/kbench-other open $B/obj7/file 1 >/dev/null 2>&1; then
  echo "the policy does not refuse another program"; exit 1
fi

round=1
while [ $round -le "$ROUNDS" ]; do
  measure | sed 's/^/agent /' >>$results
  round=$((round + 1))
done

echo "kernel $(uname -r), $ROUNDS rounds a side, $((OBJECTS + 5)) protected objects, the agent's own start-up"
awk '
  { key = $2; v = $3 + 0
    if ($1 == "bare" && (!(key in bare) || v < bare[key])) bare[key] = v
    if ($1 == "agent" && (!(key in agent) || v < agent[key])) agent[key] = v
    if (!(key in seen)) { seen[key] = 1; order[n++] = key } }
  END {
    goal["open-unprotected"] = 1.10; goal["open-protected"] = 1.30
    printf "%-18s %10s %10s %7s %s\n", "operation", "bare ns", "agent ns", "ratio", "goal"
    for (i = 0; i < n; i++) {
      k = order[i]; r = agent[k] / bare[k]
      g = (k in goal) ? sprintf("<= %.2f %s", goal[k], r <= goal[k] ? "met" : "MISSED") : ""
      printf "%-18s %10d %10d %7.3f %s\n", k, bare[k], agent[k], r, g
    }
  }' $results
