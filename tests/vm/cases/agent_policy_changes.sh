#!/bin/sh
# vm-weight: 4
# Policy changes the running agent applies while processes use the objects:
# one object leaves its policy and comes back, again and again, while the
# other object of the same policy and the object of another stored policy
# refuse an unprivileged intruder on every open; a subject's right to write
# is added and taken away while its object stays, and the change holds at
# once for processes (and their children) that were trusted to write before,
# also when the object left its policy and came back.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"
. "${VEXA_TESTS:-/vexa-tests}/lib/agent-lib.sh"

R=/srv/apc
G=$R/going     # leaves p3 and comes back
S=$R/staying   # stays in p3
X=$R/elsewhere # in p4
Wd=$R/rights   # in p4; the writer's rights change
I=/usr/bin/intruder
WR=/usr/bin/writer
H=/usr/bin/helper
for p in reader intruder writer helper; do install_prog /usr/bin/$p; done
mkdir -p $G $S $X $Wd
for f in $G/f $S/f $X/f $Wd/f; do echo data >"$f"; done
chmod 777 $Wd
chmod 666 $Wd/f

# entry PATH MODE SUBJECT: a fileProtectList entry, with its action written
# out as the agent stores it.
entry() { echo "{\"objPath\":\"$1\",\"mode\":\"$2\",\"fromSource\":[{\"subPath\":\"$3\"}],\"action\":\"Block\"}"; }
# policy NAME ENTRY...: a policy object with these fileProtectList entries.
policy() {
  local name=$1 list
  shift
  list=$(echo "$@" | sed 's/} {/},{/g')
  echo "{\"name\":\"$name\",\"module\":\"access_control\",\"action\":\"Block\",\"fileProtectList\":[$list]}"
}
# doc TYPE FILE NAME ENTRY...: writes the policy document of that event type.
doc() {
  local type=$1 file=$2
  shift 2
  echo "{\"type\":\"$type\",\"object\":$(policy "$@")}" >"$file"
}
READS_G=$(entry $G r /usr/bin/reader)
READS_S=$(entry $S r /usr/bin/reader)
READS_X=$(entry $X r /usr/bin/reader)

# Two stored policies, restored at start: p3 and p4.
agent_reset
mkdir -p /opt/Vexa/policy/.cache
policy p3 "$READS_G" "$READS_S" >/opt/Vexa/policy/.cache/p3.yaml
policy p4 "$READS_X" >/opt/Vexa/policy/.cache/p4.yaml
start_agent
listed=$(vexa-rpc list)
for p in p3 p4; do
  [ "$(echo "$listed" | grep -c "\"name\":\"$p\"")" = 1 ] && ok "$p restored" || fail "$p not restored: $listed"
done
expect "EACCES EACCES EACCES" as_nobody $I read $G/f , read $S/f , read $X/f
expect "OK OK OK" as_nobody /usr/bin/reader read $G/f , read $S/f , read $X/f

doc MODIFIED $KT_DIR/p3-less.json p3 "$READS_S"
doc MODIFIED $KT_DIR/p3-more.json p3 "$READS_G" "$READS_S"
reads=""
for i in $(seq 1 100); do reads="$reads read $S/f , read $X/f ,"; done
vexa-rpc repeat 20 $KT_DIR/p3-less.json $KT_DIR/p3-more.json >$KT_DIR/toggle.out 2>&1 &
toggle=$!
opens_allowed_while $toggle as_nobody $I $reads pid
wait $toggle
grep -q '^status 1 x40$' $KT_DIR/toggle.out && ok "40 changes answered 1" || fail "changes: $(cat $KT_DIR/toggle.out)"
[ "$ROUNDS" -gt 0 ] && [ "$ALLOWED" -eq 0 ] && ok "no refused open of the other objects in $ROUNDS rounds of 200" ||
  fail "$ALLOWED opens allowed in $ROUNDS rounds"
# The last change brought the object back; the next one takes it away.
log_mark
expect EACCES as_nobody $I read $G/f
expect_log "$(logged Block $I $G/f read nobody)"
apply 1 $KT_DIR/p3-less.json
log_mark
expect "OK EACCES EACCES" as_nobody $I read $G/f , read $S/f , read $X/f
expect_no_log "\"path\":\"$G/f\""
expect_log "$(logged Block $I $S/f read nobody)"
expect_log "$(logged Block $I $X/f read nobody)"

# The writer's right to write the object of p4, added and taken away.
doc MODIFIED $KT_DIR/p4-r.json p4 "$READS_X" "$(entry $Wd r $WR)"
doc MODIFIED $KT_DIR/p4-rw.json p4 "$READS_X" "$(entry $Wd rw $WR)"
doc MODIFIED $KT_DIR/p4-without.json p4 "$READS_X"
apply 1 $KT_DIR/p4-r.json
log_mark
expect "OK EACCES" as_nobody $WR read $Wd/f , write $Wd/f
expect_log "$(logged Block $WR $Wd/f write nobody)"
apply 1 $KT_DIR/p4-rw.json
log_mark
expect "OK OK" as_nobody $WR read $Wd/f , write $Wd/f
expect_no_log "\"path\":\"$Wd/f\""

# ran_once FILE: waits (up to 10 s) until a background writer printed its first word.
ran_once() {
  local i=0
  while [ ! -s "$1" ] && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
}
# held_writers GO DOC...: an unprivileged writer, and a writer's child, write
# (and so are found trusted), wait until the policy documents DOC... were
# applied, and write again: both second writes are refused and logged.
held_writers() {
  local go=$1 w1 w2 who got
  shift
  rm -f $go $KT_DIR/held-self.out $KT_DIR/held-child.out
  as_nobody $WR write $Wd/f , waitfor $go , write $Wd/f >$KT_DIR/held-self.out 2>&1 &
  w1=$!
  as_nobody $WR spawn $H write $Wd/f , waitfor $go , write $Wd/f >$KT_DIR/held-child.out 2>&1 &
  w2=$!
  ran_once $KT_DIR/held-self.out
  ran_once $KT_DIR/held-child.out
  for d in "$@"; do apply 1 $d; done
  log_mark
  : >$go
  wait $w1 $w2
  for who in self child; do
    got=$(echo $(cat $KT_DIR/held-$who.out))
    [ "$got" = "OK OK EACCES" ] && ok "trusted $who writer after $*" ||
      fail "trusted $who writer after $*: '$got', want 'OK OK EACCES'"
  done
  expect_log "$(logged Block $WR $Wd/f write nobody)"
  expect_log "$(logged Block $H $Wd/f write nobody)"
}
held_writers $KT_DIR/go1 $KT_DIR/p4-r.json
expect "OK EACCES" as_nobody $WR read $Wd/f , write $Wd/f
# The object leaves its policy and comes back with less: the trust found
# before it left keeps no right either (its rule version starts again).
apply 1 $KT_DIR/p4-without.json
apply 1 $KT_DIR/p4-rw.json
expect "OK" as_nobody $WR write $Wd/f
held_writers $KT_DIR/go2 $KT_DIR/p4-without.json $KT_DIR/p4-r.json

agent_finish
