# Helpers of the cases that run the installed agent (sourced after
# ktest-lib.sh). The agent is started from /opt/Vexa/bin/VexaMain and driven
# through its gRPC API with vexa-rpc.

AGENT_PID=""
AGENT_OUT=$KT_DIR/agent.out
AGENT_LOG=/opt/Vexa/log/run.log
ACCESS_LOG=/opt/Vexa/log/access_control.log

# A clean install state: no cached policies, no logs of an earlier agent.
agent_reset() {
  rm -rf /opt/Vexa/policy/.cache
  rm -f /opt/Vexa/log/*.log /opt/Vexa/log/*.log.* /opt/Vexa/Vexa.pid
}

# Whether the run log, from line FROM on (default 1), has a line with TEXT.
run_log_has() { tail -n +"${2:-1}" "$AGENT_LOG" 2>/dev/null | grep -F -- "$1" >/dev/null; }
lines_of() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# Whether a process (the agent) still runs. Not with kill -0: protected
# programs refuse every signal, the null one included.
alive() {
  local line
  read -r line 2>/dev/null </proc/"$1"/stat || return 1
  set -- ${line##*) }
  [ "$1" != Z ]
}
agent_alive() { alive "$AGENT_PID"; }

# start_agent [OPTIONS...]: starts the agent with file protection on and the
# security log files, and waits (up to 300 s) until it serves and has
# restored its policies.
start_agent() {
  local i from
  from=$(($(lines_of "$AGENT_LOG") + 1))
  AGENT_RUN_FROM=$from
  : >"$AGENT_OUT"
  /opt/Vexa/bin/VexaMain -access_control on -logPath file "$@" >>"$AGENT_OUT" 2>&1 &
  AGENT_PID=$!
  i=0
  while :; do
    if ! agent_alive; then
      wait "$AGENT_PID"
      fail "agent $* exited during start-up (status $?)"
      tail -n 30 "$AGENT_OUT" | sed 's/^/       /'
      dmesg | tail -n 20 | sed 's/^/       /'
      AGENT_PID=""
      finish
    fi
    if run_log_has "Updating host rules:access_control" "$from" && vexa-rpc health >/dev/null 2>&1; then break; fi
    [ $i -ge 3000 ] && { fail "agent $* not serving after 300 s"; agent_dump; finish; }
    i=$((i + 1))
    sleep 0.1
  done
  ok "agent $* serving (pid $AGENT_PID)"
}

agent_dump() {
  echo "     run log:"
  tail -n 40 "$AGENT_LOG" 2>/dev/null | sed 's/^/       /'
  echo "     output:"
  tail -n 20 "$AGENT_OUT" 2>/dev/null | sed 's/^/       /'
}

# apply WANT_STATUS FILE: sends the policy document, expects the status.
apply() {
  local got
  got=$(vexa-rpc policy "$2" 2>&1)
  if [ "$got" = "$1" ]; then ok "policy $(basename "$2") -> status $1"; else fail "policy $(basename "$2") -> '$got', want $1"; fi
}

# The agent resists signals while its kill protection is on: a policy that
# protects /opt/Vexa/bin without "k" lifts it, as an administrator would.
AGENT_UNLOCK=$KT_DIR/unlock.json
cat >"$AGENT_UNLOCK" <<'JSON'
{"type":"ADDED","object":{"name":"zz-unlock","module":"access_control","action":"Block",
 "processProtectList":[{"path":"/opt/Vexa/bin","mode":"rx"}]}}
JSON

# stop_agent [--unlocked]: lifts the kill protection (ADDED: it replaces the
# stored policy; --unlocked: the stored policy already lifts it), sends
# SIGTERM and expects a clean exit.
stop_agent() {
  local status
  [ -n "$AGENT_PID" ] || return 0
  [ "${1:-}" = --unlocked ] || vexa-rpc policy "$AGENT_UNLOCK" >/dev/null 2>&1
  kill -TERM "$AGENT_PID"
  wait "$AGENT_PID"
  status=$?
  AGENT_PID=""
  if [ "$status" -eq 0 ]; then ok "agent stopped (status 0)"; else fail "agent exit status $status"; agent_dump; fi
}

# The agent's own files cannot be truncated while it runs: checks look at
# the lines written after the last log_mark.
LOG_MARK=0
# opens_allowed_while PID CMD...: runs CMD (vexa-op operations) over and over
# while process PID lives and sets ROUNDS to the number of runs and ALLOWED
# to the number of "OK" results among them.
opens_allowed_while() {
  local pid=$1 n
  shift
  ROUNDS=0
  ALLOWED=0
  while kill -0 "$pid" 2>/dev/null; do
    n=$("$@" | tr ' ' '\n' | grep -c '^OK$')
    ALLOWED=$((ALLOWED + n))
    ROUNDS=$((ROUNDS + 1))
  done
}

log_mark() { LOG_MARK=$(lines_of "$ACCESS_LOG"); }
new_log_lines() { tail -n +$((LOG_MARK + 1)) "$ACCESS_LOG" 2>/dev/null; }

# expect_log TEXT: within 10 s a line after the mark holds TEXT.
expect_log() {
  local i=0
  while [ $i -lt 100 ]; do
    if new_log_lines | grep -F -- "$1" >/dev/null; then ok "log line with $1"; return 0; fi
    i=$((i + 1))
    sleep 0.1
  done
  fail "no log line with $1"
  new_log_lines | tail -n 10 | sed 's/^/       /'
  return 1
}

# expect_no_log TEXT: after a short settle, no line after the mark holds TEXT.
expect_no_log() {
  sleep 0.5
  if new_log_lines | grep -F -- "$1" >/dev/null; then
    fail "a log line with $1"
    new_log_lines | grep -F -- "$1" | head -n 3 | sed 's/^/       /'
  else
    ok "no log line with $1"
  fi
}

# A JSON log line's fields as the agent writes them (time left out):
# logged ACTION SOURCE PATH OPERATION [USER (default root)].
logged() { echo "\"action\":\"$1\",\"source\":\"$2\",\"path\":\"$3\",\"operation\":\"$4\",\"user\":\"${5:-root}\""; }

agent_finish() {
  stop_agent
  finish
}
