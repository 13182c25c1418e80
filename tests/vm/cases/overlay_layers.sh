#!/bin/sh
# vm-weight: 2
# An overlay that an unprivileged user mounts in a user namespace shows the
# files of its layers under the overlay's own path. A protected directory
# used as a layer must not be read that way: the files the overlay opens in
# its layers are decided by their real paths, and refused where those may
# have rules, as paths through the user's binds are. The overlay's other
# layers and its upper directory stay the user's to use.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

grep -qw overlay /proc/filesystems || insmod /vexa-tests/modules/overlay.ko
if grep -qw overlay /proc/filesystems; then ok "overlay file system loaded"; else fail "no overlay file system"; fi

P=/srv/ov/p
E=/srv/ove
D=/tmp/ovl
T=$D/t
R=/usr/bin/reader
install_prog $R
mkdir -p $P/sub $E $T $D/m $D/u $D/w
echo data >$P/secret
echo data >$P/sub/deep
echo data >$E/plain
echo data >$T/secret
chmod -R a+rX /srv/ov $E $T
chmod 777 $D $D/m $D/u $D/w

cat >"$KT_RULES" <<RULES
rule $P $R r block
rule $P global - block 1
rule $T global - block 1
RULES
start_daemon

# in_overlay OPTIONS STEPS: as an unprivileged user in a user namespace of
# their own, mounts an overlay with OPTIONS on $D/m and runs each of STEPS
# (commands separated by ",", their words by "+"), printing OK or EACCES
# for each.
in_overlay() {
  local script="mount -t overlay overlay -o $1 $D/m || exit 1" step
  for step in $(echo "$2" | tr , ' '); do
    step=$(echo "$step" | tr + ' ')
    script="$script; if $step >/dev/null 2>&1; then echo OK; else echo EACCES; fi"
  done
  as_nobody "unshare -Urm sh -c '$script'"
}

while read -r want opts steps; do
  want=$(echo "$want" | tr , ' ')
  got=$(in_overlay "$opts" "$steps" 2>&1)
  got=$(echo $got)
  if [ "$got" = "$want" ]; then ok "overlay $opts: $steps -> $want"; else fail "overlay $opts: $steps -> got '$got', want '$want'"; fi
done <<TABLE
EACCES,OK lowerdir=$P:$E cat+$D/m/secret,cat+$D/m/plain
EACCES lowerdir=$E:$P cat+$D/m/sub/deep
EACCES,OK lowerdir=/srv/ov:$E cat+$D/m/p/secret,cat+$D/m/plain
EACCES lowerdir=$T:$E cat+$D/m/secret
EACCES,OK,OK lowerdir=$P,upperdir=$D/u,workdir=$D/w cat+$D/m/secret,touch+$D/m/new,cat+$D/m/new
EACCES,OK lowerdir=$P:$E $R+read+$D/m/secret,$R+read+$D/m/plain
TABLE
# Reported as refusals of an unknown path; the overlay's own work files
# (outside its layers) are the user's.
expect_event "$(ev 1 1 block /usr/bin/busybox '')" 5
expect_event "$(ev 1 1 block $R '')"
expect_no_event "comm=mount "
# The named reader reads the real path, and the user the overlay's own files.
expect "OK" $R read $P/secret
expect "status=0" test -e $D/u/new

expect_no_decision_in_flight
stop_daemon
finish
