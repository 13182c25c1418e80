# Helpers of the kernel test cases (sourced by tests/vm/cases/*.sh). They
# keep their variables local, so cases may use any names.
#
# A case installs copies of vexa-op at distinct paths (each copy is a distinct
# program to the kernel), writes a rule file, starts the vexa-ktest daemon,
# checks operations and the records the kernel reported, and ends with
# `finish`, which exits non-zero when any check failed.

KT_BIN=${VEXA_TESTS:-/vexa-tests}/bin
KT_DIR=${VEXA_CASE_DIR:-$(pwd)}
KT_RULES=$KT_DIR/rules
KT_EVENTS=$KT_DIR/events
KT_READY=$KT_DIR/ready
KT_LOG=$KT_DIR/daemon.log
KT_PID=""
kt_failures=0
kt_checks=0

# Copies the operations program to PATH (replacing a link there, never
# writing through it) and makes it executable.
install_prog() {
  mkdir -p "$(dirname "$1")"
  rm -f "$1"
  cp "$KT_BIN/vexa-op" "$1"
  chmod 755 "$1"
}

# as_nobody CMD...: runs the command as an unprivileged user.
as_nobody() { su -s /bin/sh nobody -c "$*"; }

ok() { kt_checks=$((kt_checks + 1)); echo "ok   $*"; }
fail() { kt_checks=$((kt_checks + 1)); kt_failures=$((kt_failures + 1)); echo "FAIL $*"; }

# expect WANT CMD...: the words the command prints (one per operation, joined
# by blanks), or "status=N" for its exit status when WANT starts with it.
expect() {
  local want got status
  want=$1
  shift
  got=$("$@" 2>&1)
  status=$?
  got=$(echo $got)
  case $want in
    status=*) got="status=$status" ;;
  esac
  if [ "$got" = "$want" ]; then ok "$* -> $want"; else fail "$* -> got '$got', want '$want'"; fi
}

# Event lines of the daemon that match the extended regular expression.
events_matching() { grep -E -- "$1" "$KT_EVENTS" 2>/dev/null; }

# expect_event REGEX [COUNT]: waits (up to 10 s) until the events file holds
# at least COUNT (default 1) lines matching REGEX.
expect_event() {
  local want n i
  want=${2:-1}
  i=0
  while :; do
    n=$(events_matching "$1" | wc -l)
    [ "$n" -ge "$want" ] && { ok "event /$1/ x$n"; return 0; }
    [ $i -ge 100 ] && break
    i=$((i + 1))
    sleep 0.1
  done
  fail "event /$1/: $n lines, want at least $want"
  echo "     events so far:"
  sed 's/^/       /' "$KT_EVENTS" 2>/dev/null | tail -n 20
  return 1
}

# expect_no_event REGEX: after a short settle, no event line matches.
expect_no_event() {
  local n
  sleep 0.5
  n=$(events_matching "$1" | wc -l)
  if [ "$n" -eq 0 ]; then ok "no event /$1/"; else
    fail "no event /$1/: $n lines"
    events_matching "$1" | sed 's/^/       /' | head -n 5
  fi
}

# An event line's prefix for REGEX checks: ev MODULE OP DECISION SOURCE PATH.
ev() { echo "^module=$1 op=$2 decision=$3 .* source=$4 path=$5\$"; }

# start_daemon [vexa-ktest daemon options...]: starts the driver on $KT_RULES
# and waits (up to 300 s: loading verifies every program, slowly on a busy
# machine) for it to be ready. Fails the case when it is not.
start_daemon() {
  local i
  [ -f "$KT_RULES" ] || : >"$KT_RULES"
  rm -f "$KT_READY"
  : >"$KT_EVENTS"
  "$KT_BIN/vexa-ktest" daemon --rules "$KT_RULES" --events "$KT_EVENTS" --ready "$KT_READY" "$@" \
    >>"$KT_LOG" 2>&1 &
  KT_PID=$!
  i=0
  while [ ! -f "$KT_READY" ]; do
    if ! kill -0 "$KT_PID" 2>/dev/null; then
      fail "daemon $* exited before it was ready"
      sed 's/^/       /' "$KT_LOG"
      KT_PID=""
      finish
    fi
    [ $i -ge 3000 ] && { fail "daemon $* not ready after 300 s"; finish; }
    i=$((i + 1))
    sleep 0.1
  done
  if grep -q '^error' "$KT_READY"; then
    fail "daemon $*: $(grep '^error' "$KT_READY")"
    finish
  fi
  ok "daemon $* ready: $(head -n 2 "$KT_READY" | tail -n 1)"
}

# expect_proc PID PATTERN WHAT: the proc_pool entry of PID ("ppid=... path=P
# trust_path=T", see vexa-ktest proc) matches the shell pattern PATTERN.
expect_proc() {
  local got
  got=$("$KT_BIN/vexa-ktest" proc "$1")
  case $got in
    $2) ok "$3: $got" ;;
    *) fail "$3 (process $1): $got" ;;
  esac
}

# Attached / failed display names of the running daemon.
attached_probes() { sed -n 's/^attached//p' "$KT_READY"; }
failed_probes() { sed -n 's/^failed//p' "$KT_READY"; }

# reload_rules: re-applies $KT_RULES in the running daemon and waits for it.
reload_rules() {
  local i
  rm -f "$KT_READY"
  kill -HUP "$KT_PID"
  i=0
  while [ ! -f "$KT_READY" ]; do
    [ $i -ge 300 ] && { fail "rules not re-applied after 30 s"; finish; }
    i=$((i + 1))
    sleep 0.1
  done
  if grep -q '^error' "$KT_READY"; then fail "reload: $(grep '^error' "$KT_READY")"; else ok "rules re-applied"; fi
}

# stop_daemon: SIGTERM, then the daemon must tear down and exit 0.
stop_daemon() {
  local status
  [ -n "$KT_PID" ] || return 0
  kill -TERM "$KT_PID"
  wait "$KT_PID"
  status=$?
  KT_PID=""
  if [ "$status" -eq 0 ]; then ok "daemon stopped cleanly"; else
    fail "daemon exit status $status"
    sed 's/^/       /' "$KT_LOG" | tail -n 20
  fi
}

# Names of loaded BPF programs that belong to the agent's objects (the
# kernel keeps 15 characters of a program's name).
agent_programs() {
  "$KT_BIN/vexa-ktest" progs | awk '{print $3}' |
    grep -E '^(file_|proc_|kill_process|ransom_|handle_|do_process_exi)'
}
agent_links() {
  "$KT_BIN/vexa-ktest" links | awk '{print $3}' |
    grep -E '^(file_|proc_|kill_process|ransom_|handle_|do_process_exi)'
}

# expect_no_decision_in_flight: once every operation has returned, no decision
# of either kernel object counts as in flight on any processor (the kernel
# keeps 15 characters of a map's name). A count left above 0 would make
# every later decision that is preempted refuse; one below 0 would let a
# preempted decision trust scratch that another wrote into.
expect_no_decision_in_flight() {
  local values
  values=$(bpftool map dump name decisions_in_fl 2>/dev/null | sed -n 's/^ *"value": \([^,]*\),*$/\1/p')
  if [ -z "$values" ]; then
    fail "no in-flight counts to read: $(bpftool map dump name decisions_in_fl 2>&1 | head -n 3)"
  elif [ -z "$(echo "$values" | grep -vx 0)" ]; then
    ok "no decision in flight after the operations ($(echo "$values" | wc -l) counts, all 0)"
  else
    fail "decisions in flight after the operations: $(echo $values)"
  fi
}

# wait_no_agent_programs: programs are freed shortly after their last user.
wait_no_agent_programs() {
  local i=0
  while [ -n "$(agent_programs)" ] && [ $i -lt 100 ]; do
    i=$((i + 1))
    sleep 0.1
  done
  [ -z "$(agent_programs)" ]
}

finish() {
  if [ -n "$KT_PID" ]; then
    kill -TERM "$KT_PID" 2>/dev/null
    wait "$KT_PID" 2>/dev/null
    KT_PID=""
  fi
  if [ -s "$KT_LOG" ] && [ "$kt_failures" -gt 0 ]; then
    echo "daemon log:"
    sed 's/^/    /' "$KT_LOG" | tail -n 40
  fi
  echo "$((kt_checks - kt_failures)) of $kt_checks checks passed"
  [ "$kt_failures" -eq 0 ] && exit 0
  exit 1
}
