#!/bin/sh
# vm-weight: 5
# Decoys go away with the policy that wanted them: a policy that drops a
# directory removes its decoys, a switched-off one removes every decoy and
# every entry of the kernel's decoy map (and files named like decoys may be
# written again); and a start with ransomware protection off deletes the
# decoys that the list of an earlier run names.
. "${VEXA_TESTS:-/vexa-tests}/lib/ransom-lib.sh"

mkdir -p /srv/a /srv/b /home/bob
install_prog /usr/bin/attacker
A=/usr/bin/attacker
agent_reset
start_agent -ransom on
ransom_policy removal ',"switch-on":true,"decoyFileDir":[{"dir":"/srv/a"},{"dir":"/srv/b"}],"whiteList":[{"path":"/usr/bin/tool"}]'
DA=$(decoy /srv/a 0)
DB=$(decoy /srv/b 0)
[ -n "$DA" ] && [ -n "$DB" ] || { fail "decoys listed: $(cat $RS_LIST)"; agent_finish; }
N=$(basename "$DA")
expect_decoy "$DA"
expect_decoy "$DB"
planted=$(wc -l <$RS_LIST)
# Every decoy, the four white-listed programs and the two names.
entries=$(wc_decoy_entries)
if [ "$entries" = $((planted + 6)) ]; then ok "wc_decoy: $entries entries"; else fail "wc_decoy: $entries entries, want $((planted + 6))"; fi

ransom_policy removal ',"switch-on":true,"decoyFileDir":[{"dir":"/srv/b"}]'
if [ ! -e "$DA" ] && [ ! -e "/srv/a/$(basename "$(decoy /srv/b 1)")" ]; then ok "/srv/a lost its decoys"; else fail "/srv/a: $(ls -a /srv/a)"; fi
if grep -q '^/srv/a/' $RS_LIST; then fail "/srv/a still listed"; else ok "/srv/a no longer listed"; fi
expect_decoy "$DB"
entries=$(wc_decoy_entries)
if [ "$entries" = $(($(wc -l <$RS_LIST) + 5)) ]; then ok "wc_decoy: $entries entries"; else fail "wc_decoy: $entries entries"; fi

listed=$(cat $RS_LIST)
ransom_policy removal ',"decoyFileDir":[{"dir":"/srv/b"}]'
left=""
for path in $listed; do [ -e "$path" ] && left="$left $path"; done
if [ -z "$left" ]; then ok "switched off: no decoy left"; else fail "decoys left:$left"; fi
if [ -s $RS_LIST ]; then fail "the list still names decoys"; else ok "the list is empty"; fi
entries=$(wc_decoy_entries)
if [ "$entries" = 0 ]; then ok "wc_decoy is empty"; else fail "wc_decoy: $entries entries"; fi
expect OK $A create "/srv/b/$N"
expect OK $A write "/srv/b/$N"
rm -f "/srv/b/$N"

# A start with the module off removes what the last run listed.
ransom_policy removal ',"switch-on":true'
listed=$(cat $RS_LIST)
[ -n "$listed" ] || fail "nothing listed"
stop_agent
for path in $listed; do [ -e "$path" ] || fail "$path gone before the restart"; done
start_agent -ransom off
left=""
for path in $listed; do [ -e "$path" ] && left="$left $path"; done
if [ -z "$left" ]; then ok "start with ransomware off: every listed decoy deleted"; else fail "decoys left:$left"; fi
agent_finish
