#!/bin/sh
# Objects and programs are named exactly whatever the length of their names:
# names kept inside the dentry and names kept outside it (on both sides of
# the kernels' inline limits), names a rename moved from one kind to the
# other, a program with a long name, and a path longer than 255 characters,
# which keeps the components nearest to the object.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

rep() { printf "%${2}s" "" | tr ' ' "$1"; } # rep CHAR COUNT

N=/srv/names
P=/usr/bin/$(rep p 60)
install_prog "$P"
for n in 31 32 39 40 100; do
  mkdir -p "$N/$(rep a $n)"
  echo data >"$N/$(rep a $n)/$(rep f $n)"
done
echo data >"$N/short"
echo data >"$N/$(rep l 50)"
# /srv/names and four 60-character directories: the file's path has 259
# characters; without /srv it has 255.
L=$(rep e 60)
mkdir -p "$N/$L/$L/$L/$L"
echo data >"$N/$L/$L/$L/$L/file"

cat >"$KT_RULES" <<RULES
rule $N global r monitor 1
rule /names global r monitor 1
RULES
start_daemon

for n in 31 32 39 40 100; do
  f="$N/$(rep a $n)/$(rep f $n)"
  expect OK "$P" read "$f"
  expect_event "$(ev 1 1 monitor "$P" "$f")"
done

# Renames between a long and a short name, both ways.
expect OK "$P" rename "$N/$(rep l 50)" "$N/renamed"
expect OK "$P" rename "$N/short" "$N/$(rep s 45)"
expect OK "$P" read "$N/renamed"
expect_event "$(ev 1 1 monitor "$P" "$N/renamed")"
expect OK "$P" read "$N/$(rep s 45)"
expect_event "$(ev 1 1 monitor "$P" "$N/$(rep s 45)")"

# Too long: the components nearest to the file that fit, under "/".
expect OK "$P" read "$N/$L/$L/$L/$L/file"
expect_event "$(ev 1 1 monitor "$P" "/names/$L/$L/$L/$L/file")"

stop_daemon
finish
