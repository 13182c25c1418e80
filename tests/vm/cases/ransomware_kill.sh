#!/bin/sh
# vm-weight: 3
# "kill-process" through the whole agent: a program that writes, renames or
# (within the window) deletes a decoy is killed and its line says "kill";
# once the policy turns it off again, offenders are refused and live, and
# their lines say "block".
. "${VEXA_TESTS:-/vexa-tests}/lib/ransom-lib.sh"

mkdir -p /srv/kill
install_prog /usr/bin/attacker
A=/usr/bin/attacker
agent_reset
start_agent -ransom on
ransom_policy kill ',"switch-on":true,"kill-process":true,"decoyFileDir":[{"dir":"/srv/kill"}]'
D=$(decoy /srv/kill 0)
D2=$(decoy /srv/kill 1)
[ -n "$D" ] && [ -n "$D2" ] || { fail "decoys listed: $(cat $RS_LIST)"; agent_finish; }
N=$(basename "$D")

expect status=137 $A write "$D"
expect_line "$(hit kill $A "$D")"
expect status=137 $A rename "$D" /srv/kill/moved
expect_line "$(hit kill $A "$D")" 2
expect OK $A create "/srv/kill/$N.enc"
expect status=137 $A unlink "$D2"
expect_line "$(hit kill $A "$D2")"
expect_decoy "$D"
expect_decoy "$D2"

ransom_policy kill ',"switch-on":true,"decoyFileDir":[{"dir":"/srv/kill"}]'
expect EACCES $A write "$D"
expect_line "$(hit block $A "$D")"
expect_line '"action":"kill"' 3
agent_finish
