#!/bin/sh
# vm-weight: 5
# Rights through the process tree: a child acting with the rights of an
# ancestor that a rule names, the per-process trust cache (trust found for
# one object is never used for another object, whatever the versions), the
# lineage allow-list (the agent's main program and the container runtimes,
# whose descendants are neither refused, reported nor marked trusted) and a
# shell script as a subject.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

T=/srv/tr
install_prog /usr/bin/appd
install_prog /usr/bin/helper
install_prog /usr/bin/other
install_prog /usr/bin/containerd
mkdir -p $T/a $T/b $T/c $T/s $T/p
for f in $T/a/f $T/b/f $T/c/f $T/s/f; do echo data >"$f"; done

# The agent's main program: a copy of the operations program for this case.
main=/opt/Vexa/bin/VexaMain
mkdir -p /opt/Vexa/bin
[ -e $main ] && mv $main $KT_DIR/VexaMain.saved
install_prog $main
restore_main() {
  rm -f $main
  if [ -e $KT_DIR/VexaMain.saved ]; then mv $KT_DIR/VexaMain.saved $main; fi
}
trap restore_main EXIT

cat >$T/deploy.sh <<'SCRIPT'
if { echo deployed >/srv/tr/s/f; } 2>/dev/null; then echo OK; else echo EACCES; fi
/usr/bin/helper write /srv/tr/s/f
SCRIPT
cp $T/deploy.sh $T/rogue.sh
# Readable only by itself: the shell's open of it is decided before the
# script becomes the shell's identity, so the shell may not open it.
echo 'echo OWN' >$T/p/own.sh

# a and b: same rule version; a names appd, b names only other. The global
# entries permit writing, so a cached trust wrongly used for b would allow it.
cat >"$KT_RULES" <<RULES
rule $T/a /usr/bin/appd rw block
rule $T/a global rw block 1
rule $T/b /usr/bin/other rw block
rule $T/b global rw block 1
rule $T/c global - block 1
rule $T/s $T/deploy.sh rw block
rule $T/s global rw block 1
rule $T/p $T/p/own.sh r block
rule $T/p global - block 1
RULES
start_daemon

H=/usr/bin/helper
# Rights pass down the tree.
expect "OK" /usr/bin/appd write $T/a/f
expect "OK" /usr/bin/appd spawn $H write $T/a/f
expect "OK" /usr/bin/appd spawn /bin/sh -c "$H write $T/a/f"
expect "EACCES" $H write $T/a/f
expect_event "$(ev 1 2 block $H $T/a/f)"

# Trust found for a is not used for b, in the same process or in a child.
expect "OK EACCES" /usr/bin/appd write $T/a/f , write $T/b/f
expect "OK EACCES" /usr/bin/appd spawn $H write $T/a/f , write $T/b/f
expect_event "$(ev 1 2 block /usr/bin/appd $T/b/f)"
expect_event "$(ev 1 2 block $H $T/b/f)"
expect "OK" /usr/bin/other write $T/b/f

# The cache records the object the trust was found for.
/usr/bin/appd write $T/a/f , sleep 30 >/dev/null &
cached=$!
sleep 1
expect_proc $cached "*version=1 trust=1 *trust_path=$T/a" "trust cache"
kill $cached

# A new rule version makes the cached trust stale; the walk finds it again.
sed -i "s|^rule $T/a global rw block 1|rule $T/a global rw block 2|" "$KT_RULES"
reload_rules
expect "OK EACCES" /usr/bin/appd spawn $H write $T/a/f , write $T/b/f

# Lineage allow-list: descendants of the main program and of containerd are
# neither refused nor reported; c refuses everybody else.
expect "EACCES" $H write $T/c/f
expect "OK" $main spawn $H write $T/c/f
expect "OK" $main spawn /bin/sh -c "$H write $T/c/f"
expect "OK" /usr/bin/containerd spawn $H write $T/c/f
: >"$KT_EVENTS"
expect "OK" $main spawn $H write $T/c/f
expect_no_event "path=$T/c/f\$"
# Nor is trust cached for them: appd, a subject of a, writes a below the main program.
$main spawn /usr/bin/appd write $T/a/f , sleep 30 >/dev/null &
lineage=$!
sleep 1
child=$(for p in /proc/[0-9]*; do [ "$(readlink $p/exe 2>/dev/null)" = /usr/bin/appd ] && echo "${p#/proc/}"; done)
expect_proc "$child" "* trust=0 *" "no trust cached below the main program"
kill $child $lineage 2>/dev/null

# A shell script is the subject of the shell that runs it and of its children.
expect "OK OK" /bin/sh $T/deploy.sh
# The same process remembers a script twice: the second replaces the first.
expect "OK OK" /bin/sh -c "exec /bin/sh $T/deploy.sh"
expect "EACCES EACCES" /bin/sh $T/rogue.sh
expect "EACCES" /bin/sh -c "if { echo x >$T/s/f; } 2>/dev/null; then echo OK; else echo EACCES; fi"
expect "status=2" /bin/sh $T/p/own.sh
expect_event "$(ev 1 1 block /usr/bin/busybox $T/p/own.sh)"
expect "status=1" /bin/cat $T/p/own.sh

# Trust cached for one rule map never answers for the map that replaces it,
# even at the same version (an object removed and created again starts its
# versions over): appd, trusted for a, loses a's rules while it runs.
/usr/bin/appd write $T/a/f , waitfor $T/go , write $T/a/f >$KT_DIR/recreated.out 2>&1 &
holder=$!
sleep 1
expect_proc $holder "*version=2 trust=1 *trust_path=$T/a" "trust cached before the change"
sed -i "s|^rule $T/a /usr/bin/appd rw block|rule $T/a /usr/bin/other rw block|" "$KT_RULES"
reload_rules
touch $T/go
wait $holder
expect "OK OK EACCES" cat $KT_DIR/recreated.out
expect_event "$(ev 1 2 block /usr/bin/appd $T/a/f)"
stop_daemon

# Where file_open is not attached, handle_open alone gives the shell its
# script as identity.
start_daemon --without-file-open
probes=" $(echo $(attached_probes)) "
case $probes in
  *" file_open "*) fail "file_open still attached:$probes" ;;
  *" handle_open "*) ok "handle_open attached alone" ;;
  *) fail "handle_open not attached:$probes failed:$(failed_probes)" ;;
esac
echo 'sleep 3' >$T/idle.sh
/bin/sh $T/idle.sh &
idle=$!
sleep 1
expect_proc $idle "* path=$T/idle.sh trust_path=" "script identity without file_open"
wait $idle
stop_daemon
finish
