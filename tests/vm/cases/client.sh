#!/bin/sh
# vm-weight: 3
# The command-line client against the installed agent: a policy applied with
# vexa is enforced by the kernel; the refusal reaches `vexa events` with the
# kernel's decision; a local user other than root cannot change the policy
# over TCP; vexa lists and deletes it, and the rule is gone.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"
. "${VEXA_TESTS:-/vexa-tests}/lib/agent-lib.sh"

V=/opt/Vexa/bin/vexa
R=/srv/cl
install_prog /usr/bin/intruder
install_prog /usr/bin/reader
mkdir -p $R && echo data >$R/secret.txt
chmod 0755 /srv $R && chmod 0644 $R/secret.txt
agent_reset
start_agent

$V status >$KT_DIR/status.out 2>&1 && ok "vexa status: 0" || fail "vexa status: $(cat $KT_DIR/status.out)"
grep -q "answering at /run/vexa/vexa.sock" $KT_DIR/status.out && ok "status over the local socket" ||
  fail "status: $(cat $KT_DIR/status.out)"

$V events --follow --json >$KT_DIR/events.json 2>&1 &
EVENTS=$!

cat >$KT_DIR/cl.json <<JSON
{"type":"ADDED","object":{"name":"cl","module":"access_control","action":"Block",
 "fileProtectList":[{"objPath":"$R/secret.txt","mode":"r","fromSource":[{"subPath":"/usr/bin/reader"}]}]}}
JSON
out=$($V policy apply $KT_DIR/cl.json 2>&1); st=$?
[ $st -eq 0 ] && ok "vexa policy apply: $out" || fail "vexa policy apply: status $st: $out"
expect OK /usr/bin/reader read $R/secret.txt
expect EACCES /usr/bin/intruder read $R/secret.txt

# The refusal on the alert stream, as the kernel decided it.
i=0
until grep -F "\"resource\":\"$R/secret.txt\"" $KT_DIR/events.json | grep -F '"action":"Block"' |
  grep -F '"result":"Permission denied"' | grep -F '"source":"/usr/bin/intruder"' |
  grep -F '"policy":"cl"' >/dev/null; do
  i=$((i + 1))
  [ $i -ge 100 ] && break
  sleep 0.1
done
[ $i -lt 100 ] && ok "vexa events shows the refused read" || fail "no event: $(tail -n 5 $KT_DIR/events.json)"
recent=$($V events --recent 5 --json 2>&1)
echo "$recent" | grep -F "\"resource\":\"$R/secret.txt\"" >/dev/null && ok "vexa events shows it among the recent ones" ||
  fail "recent events: $recent"

# Another local user, over TCP, cannot lift the rule.
cat >$KT_DIR/lift.json <<JSON
{"type":"DELETED","object":{"name":"cl","module":"access_control"}}
JSON
chmod 0644 $KT_DIR/lift.json
chmod 0755 $KT_DIR
out=$(su -s /bin/sh nobody -c "$V --address 127.0.0.1:32767 policy apply $KT_DIR/lift.json" 2>&1); st=$?
[ $st -eq 1 ] && ok "nobody refused (status 1)" || fail "nobody: status $st: $out"
echo "$out" | grep -q "Only root may change policies" && ok "refusal told plainly" || fail "refusal text: $out"
expect EACCES /usr/bin/intruder read $R/secret.txt

$V policy list >$KT_DIR/list.out 2>&1 && grep -q '^cl ' $KT_DIR/list.out && ok "vexa policy list shows cl" ||
  fail "list: $(cat $KT_DIR/list.out)"
out=$($V policy delete cl 2>&1) && ok "vexa policy delete: $out" || fail "vexa policy delete: $out"
expect OK /usr/bin/intruder read $R/secret.txt
out=$($V policy delete cl 2>&1); st=$?
[ $st -eq 1 ] && ok "deleting it again: status 1 ($out)" || fail "deleting again: status $st: $out"

kill $EVENTS 2>/dev/null
# The agent resists signals while its kill protection is on: lift it with
# the client, as an administrator would.
out=$($V policy apply "$AGENT_UNLOCK" 2>&1) && ok "unlock: $out" || fail "unlock: $out"
stop_agent --unlocked
finish
