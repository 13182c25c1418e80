#!/bin/sh
# Runs inside the test virtual machine (see ./run). Starts the agent with
# ransomware protection on and one switched-on policy, then has one program
# open a decoy for writing STORM_HITS times (default 100000; each open is
# refused and reported) while a client asks HealthCheck every 50 ms. Prints
# the hits, the lines written to the ransomware log and their rate, the
# agent's drop report and the health checks answered.
set -u
T=${VEXA_TESTS:-/vexa-tests}
HITS=${STORM_HITS:-100000}
# More agent options (the default CPU limit is 25 %: "-cpuLimit 99" lifts most of it).
AGENT_ARGS=${STORM_AGENT_ARGS:-}
LOG=/opt/Vexa/log/ransom_detection.log
W=/srv/storm
mkdir -p $W
centis() { awk '{ printf "%d", $1 * 100 }' /proc/uptime; }
lines() { if [ -f $LOG ]; then wc -l <$LOG; else echo 0; fi; }

/opt/Vexa/bin/VexaMain -access_control on -ransom on -logPath file $AGENT_ARGS >$W/agent.out 2>&1 &
agent=$!
V=/opt/Vexa/bin/vexa
i=0
while ! $V status >/dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 240 ] && kill -0 $agent 2>/dev/null || { echo "the agent did not answer"; cat $W/agent.out; exit 1; }
  sleep 0.5
done
echo '{"type":"ADDED","object":{"name":"storm","module":"ransomware","severity":1,"switch-on":true}}' >$W/policy.json
answer=$($V policy apply $W/policy.json 2>&1)
decoy=$(head -n 1 /opt/Vexa/conf/.baitPaths 2>/dev/null)
if [ -z "$decoy" ]; then
  echo "the policy was not applied ($answer)"; cat $W/agent.out; exit 1
fi
cp "$T/bin/vexa-hits" /usr/bin/stormer

# The health checks: one client call after another (a new process each),
# counting answers, failures and the slowest call in hundredths of a second.
health_loop() {
  answered=0 failed=0 slowest=0
  while [ ! -e $W/stop ]; do
    t0=$(centis)
    if $V --timeout 5 status >/dev/null 2>&1; then answered=$((answered + 1)); else failed=$((failed + 1)); fi
    t=$(($(centis) - t0))
    [ $t -gt $slowest ] && slowest=$t
    sleep 0.05
  done
  echo "answered $answered failed $failed slowest $((slowest * 10)) ms"
}
rm -f $W/stop
health_loop >$W/health 2>&1 &
health=$!
before=$(lines)
start=$(centis)
result=$(/usr/bin/stormer "$decoy" "$HITS")
hits_done=$(centis)
at_hits_done=$(($(lines) - before))
refused=$(echo "$result" | awk '{ print $2 }')
# The writer drains what is queued: wait until every hit is a line, or the
# count stops growing for three seconds; the rate counts up to the last
# change seen.
last=-1
last_change=$hits_done
still=0
while :; do
  n=$(($(lines) - before))
  [ "$n" -ge "$refused" ] && { last_change=$(centis); break; }
  if [ "$n" -eq "$last" ]; then still=$((still + 1)); else still=0; last=$n; last_change=$(centis); fi
  [ $still -ge 30 ] && break
  sleep 0.1
done
written=$(($(lines) - before))
end=$last_change
touch $W/stop
wait $health

# The agent resists signals while its kill protection is on.
echo '{"type":"ADDED","object":{"name":"unlock","module":"access_control","action":"Block","processProtectList":[{"path":"/opt/Vexa/bin","mode":"rx"}]}}' >$W/unlock.json
$V policy apply $W/unlock.json >/dev/null
kill -TERM $agent
wait $agent
elapsed=$((end - start))
[ "$elapsed" -gt 0 ] || elapsed=1
hit_time=$((hits_done - start))
[ "$hit_time" -gt 0 ] || hit_time=1
echo "hits             $refused refused of $HITS opens ($result)"
echo "hit rate         $((refused * 100 / hit_time)) per second"
echo "lines written    $written"
echo "lines per second $((written * 100 / elapsed)) (first hit to last line, $((elapsed / 100)).$((elapsed % 100)) s)"
echo "  while hitting  $((at_hits_done * 100 / hit_time)) per second ($at_hits_done lines)"
echo "  after it       $((written - at_hits_done)) lines"
echo "not written      $((refused - written))"
echo "drop report      $(grep 'ransomware events dropped' /opt/Vexa/log/run.log | tail -n 1 | cut -f3-)"
echo "health checks    $(cat $W/health)"
[ "$written" -gt 0 ] && grep -q 'failed 0 ' $W/health
