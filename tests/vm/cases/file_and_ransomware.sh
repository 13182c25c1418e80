#!/bin/sh
# vm-weight: 3
# The file-protection and ransomware programs attached together, on the same
# hooks (open, unlink, rename, create; on the open hook the decoy check runs
# behind file_open): each object is decided by its own
# rules and reported on its own ring, also when one process touches both,
# and a decoy inside a protected directory is refused to a program that the
# file rules allow to write there (and to others by the file rules).
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

D=vexadecoy-both01 # value 2: refused and reported, not killed
W=/srv/fr
P=$W/prot
A=/usr/bin/attacker
E=/usr/bin/editor
mkdir -p $P $W/d
for p in attacker editor; do install_prog /usr/bin/$p; done
for f in $P/f $P/keep $P/$D $W/d/$D $W/d/plain; do echo data >"$f"; done
cat >"$KT_RULES" <<RULES
rule $P $E rwcdm block
rule $P global rwcdm block 1
decoy $D 2
RULES
start_daemon --ransomware
for name in file_open file_unlink ransom_unlink file_rename_old ransom_rename file_create ransom_create; do
  case " $(attached_probes) " in
    *" $name "*) ok "$name attached" ;;
    *) fail "$name not attached (failed:$(failed_probes))" ;;
  esac
done
# The decoy check of opens runs behind file_open: one program on the open hook.
case " $(attached_probes) " in
  *" ransom_file_open "* | *" file_open_write "*) fail "a second program on the open hook: $(attached_probes)" ;;
  *) ok "one program on the open hook" ;;
esac

# WHO OPS... | WANT | MODULE:OP:PATH records expected (blank-separated).
while IFS='|' read -r cmd want records; do
  [ -n "$cmd" ] || continue
  : >"$KT_EVENTS"
  expect "$want" $cmd
  for r in $records; do
    m=${r%%:*}
    rest=${r#*:}
    expect_event "^module=$m op=${rest%%:*} decision=block .* source=${cmd%% *} path=${rest#*:}\$"
  done
  [ -n "$records" ] || expect_no_event "decision="
done <<CASES
$A write $P/f , write $W/d/$D|EACCES EACCES|1:2:$P/f 2:2:$W/d/$D
$A read $P/f , read $W/d/$D , write $W/d/plain|EACCES OK OK|1:1:$P/f
$A unlink $P/keep , rename $W/d/$D $W/d/moved|EACCES EACCES|1:4:$P/keep 2:666:$W/d/$D
$E write $P/f , rename $P/f $P/g , rename $P/g $P/f|OK OK OK|
$E write $P/$D|EACCES|2:2:$P/$D
$E rename $W/d/plain $P/$D|EACCES|2:666:$P/$D
$A read $P/$D|EACCES|1:1:$P/$D
CASES
# A decoy that the file rules protect too: refused, and reported once, by
# whichever program decides first (a refusal ends the hook's programs).
: >"$KT_EVENTS"
expect EACCES $A write $P/$D
expect_event "^module=[12] op=2 decision=block .* source=$A path=$P/$D\$"
sleep 0.5
n=$(wc -l <"$KT_EVENTS")
[ "$n" -eq 1 ] && ok "one record for the doubly protected decoy" || fail "$n records: $(cat "$KT_EVENTS")"
# The file refused by the file rules is reported on the file ring only, the
# decoy on the decoy ring only.
: >"$KT_EVENTS"
expect "EACCES EACCES" $A write $P/keep , write $W/d/$D
expect_event "^module=1 op=2 .* path=$P/keep\$"
expect_event "^module=2 op=2 .* path=$W/d/$D\$"
sleep 0.5
n=$(wc -l <"$KT_EVENTS")
[ "$n" -eq 2 ] && ok "one record per refusal" || fail "$n records for two refusals: $(cat "$KT_EVENTS")"

expect_no_decision_in_flight
stop_daemon
finish
