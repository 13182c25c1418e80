#!/bin/sh
# vm-weight: 5
# Objects and programs are named exactly whatever the length of their names:
# names kept inside the dentry and names kept outside it (on both sides of
# the kernels' inline limits), names a rename moved from one kind to the
# other, a program with a long name. A path that does not fit (longer than
# 255 characters, more components than the builder keeps, a name of 255
# characters) is decided by its deepest directory that fits, never allowed
# because it does not fit.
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

# A directory where only the owner may write or create, with a path of more
# than 255 characters and one of 42 components below it, and an unprotected
# directory with the same.
B=/srv/nameblock
F=/srv/namefree
D40=$(printf '/d%.0s' $(seq 40))
D30=$(printf '/d%.0s' $(seq 30))
O=/usr/bin/owner
I=/usr/bin/intruder
install_prog $O
install_prog $I
for d in $B $F; do
  mkdir -p "$d/$L/$L/$L/$L" "$d$D40"
  echo data >"$d/$L/$L/$L/$L/file"
  echo data >"$d$D40/file"
  chmod -R a+rwX "$d"
done
NAME255=$(rep n 255)

cat >"$KT_RULES" <<RULES
rule $N global r monitor 1
rule /names global r monitor 1
rule $B $O rwc block
rule $B global rwc block 1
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

# Too long: the deepest directory that fits decides and is reported; the
# components nearest to the file are never taken for a path of their own.
expect OK "$P" read "$N/$L/$L/$L/$L/file"
expect_event "$(ev 1 1 monitor "$P" "$N/$L/$L/$L/$L")"
expect_no_event "path=/names"

# Names and paths that do not fit, tried by an unprivileged user: refused in
# the protected directory with a record naming the directory that decided;
# the owner and the unprotected directory are not affected.
: >"$KT_EVENTS"
while read -r want op path decided; do
  expect "$want" as_nobody $I "$op" "$path"
  if [ "$decided" = - ]; then expect_no_event "source=$I "; else
    expect_event "^module=1 op=[25] decision=block .* uid=65534 .* source=$I path=$decided\$"
  fi
  : >"$KT_EVENTS"
done <<TABLE
EACCES create $B/$NAME255 $B
EACCES write $B/$L/$L/$L/$L/file $B/$L/$L/$L
EACCES write $B$D40/file $B$D30
OK create $F/$NAME255 -
OK write $F/$L/$L/$L/$L/file -
OK write $F$D40/file -
TABLE
expect "OK OK OK" $O create "$B/$(rep o 255)" , write "$B/$L/$L/$L/$L/file" , write "$B$D40/file"
expect_no_event "source=$O "
# A pipe reopened through /proc has no path (its file system is internal to
# the kernel): allowed, unlike a dentry cut off from its tree. (As root: the
# pipe belongs to the shell's user.)
got=$(echo data | $I read /proc/self/fd/0 2>&1)
if [ "$got" = OK ]; then ok "pipe reopened through /proc"; else fail "pipe reopened through /proc: $got"; fi
expect_no_event "source=$I "
stop_daemon

# Paths that end with the last component of a protected key, or with all of
# its components, are not that key: with /opt/Vexa/bin protected, writes,
# creations, truncations, links and renames in /usr/bin and in look-alike
# trees are allowed and not reported, while /opt/Vexa/bin still refuses.
# Keys of one component, and keys whose last two components lie on both
# sides of a mount point, are found as well.
K=/srv/keynames
rm -rf $K /usr/bin/kn-x /usr/bin/kn-new /usr/bin/kn-link /usr/bin/kn-sym /usr/bin/kn-moved /knroot /tmp/kn
mkdir -p $K/opt/Vexa/bin /opt/Vexa/bin $K/knroot $K/tmp/kn /knroot /tmp/kn
for f in /usr/bin/kn-x $K/bin $K/opt/Vexa/bin/x /opt/Vexa/bin/kn-x $K/knroot/f $K/tmp/kn/f /knroot/f /tmp/kn/f; do
  echo data >"$f"
done
cat >"$KT_RULES" <<RULES
rule /opt/Vexa/bin /opt/Vexa/bin/VexaMain rwxdcm block
rule /opt/Vexa/bin global rwxdcm block 1
rule /knroot global w block 1
rule /tmp/kn global w block 1
RULES
start_daemon
expect "OK OK OK OK OK OK OK" $I write /usr/bin/kn-x , create /usr/bin/kn-new , truncate /usr/bin/kn-x , \
  link /usr/bin/kn-x /usr/bin/kn-link , symlink /usr/bin/kn-x /usr/bin/kn-sym , rename /usr/bin/kn-new /usr/bin/kn-moved , \
  unlink /usr/bin/kn-moved
expect "OK OK OK" $I write $K/bin , truncate $K/opt/Vexa/bin/x , create $K/opt/Vexa/bin/y
expect_no_event "source=$I "
expect "EACCES EACCES" $I write /opt/Vexa/bin/kn-x , truncate /opt/Vexa/bin/kn-x
expect_event "$(ev 1 2 block $I /opt/Vexa/bin/kn-x)" 2
expect "EACCES EACCES OK OK" $I write /knroot/f , write /tmp/kn/f , write $K/knroot/f , write $K/tmp/kn/f
expect_event "$(ev 1 2 block $I /knroot/f)"
expect_event "$(ev 1 2 block $I /tmp/kn/f)"
expect_no_event "path=$K/"
stop_daemon
rm -rf /usr/bin/kn-x /usr/bin/kn-link /usr/bin/kn-sym /opt/Vexa/bin/kn-x /knroot /tmp/kn

finish
