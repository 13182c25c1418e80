#!/bin/sh
# vm-weight: 3
# The decoy decisions: writing or renaming a decoy (found by its name in any
# directory, on either side of an exchange) is refused, reported and, for
# decoys of value 1, punished by killing the writer; deleting one is refused only within 60 s of the
# creation of a bait-named file by a program that is not released.
# White-listed programs are refused without report (and may delete), the
# open-release program may write, the agent's main program may do anything.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

D1=vexadecoy-000001  # value 1: the offender is killed
D2=vexadecoy-000002  # value 2: refused and reported only
# Names read differently: shorter than a word, longer than a dentry keeps inline.
DS=d7
DL=vexadecoy-with-a-name-longer-than-any-inline-dentry-name-0000000001
W=/srv/rw
main=/opt/Vexa/bin/VexaMain
mkdir -p /opt/Vexa/bin $W/d $W/elsewhere $W/work $W/x
[ -e $main ] && mv $main $KT_DIR/VexaMain.saved
restore() {
  rm -f $main
  if [ -e $KT_DIR/VexaMain.saved ]; then mv $KT_DIR/VexaMain.saved $main; fi
}
trap restore EXIT
install_prog $main
for p in attacker whiteapp opener editor; do install_prog /usr/bin/$p; done
# Decoys and files carrying decoy names, made before the programs load.
for f in $W/d/$D1 $W/d/$D2 $W/elsewhere/$D2 $W/work/plain $W/d/$DS $W/d/$DL $W/d/vexadecoy-000003; do
  echo decoy >"$f"
done
# Exchanged by an unprivileged user: a decoy and two plain files.
echo decoy >$W/x/$D2
echo plain >$W/x/plain
echo other >$W/x/other
chmod 777 $W/x
chmod 666 $W/x/*
make_victim() { # a decoy-named file to delete, made by the released opener
  mkdir -p "$W/$1"
  /usr/bin/opener create "$W/$1/$2" >/dev/null
}

cat >"$KT_RULES" <<RULES
decoy $D1 1
decoy $D2 2
decoy $DS 2
decoy $DL 2
ransom-white /usr/bin/whiteapp
release-open /usr/bin/opener
release-create /usr/bin/editor
swap-name $D2.swp
bait 1 $D1.
bait 2 $D2.
RULES
start_daemon --ransomware
for name in ransom_unlink ransom_rename ransom_create ransom_path_truncate; do
  case " $(attached_probes) " in
    *" $name "*) ok "$name attached" ;;
    *) fail "$name not attached (failed:$(failed_probes))" ;;
  esac
done
# The decoy check of opens runs behind file_open, or on its own without it.
case " $(attached_probes) " in
  *" file_open "* | *" ransom_file_open "*) ok "the decoy check of opens is in place" ;;
  *) fail "no decoy check of opens (attached:$(attached_probes) failed:$(failed_probes))" ;;
esac

A=/usr/bin/attacker
# Writing and renaming: refused and reported everywhere; value 1 also kills.
expect EACCES $A write $W/d/$D2
expect_event "$(ev 2 2 block $A $W/d/$D2)"
expect EACCES $A write $W/elsewhere/$D2
expect_event "$(ev 2 2 block $A $W/elsewhere/$D2)"
expect OK $A read $W/d/$D2
expect EACCES $A rename $W/d/$D2 $W/d/renamed
expect_event "$(ev 2 666 block $A $W/d/$D2)"
expect EACCES $A rename $W/work/plain $W/work/$D2
expect_event "$(ev 2 666 block $A $W/work/$D2)"
# An exchange moves both names: a decoy on either side is refused to an
# unprivileged user and keeps its name; two plain files exchange.
while read -r a b; do
  : >"$KT_EVENTS"
  expect EACCES as_nobody $A exchange $a $b
  expect_event "^module=2 op=666 decision=block .* uid=65534 .* source=$A path=$W/x/$D2\$"
  [ "$(cat $W/x/$D2)" = decoy ] && ok "$W/x/$D2 kept" || fail "$W/x/$D2 now holds '$(cat $W/x/$D2)'"
done <<TABLE
$W/x/$D2 $W/x/plain
$W/x/plain $W/x/$D2
TABLE
expect OK as_nobody $A exchange $W/x/plain $W/x/other
[ "$(cat $W/x/plain)" = other ] && ok "plain files exchanged" || fail "plain holds '$(cat $W/x/plain)'"
# Short and long decoy names; a name that begins like a decoy's and is as
# long is not one.
expect "EACCES EACCES OK" $A write $W/d/$DS , write $W/d/$DL , write $W/d/vexadecoy-000003
expect_event "$(ev 2 2 block $A $W/d/$DS)"
expect_event "$(ev 2 2 block $A $W/d/$DL)"
expect_no_event "path=$W/d/vexadecoy-000003"
expect status=137 $A write $W/d/$D1
expect_event "$(ev 2 2 kill $A $W/d/$D1)"
expect status=137 $A rename $W/d/$D1 $W/d/gone
expect_event "$(ev 2 666 kill $A $W/d/$D1)"

# White-listed: refused without report, but may delete.
: >"$KT_EVENTS"
expect EACCES /usr/bin/whiteapp write $W/d/$D2
expect EACCES /usr/bin/whiteapp rename $W/d/$D2 $W/d/renamed
expect_no_event "source=/usr/bin/whiteapp "
# Released for opening: may write, not rename.
expect OK /usr/bin/opener write $W/d/$D2
expect EACCES /usr/bin/opener rename $W/d/$D2 $W/d/renamed
expect_event "$(ev 2 666 block /usr/bin/opener $W/d/$D2)"
# The agent's main program may do anything.
expect "OK OK" $main write $W/d/$D1 , rename $W/elsewhere/$D2 $W/elsewhere/moved
expect_no_event "source=$main "

# Deleting, no bait-named creation yet: allowed without report.
make_victim v1 $D2
expect OK $A unlink $W/v1/$D2
expect_no_event "op=87 "
# A bait-named creation opens the window: deletes are refused (and kill for value 1).
expect OK $A create $W/work/$D2.encrypted
make_victim v2 $D2
make_victim v3 $D1
expect EACCES $A unlink $W/v2/$D2
expect_event "$(ev 2 87 block $A $W/v2/$D2)"
expect status=137 $A unlink $W/v3/$D1
expect_event "$(ev 2 87 kill $A $W/v3/$D1)"
expect OK /usr/bin/whiteapp unlink $W/v2/$D2
expect OK $main unlink $W/v3/$D1

# Outside the window (the last bait-named creation 61 s ago) deletes pass;
# creations by a released program or of a swap name do not reopen it.
up=$(cut -d. -f1 /proc/uptime)
[ "$up" -lt 65 ] && sleep $((65 - up))
echo "create-time 61" >>"$KT_RULES"
reload_rules
sed -i '/^create-time/d' "$KT_RULES"
expect OK /usr/bin/editor create $W/work/$D2.saved
expect OK $A create $W/work/$D2.swp
make_victim v4 $D2
make_victim v5 $D1
: >"$KT_EVENTS"
expect OK $A unlink $W/v4/$D2
expect OK $A unlink $W/v5/$D1
expect_no_event "op=87 "

stop_daemon
finish
