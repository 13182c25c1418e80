#!/bin/sh
# vm-weight: 3
# Attribute changes below /opt/Vexa are refused to every program but the
# agent's main program (and never reported); terminating signals (0 and 15,
# not 18 or 19) to protected processes are refused or reported by the global
# entry of the process's program or one of its directories, unless the
# sender descends from /opt/Vexa/bin/Vexa.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

main=/opt/Vexa/bin/VexaMain
vexa=/opt/Vexa/bin/Vexa
mkdir -p /opt/Vexa/bin /opt/Vexa/conf
[ -e $main ] && mv $main $KT_DIR/VexaMain.saved
restore() {
  kill $g $x $w 2>/dev/null
  rm -f $main $vexa /opt/Vexa/conf/attr-test /opt/VexaOther
  if [ -e $KT_DIR/VexaMain.saved ]; then mv $KT_DIR/VexaMain.saved $main; fi
}
trap restore EXIT
install_prog $main
install_prog $vexa
install_prog /usr/bin/chmoder
install_prog /usr/bin/sender
install_prog /srv/ks/bin/guarded
install_prog /srv/ks/bin/exactonly
install_prog /srv/km/bin/watched
echo x >/opt/Vexa/conf/attr-test
echo x >/opt/VexaOther

# The protected processes run before the programs are loaded.
/srv/ks/bin/guarded pause &
g=$!
/srv/ks/bin/exactonly pause &
x=$!
/srv/km/bin/watched pause &
w=$!

cat >"$KT_RULES" <<'RULES'
rule /srv/ks/bin global k block 1
# An exact entry without the kill bit does not stop the walk: the directory decides.
rule /srv/ks/bin/exactonly global r block 1
rule /srv/km/bin global k monitor 1
RULES
start_daemon

# Attributes: the acting program's own executable counts, not its ancestors.
expect EACCES /usr/bin/chmoder chmod /opt/Vexa/conf/attr-test 600
expect EACCES /usr/bin/chmoder chmod /opt/Vexa 755
expect status=1 chmod 600 /opt/Vexa/conf/attr-test
expect OK $main chmod /opt/Vexa/conf/attr-test 600
expect EACCES $main spawn /usr/bin/chmoder chmod /opt/Vexa/conf/attr-test 644
expect OK /usr/bin/chmoder chmod /opt/VexaOther 600
expect_no_event "op=0 "
expect_no_event "path=/opt/Vexa"

# signal  target  result  event decision ("-": none)
while read -r sig pid path want decision; do
  : >"$KT_EVENTS"
  expect "$want" /usr/bin/sender kill "$pid" "$sig"
  if [ "$decision" = - ]; then
    expect_no_event "op=6 "
  else
    expect_event "$(ev 1 6 "$decision" /usr/bin/sender "$path")"
  fi
done <<TABLE
0   $g  /srv/ks/bin/guarded    EACCES  block
15  $g  /srv/ks/bin/guarded    EACCES  block
18  $g  /srv/ks/bin/guarded    OK      -
19  $g  /srv/ks/bin/guarded    OK      -
18  $g  /srv/ks/bin/guarded    OK      -
15  $x  /srv/ks/bin/exactonly  EACCES  block
0   $w  /srv/km/bin/watched    OK      monitor
TABLE
# (The shell's own kill would be refused too: existence is checked in /proc.)
if [ -d /proc/$g ] && [ -d /proc/$x ]; then ok "protected processes alive"; else fail "a protected process died"; fi

# Descendants of /opt/Vexa/bin/Vexa may signal protected processes.
: >"$KT_EVENTS"
expect OK $vexa spawn /usr/bin/sender kill $g 15
expect_no_event "op=6 "
wait $g 2>/dev/null
if [ -d /proc/$g ]; then fail "guarded survived SIGTERM from a descendant of $vexa"; else ok "guarded ended"; fi
expect OK /usr/bin/sender kill $w 15
expect_event "$(ev 1 6 monitor /usr/bin/sender /srv/km/bin/watched)"

expect_no_decision_in_flight
stop_daemon
finish
