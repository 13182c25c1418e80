#!/bin/sh
# vm-weight: 3
# Decoy hits through the whole agent, with a policy sent over gRPC: writing
# and renaming a decoy are refused and reported, deleting one only within
# 60 s of a bait-named creation by a program that is not released; a
# white-listed program may delete but its write is refused without report;
# a hit re-plants a deleted decoy.
. "${VEXA_TESTS:-/vexa-tests}/lib/ransom-lib.sh"

mkdir -p /home/alice /srv/extra
for p in attacker whiteapp vim; do install_prog /usr/bin/$p; done
A=/usr/bin/attacker
agent_reset
start_agent -ransom on
ransom_policy hits ',"switch-on":true,"decoyFileDir":[{"dir":"/srv/extra"}],"whiteList":[{"path":"/usr/bin/whiteapp"}]'
D=$(decoy /srv/extra 0)
D2=$(decoy /srv/extra 1)
H=$(decoy /home/alice 0)
N=$(basename "$D")
[ -n "$D" ] && [ -n "$D2" ] && [ -n "$H" ] || { fail "decoys listed: $(cat $RS_LIST)"; agent_finish; }
for path in $(cat $RS_LIST); do expect_decoy "$path"; done
expect_decoy "/$N"
expect_decoy "/usr/bin/$N"

# No bait-named creation yet: a delete is allowed and not reported.
expect OK $A unlink "$H"
# Write and rename: refused and reported; the hit re-plants the deleted decoy.
expect EACCES $A write "$D"
expect_line "$(hit block $A "$D")"
expect_decoy "$H"
expect OK $A read "$D"
expect EACCES $A rename "$D" /srv/extra/renamed
expect_line "$(hit block $A "$D")" 2
expect OK $A create /srv/extra/plain
expect EACCES $A rename /srv/extra/plain "$D2"
expect_line "$(hit block $A "$D2")"
expect EACCES $A write "/usr/bin/$N"
expect_line "$(hit block $A "/usr/bin/$N")"

# The released editor's bait-named saves do not open the delete window.
expect OK /usr/bin/vim create "/srv/extra/$N.saved"
expect OK $A unlink "$H"
# The attacker's do.
expect OK $A create "/srv/extra/$N.locked"
expect EACCES $A unlink "$D2"
expect_line "$(hit block $A "$D2")" 2
# The first hit's walk was followed by a 60 s pause: the hits since then
# wake one more walk at its end.
expect_decoy "$H" 90

# White-listed: may delete, may not write, and is not reported.
expect EACCES /usr/bin/whiteapp write "$D"
expect EACCES /usr/bin/whiteapp rename "$D" /srv/extra/moved
expect OK /usr/bin/whiteapp unlink "$D2"
expect_no_line '"source":"/usr/bin/whiteapp"'
# Every line is a hit of the attacker, with no operation and no uid.
expect_no_line '"operation"|"uid"'
agent_finish
