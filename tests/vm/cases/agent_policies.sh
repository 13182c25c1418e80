#!/bin/sh
# vm-weight: 8
# The installed agent enforcing host policies sent over its gRPC API: the
# built-in self protection with no policy, block and monitor on files and
# directories, named subjects, preFileList on and off, processBlackList,
# processProtectList, DELETED lifting a rule, the restore after a restart,
# the JSON line of each refused or monitored access, and no refused open
# getting through while the same policy is applied again and again.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"
. "${VEXA_TESTS:-/vexa-tests}/lib/agent-lib.sh"

R=/srv/ap
for p in reader intruder blocked-tool guarded sender; do install_prog /usr/bin/$p; done
mkdir -p $R/blockdir $R/mondir $R/pre
for f in $R/secret.txt $R/mon.txt $R/blockdir/f $R/mondir/f $R/pre/f; do echo data >"$f"; done
agent_reset
mkdir -p /opt/Vexa/conf && echo data >/opt/Vexa/conf/readable.txt

start_agent
log_mark
run_log_has "Initialized Vexa Enforcer" "$AGENT_RUN_FROM" && ok "enforcer initialised" || fail "no 'Initialized Vexa Enforcer'"
run_log_has "Started to protect a host" "$AGENT_RUN_FROM" && ok "protecting the host" || fail "no 'Started to protect a host'"

# No policy yet: the agent's own files are protected, and not logged.
expect EACCES /usr/bin/intruder create /opt/Vexa/conf/planted
expect EACCES /usr/bin/intruder unlink /opt/Vexa/log/run.log
expect EACCES /usr/bin/intruder create /opt/Vexa/bin/planted
expect OK /usr/bin/intruder read /opt/Vexa/conf/readable.txt
expect EACCES /usr/bin/sender kill "$AGENT_PID" 0
expect_no_log "/opt/Vexa/conf"
expect OK /usr/bin/intruder write $R/secret.txt

cat >$KT_DIR/p1.json <<JSON
{"type":"ADDED","object":{"name":"p1","module":"access_control","severity":1,"action":"Block",
 "fileProtectList":[
   {"objPath":"$R/secret.txt","mode":"r","fromSource":[{"subPath":"/usr/bin/reader"}]},
   {"objPath":"$R/mon.txt","mode":"r","fromSource":[{"subPath":"/usr/bin/reader"}],"action":"Audit"},
   {"objPath":"$R/blockdir/","mode":"rw","fromSource":[{"subPath":"/usr/bin/reader"}]},
   {"objPath":"$R/mondir","mode":"r","action":"Audit"}],
 "preFileList":{"switch-on":true,"rules":[{"path":"$R/pre","mode":"r"}]},
 "processBlackList":[{"path":"/usr/bin/blocked-tool"}],
 "processProtectList":[{"path":"/usr/bin/guarded","mode":"rxk"}]}}
JSON
apply 1 $KT_DIR/p1.json
[ "$(vexa-rpc list | grep -c '"name":"p1"')" = 1 ] && ok "p1 listed" || fail "p1 not listed: $(vexa-rpc list)"
[ -f /opt/Vexa/policy/.cache/p1.yaml ] && ok "p1 cached" || fail "p1.yaml missing"

# program  operation  object  result  operation word / action of the line ("-": no line)
while read -r prog op obj want word action; do
  log_mark
  expect "$want" "$prog" "$op" "$obj"
  if [ "$word" = "-" ]; then
    expect_no_log "\"path\":\"$obj\""
  else
    expect_log "$(logged "$action" "$prog" "$obj" "$word")"
  fi
done <<TABLE
/usr/bin/reader   read  $R/secret.txt  OK     -     -
/usr/bin/reader   write $R/secret.txt  EACCES write Block
/usr/bin/intruder read  $R/secret.txt  EACCES read  Block
/usr/bin/intruder read  $R/mon.txt     OK     read  Monitor
/usr/bin/reader   rdwr  $R/blockdir/f  OK     -     -
/usr/bin/intruder read  $R/blockdir/f  EACCES read  Block
/usr/bin/intruder read  $R/mondir/f    OK     -     -
/usr/bin/intruder write $R/mondir/f    OK     write Monitor
/usr/bin/intruder read  $R/pre/f       OK     -     -
/usr/bin/intruder write $R/pre/f       EACCES write Block
TABLE
# Directories above protected objects move them along: renaming one needs
# the move right on each of them (the agent's own install tree included).
log_mark
expect EACCES /usr/bin/intruder rename $R $R.moved
expect_log "$(logged Block /usr/bin/intruder $R "move or rename")"
expect EACCES /usr/bin/intruder rename /opt/Vexa /opt/Vexa.moved
expect EACCES /usr/bin/intruder rename /opt /opt.moved
log_mark
expect EACCES /usr/bin/intruder exec /usr/bin/blocked-tool
# (A program start is decided for the program that starts it: the shell.)
expect_log '"path":"/usr/bin/blocked-tool","operation":"execute","user":"root"' 

# A protected program resists signals; the refusal is logged.
/usr/bin/guarded pause >/dev/null 2>&1 &
guarded=$!
sleep 0.5
log_mark
expect EACCES /usr/bin/sender kill $guarded 15
expect_log "$(logged Block /usr/bin/sender /usr/bin/guarded kill)"
alive $guarded && ok "the protected program lives" || fail "the protected program was killed"

# preFileList switched off: its rules are kept in the policy, not enforced.
sed 's/"switch-on":true/"switch-on":false/; s/"ADDED"/"MODIFIED"/' $KT_DIR/p1.json >$KT_DIR/p1-off.json
apply 1 $KT_DIR/p1-off.json
expect OK /usr/bin/intruder write $R/pre/f
expect EACCES /usr/bin/intruder read $R/secret.txt

# DELETED lifts every rule of the policy; the built-in ones stay.
sed 's/"ADDED"/"DELETED"/' $KT_DIR/p1.json >$KT_DIR/p1-del.json
apply 1 $KT_DIR/p1-del.json
expect OK /usr/bin/intruder read $R/secret.txt
expect OK /usr/bin/sender kill $guarded 15
expect EACCES /usr/bin/intruder create /opt/Vexa/conf/planted
[ ! -e /opt/Vexa/policy/.cache/p1.yaml ] && ok "p1.yaml removed" || fail "p1.yaml still cached"

# A refused subject never gets through while the same policy is re-applied.
cat >$KT_DIR/p2.json <<JSON
{"type":"ADDED","object":{"name":"p2","module":"access_control","action":"Block",
 "fileProtectList":[{"objPath":"$R/secret.txt","mode":"r","fromSource":[{"subPath":"/usr/bin/reader"}]}],
 "processProtectList":[{"path":"/opt/Vexa/bin","mode":"rx"}]}}
JSON
apply 1 $KT_DIR/p2.json
reads=""
for i in $(seq 1 200); do reads="$reads read $R/secret.txt ,"; done
vexa-rpc repeat 200 $KT_DIR/p2.json >$KT_DIR/repeat.out 2>&1 &
repeat=$!
opens_allowed_while $repeat /usr/bin/intruder $reads pid
wait $repeat
grep -q '^status 1 x200$' $KT_DIR/repeat.out && ok "200 re-applications answered 1" || fail "re-applications: $(cat $KT_DIR/repeat.out)"
[ "$ROUNDS" -gt 0 ] && [ "$ALLOWED" -eq 0 ] && ok "no refused open got through in $ROUNDS rounds of 200" ||
  fail "$ALLOWED opens allowed in $ROUNDS rounds"

# A restart restores p2 from the cache.
stop_agent --unlocked
run_log_has "Stopped Vexa Enforcer" && ok "enforcer stopped" || fail "no 'Stopped Vexa Enforcer'"
[ ! -e /sys/fs/bpf/vexa_hips ] && ok "vexa_hips unpinned" || fail "vexa_hips still pinned"
expect OK /usr/bin/intruder read $R/secret.txt
start_agent
[ "$(vexa-rpc list | grep -c '"name":"p2"')" = 1 ] && ok "p2 restored" || fail "p2 not restored: $(vexa-rpc list)"
expect EACCES /usr/bin/intruder read $R/secret.txt
expect OK /usr/bin/reader read $R/secret.txt

agent_finish
