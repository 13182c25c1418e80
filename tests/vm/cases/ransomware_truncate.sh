#!/bin/sh
# vm-weight: 2
# Truncating a decoy is a write: an unprivileged user who may write the
# decoy (decoys are mode 0666) cannot empty it with open(O_RDONLY|O_TRUNC),
# truncate() or ftruncate() of a descriptor opened before the programs
# loaded. Each try is refused and reported as a write, and for decoys of
# value 1 the process is killed. The released writer may truncate, a
# white-listed program is refused without report, and files that are not
# decoys truncate as before.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

D1=vexadecoy-trunc01 # value 1: the offender is killed
D2=vexadecoy-trunc02 # value 2: refused and reported only
W=/srv/rt
A=/usr/bin/attacker
mkdir -p $W/d
chmod 755 $W $W/d
for p in attacker whiteapp opener; do install_prog /usr/bin/$p; done
plant() { # the decoys and a plain file, all 0666 with 6 bytes
  for f in $W/d/$D1 $W/d/$D2 $W/d/plain; do
    echo decoy >"$f"
    chmod 666 "$f"
  done
}
plant
cat >"$KT_RULES" <<RULES
decoy $D1 1
decoy $D2 2
ransom-white /usr/bin/whiteapp
release-open /usr/bin/opener
RULES

# A descriptor opened for writing before the programs load; the process
# below inherits it.
exec 7<>$W/d/$D2
start_daemon --ransomware
case " $(attached_probes) " in
  *" ransom_path_truncate "*) ok "ransom_path_truncate attached" ;;
  *) fail "ransom_path_truncate not attached (failed:$(failed_probes))" ;;
esac
# file_truncate exists from kernel 6.2 on: attached there, left out on 6.1.
if grep -q ' bpf_lsm_file_truncate$' /proc/kallsyms; then
  case " $(attached_probes) " in
    *" ransom_file_truncate "*) ok "ransom_file_truncate attached" ;;
    *) fail "ransom_file_truncate not attached (failed:$(failed_probes))" ;;
  esac
else
  case " $(attached_probes) $(failed_probes) " in
    *" ransom_file_truncate "*) fail "ransom_file_truncate listed on a kernel without the hook" ;;
    *) ok "ransom_file_truncate left out" ;;
  esac
fi

size() { stat -c %s "$1"; }

# OP PATH WANT DECISION: as nobody, the attacker's OP on PATH answers WANT
# (status=137: killed), the file keeps its 6 bytes, and the record is a
# write (op 2) with DECISION and nobody's uid.
while read -r op path want decision; do
  [ -n "$op" ] || continue
  : >"$KT_EVENTS"
  expect "$want" as_nobody "$A $op $path"
  f=$path
  [ "$op" = ftruncate ] && f=$W/d/$D2
  if [ "$(size $f)" = 6 ]; then ok "$op $path: $f kept its content"; else fail "$op $path: $f has $(size $f) bytes"; fi
  expect_event "^module=2 op=2 decision=$decision .*uid=65534 .* source=$A path=$f\$"
done <<CASES
otrunc $W/d/$D2 EACCES block
truncate $W/d/$D2 EACCES block
ftruncate 7 EACCES block
otrunc $W/d/$D1 status=137 kill
truncate $W/d/$D1 status=137 kill
CASES
exec 7>&-

# Neighbours: a plain file truncates; reading a decoy is not a write.
expect "OK OK" as_nobody "$A otrunc $W/d/plain , truncate $W/d/plain"
expect OK as_nobody "$A read $W/d/$D2"
# White-listed: refused without report. Released writer: may truncate.
: >"$KT_EVENTS"
expect "EACCES EACCES" /usr/bin/whiteapp otrunc $W/d/$D2 , truncate $W/d/$D2
expect_no_event "source=/usr/bin/whiteapp "
[ "$(size $W/d/$D2)" = 6 ] && ok "white-listed: decoy kept" || fail "white-listed: decoy has $(size $W/d/$D2) bytes"
expect "OK OK" /usr/bin/opener truncate $W/d/$D2 , otrunc $W/d/$D1
[ "$(size $W/d/$D2)$(size $W/d/$D1)" = 00 ] && ok "released writer truncated" || fail "released writer: decoys not emptied"
expect_no_event "source=/usr/bin/opener "

stop_daemon
finish
