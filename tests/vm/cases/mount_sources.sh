#!/bin/sh
# vm-weight: 2
# Mounts must not give a protected object a path that no rule names. A
# bind or a move whose source is protected, lies below a protected
# directory or holds protected objects below it, is refused at the mount call to subjects without the right to
# move it, and reported as a move of the source. What the mount call's text
# cannot show (a symbolic link, a descriptor's magic link, a tree cloned with
# open_tree and read without being attached, a bind detached while a
# descriptor still points into it, a bind seen from a nested namespace) is
# refused at the access: a path
# through a subtree that a user namespace bound is unknown to a user. Every
# route runs as an unprivileged user in a user namespace of their own.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

P=/srv/mp/p
Q=/srv/mp/q
D=/tmp/ms
I=/usr/bin/intruder
M=/usr/bin/mover
install_prog $I
install_prog $M
mkdir -p $P/sub $Q $D/x $D/y
echo data >$P/secret
echo data >$P/sub/s2
echo data >$Q/f
chmod -R a+rX /srv/mp
chmod 777 $D $D/x $D/y
ln -s $P $D/l
ln -s $P/sub $D/ls
ln -s $Q $D/lq
# On /tmp (a file system of its own): a protected directory and a plain one.
T=$D/t
U=$D/u
mkdir -p $T $U
echo data >$T/secret
echo data >$U/f
chmod -R a+rX $T $U
ln -s $T $D/lt
ln -s $U $D/lu
cleanup() {
  umount -l $D/y 2>/dev/null
  umount -l $P/sub 2>/dev/null
}
trap cleanup EXIT

cat >"$KT_RULES" <<RULES
rule $P $M m block
rule $P global - block 1
rule $T global - block 1
RULES
start_daemon

as_user() { su -s /bin/sh nobody -c "$*"; }

# Refused at the mount call: WANT, the source reported, then the operations.
while read -r want source ops; do
  want=$(echo "OK $want" | tr , ' ')
  got=$(as_user "$I userns , $ops" 2>&1)
  got=$(echo $got)
  if [ "$got" = "$want" ]; then ok "$ops -> $want"; else fail "$ops -> got '$got', want '$want'"; fi
  expect_event "$(ev 1 7 block $I $source)"
done <<TABLE
EACCES $P bind $P $D/x
EACCES $P rbind $P $D/x
EACCES $P/sub bind $P/sub $D/x
EACCES /srv/mp bind /srv/mp $D/x
EACCES /srv rbind /srv/ $D/x
OK,EACCES $P cd /srv/mp , bind p $D/x
OK,EACCES $P cd $Q , bind ../p/ $D/x
EACCES $P bind /srv//mp/./q/../p/ $D/x
EACCES $P bind /tmp/../../srv/mp/p $D/x
OK,EACCES $P clone $P , attach-tree $D/x
OK,EACCES $P/sub tmpfs $P/sub , move $P/sub $D/x
OK,EACCES $P/sub tmpfs $P/sub , move-mount $P/sub $D/x
TABLE

# Refused at the access, with the path unknown: the mount call showed no
# protected source.
while read -r want ops; do
  want=$(echo "OK $want" | tr , ' ')
  got=$(as_user "$I userns , $ops" 2>&1)
  got=$(echo $got)
  if [ "$got" = "$want" ]; then ok "$ops -> $want"; else fail "$ops -> got '$got', want '$want'"; fi
done <<TABLE
OK,EACCES clone $P , readat secret
OK,EACCES bind $D/l $D/x , read $D/x/secret
OK,EACCES bind $D/ls $D/x , read $D/x/s2
OK,OK,EACCES opendir $P , bind-fd $D/x , read $D/x/secret
OK,OK,EACCES bind $D/l $D/x , userns , read $D/x/secret
OK,OK,OK,EACCES bind $D/l $D/x , opendir $D/x , umount $D/x , readat secret
OK,EACCES rbind / $D/x , read $D/x$P/secret
OK,EACCES bind $D/lt $D/x , read $D/x/secret
TABLE
expect_event "$(ev 1 1 block $I '')" 8

# The same with busybox's own tools.
if as_user "unshare -Urm sh -c 'mount --bind $P $D/x && cat $D/x/secret'" >/dev/null 2>&1; then
  fail "busybox bind of $P in a user namespace"
else
  ok "busybox bind of $P in a user namespace refused"
fi
expect_event "$(ev 1 7 block /usr/bin/busybox $P)"

# Allowed neighbours: the subject with the move right, an unrelated
# directory (directly, through a link, as a clone), the namespace's own
# file system, and the host root's binds outside the rules.
expect "OK OK" as_user $M userns , bind $P $D/x
expect "OK OK OK" as_user $I userns , bind $Q $D/x , read $D/x/f
expect "OK OK OK" as_user $I userns , bind $D/lq $D/x , read $D/x/f
expect "OK OK OK" as_user $I userns , clone $Q , readat f
expect "OK OK OK" as_user $I userns , bind $D/lu $D/x , read $D/x/f
expect "OK OK OK OK" as_user $I userns , tmpfs $D/x , create $D/x/n , read $D/x/n
expect "OK OK" $I bind $Q $D/y , read $D/y/f
umount $D/y
# Root's programs are decided like any other; root's mounts are its own.
expect "EACCES" $I bind $P $D/y
mount -t tmpfs tmpfs $P/sub
expect "EACCES" $I move $P/sub $D/y
expect "OK OK" $M move $P/sub $D/y , move $D/y $P/sub
expect_no_event "source=$M "

expect_no_decision_in_flight
stop_daemon
finish
