#!/bin/sh
# vm-weight: 3
# Renaming or removing a directory moves or removes every protected object
# below it: it needs the move right on each of them. Tried as the
# unprivileged user nobody, who may rename these directories as far as file
# modes go: a renamed parent, grandparent, RENAME_EXCHANGE, the removal of
# a directory above an object that does not exist yet, a directory above
# objects with different subjects, one above only monitored objects, and
# the index following rule changes.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

as_user() { su -s /bin/sh nobody -c "$*"; }
T=/srv/tree
install_prog /usr/bin/owner
install_prog /usr/bin/keeper
install_prog /usr/bin/intruder
mkdir -p $T/top/mid/prot $T/top/side $T/top/two/a $T/top/two/b $T/gone $T/mon/m $T/opened/dir
echo data >$T/top/mid/prot/f
echo data >$T/top/two/a/f
echo data >$T/top/two/b/f
echo data >$T/mon/m/f
echo data >$T/opened/dir/f
chmod -R 777 $T

# prot: owner may move it. two/a and two/b: owner may move a, keeper b.
# gone/x does not exist. mon/m is monitored only. opened/dir has an "all"
# entry that lets everybody move it.
cat >"$KT_RULES" <<RULES
rule $T/top/mid/prot /usr/bin/owner rwm block
rule $T/top/mid/prot global r block 1
rule $T/top/two/a /usr/bin/owner rwm block
rule $T/top/two/a /usr/bin/keeper rw block
rule $T/top/two/a global r block 1
rule $T/top/two/b /usr/bin/keeper rwm block
rule $T/top/two/b /usr/bin/owner rw block
rule $T/top/two/b global r block 1
rule $T/gone/x /usr/bin/owner rwcm block
rule $T/gone/x global r block 1
rule $T/mon/m /usr/bin/owner rwm monitor
rule $T/mon/m global r monitor 1
rule $T/opened/dir all rwm block
rule $T/opened/dir global r block 1
RULES
start_daemon

I=/usr/bin/intruder
# The route: rename a parent away, write the object under its new name,
# rename back. Each rename of a directory above it is refused and reported.
for dir in $T/top/mid $T/top; do
  expect EACCES as_user $I rename $dir $dir.moved
  expect_event "$(ev 1 7 block $I $dir)"
done
expect ENOENT as_user $I write $T/top/mid.moved/prot/f
# RENAME_EXCHANGE moves the new name's directory too.
expect EACCES as_user $I exchange $T/top/side $T/top/mid
expect_event "$(ev 1 7 block $I $T/top/mid)"
# A directory above an object that does not exist yet.
expect EACCES as_user $I rmdir $T/gone
expect_event "$(ev 1 7 block $I $T/gone)"
expect EACCES as_user $I rename $T/gone $T/gone.moved

# The allowed neighbours: an unrelated directory, the named subject.
expect "OK OK" as_user $I rename $T/top/side $T/top/side.moved , rename $T/top/side.moved $T/top/side
expect "OK OK" as_user /usr/bin/owner rename $T/top/mid $T/top/mid.moved , rename $T/top/mid.moved $T/top/mid
expect "OK OK" as_user /usr/bin/owner rename $T/gone $T/gone.moved , rename $T/gone.moved $T/gone
# Moving the parent of a, b needs the right on both: neither owner nor keeper has it.
expect EACCES as_user /usr/bin/owner rename $T/top/two $T/top/two.moved
expect EACCES as_user /usr/bin/keeper rename $T/top/two $T/top/two.moved
expect "OK OK" as_user /usr/bin/owner rename $T/top/two/a $T/top/two/a.moved , rename $T/top/two/a.moved $T/top/two/a
expect EACCES as_user /usr/bin/keeper rename $T/top/two/a $T/top/two/a.moved
# Monitored only: allowed and reported.
expect "OK OK" as_user $I rename $T/mon $T/mon.moved , rename $T/mon.moved $T/mon
expect_event "$(ev 1 7 monitor $I $T/mon)"
# Everybody may move opened/dir, so its parent too.
expect "OK OK" as_user $I rename $T/opened $T/opened.moved , rename $T/opened.moved $T/opened

# Rules that change: b no longer refuses anybody, so owner may move two;
# with b's rules gone altogether, still; with prot gone, mid is free.
sed -i "s|^rule $T/top/two/b global r block 1|rule $T/top/two/b global r none 1|" "$KT_RULES"
reload_rules
expect "OK OK" as_user /usr/bin/owner rename $T/top/two $T/top/two.moved , rename $T/top/two.moved $T/top/two
expect EACCES as_user /usr/bin/keeper rename $T/top/two $T/top/two.moved
sed -i "\|^rule $T/top/mid/prot |d" "$KT_RULES"
reload_rules
expect "OK OK" as_user $I rename $T/top/mid $T/top/mid.moved , rename $T/top/mid.moved $T/top/mid
expect EACCES as_user $I rename $T/top $T/top.moved
stop_daemon
finish
