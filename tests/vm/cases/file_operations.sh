#!/bin/sh
# vm-weight: 5
# Operation ids and decisions of every file hook: read, write, execute,
# delete (unlink, rmdir), create (create, mkdir) and rename, which is checked
# on the old and on the new name. With file access control switched off,
# execution, mkdir and rmdir are not checked while the other hooks still are.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

P=/srv/fo/prot
M=/srv/fo/mon
F=/srv/fo/free
install_prog /usr/bin/intruder
install_prog /usr/bin/owner

setup_tree() {
  rm -rf /srv/fo
  mkdir -p $P/sub $P/emptydir $M/sub $M/emptydir $F
  for f in $P/f $P/g $P/victim $M/f $M/g $M/victim $F/f $F/g; do echo data >"$f"; done
  install_prog $P/prog
  install_prog $M/prog
}
setup_tree

cat >"$KT_RULES" <<RULES
rule $P /usr/bin/owner rwxdcm block
rule $P global rwxdcm block 1
rule $M /usr/bin/owner rwxdcm monitor
rule $M global rwxdcm monitor 1
# Starting a program opens it for reading first: the intruder may read the
# programs, so that their start is decided by the execution check alone.
rule $P/prog /usr/bin/intruder r block
rule $P/prog /usr/bin/owner rx block
rule $P/prog global rx block 1
rule $M/prog /usr/bin/intruder r monitor
rule $M/prog /usr/bin/owner rx monitor
rule $M/prog global rx monitor 1
RULES
start_daemon

# Every operation of the intruder is refused in $P and reported with its id;
# in $M it is allowed and reported; the owner may do all of them.
I=/usr/bin/intruder
# An operation's event names the protected path (a rename refused on the new
# name in block mode may be reported for either name: the first refusal ends
# the hook).
while read -r op a b id obj; do
  args="$a"
  [ "$b" != - ] && args="$a $b"
  for dir in $P $M; do
    o=$(echo "$obj" | sed "s|@|$dir|g")
    set -- $(echo "$args" | sed "s|@|$dir|g")
    if [ "$dir" = $P ]; then want=EACCES; decision=block; else want=OK; decision=monitor; fi
    if [ "$op" = exec ]; then
      # The process that calls exec acts with its parent's executable (the
      # case's shell); a refused exec leaves the caller running, an allowed
      # one runs the program's own operation.
      expect "$want" $I exec "$@" read /srv/fo/free/f
      expect_event "^module=1 op=$id decision=$decision .* path=$o\$"
    else
      expect "$want" $I "$op" "$@"
      expect_event "$(ev 1 "$id" "$decision" $I "$o")"
    fi
    : >"$KT_EVENTS"
  done
done <<'TABLE'
read    @/f            -                 1  @/f
write   @/f            -                 2  @/f
rdwr    @/f            -                 2  @/f
exec    @/prog         -                 3  @/prog
unlink  @/victim       -                 4  @/victim
rmdir   @/emptydir     -                 4  @/emptydir
create  @/new          -                 5  @/new
mkdir   @/newdir       -                 5  @/newdir
rename  @/g            @/g2             7  @/g2?
rename  @/f            /srv/fo/free/out  7  @/f
rename  /srv/fo/free/g  @/in             7  @/in
TABLE

# The owner may do everything in both trees, without reports.
O=/usr/bin/owner
expect "OK OK OK OK OK" $O read $P/f , write $P/f , create $P/owned , mkdir $P/owndir , rename $P/owned $P/owned2
expect "OK" $O spawn $P/prog read $F/f
expect "OK OK" $O unlink $P/owned2 , rmdir $P/owndir
expect_no_event "source=$O "

stop_daemon

# File access control off: execution, mkdir and rmdir pass unchecked.
setup_tree
start_daemon --no-file-protect
for name in proc_exec file_mkdir file_rmdir file_tree_rmdir; do
  case " $(attached_probes) $(failed_probes) " in
    *" $name "*) fail "$name attached with file access control off" ;;
    *) ok "$name not attached" ;;
  esac
done
for name in file_open file_unlink file_rename_new file_rename_old file_create file_setattr kill_process \
  file_names file_names_rmdir file_symlink file_link_old file_link_new file_trunc_path file_tree_rename file_tree_rename_new; do
  case " $(attached_probes) " in
    *" $name "*) ok "$name attached" ;;
    *) fail "$name not attached with file access control off" ;;
  esac
done
expect "OK" $I exec $P/prog read $F/f
expect "OK OK" $I mkdir $P/newdir , rmdir $P/newdir
expect "EACCES EACCES EACCES" $I read $P/f , create $P/new , unlink $P/victim
expect_no_event "op=3 "
expect_no_event "path=$P/newdir\$"
stop_daemon
finish
