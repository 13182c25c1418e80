#!/bin/sh
# vm-weight: 8
# The loader's life cycle: the process table is seeded with processes that
# ran before the programs were loaded; every program is attached; a clean
# stop detaches everything and removes the pin; SIGKILL leaves no program
# attached (attachments are not pinned) but leaves the pin, which the next
# start replaces so that no rule of the killed run survives. Without a rule
# map the file object stays out while the ransomware object still works.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"

PIN=/sys/fs/bpf/vexa_hips
L=/srv/lc
install_prog /usr/bin/sleeper
install_prog /usr/bin/intruder
mkdir -p $L
echo data >$L/f
cat >"$KT_RULES" <<RULES
rule $L all - block
rule $L global - block 1
RULES

/usr/bin/sleeper sleep 900 >/dev/null &
early=$!
start_daemon
expect_proc $early "ppid=$$ version=0 trust=0 * path=/usr/bin/sleeper trust_path=" "seeded before loading"
# file_truncate exists where the kernel has that hook (6.2 on).
truncate_hook=""
grep -qw bpf_lsm_file_truncate /proc/kallsyms && truncate_hook=" file_truncate"
want="do_process_exit file_create file_link_new file_link_old file_mkdir file_mmap file_mount file_move_mount file_mprotect file_names file_names_rmdir file_open file_rename_new file_rename_old file_rmdir file_setattr file_symlink file_tree_rename file_tree_rename_new file_tree_rmdir file_trunc_path$truncate_hook file_unlink handle_copy_process handle_exec kill_process proc_exec proc_ptrace proc_traceme"
if [ "$(echo $(attached_probes))" = "$want" ] && [ -z "$(failed_probes)" ]; then
  ok "all programs attached"
else
  fail "attached:$(attached_probes) failed:$(failed_probes)"
fi
if grep -q ' opening \| error \|fail!' "$KT_LOG"; then fail "loader reported: $(cat "$KT_LOG")"; else ok "no loader errors"; fi
expect EACCES /usr/bin/intruder read $L/f
if [ -e $PIN ]; then ok "vexa_hips pinned"; else fail "no pin at $PIN"; fi

stop_daemon
if [ -e $PIN ]; then fail "pin left after a clean stop"; else ok "pin removed at teardown"; fi
if wait_no_agent_programs; then ok "no program left after a clean stop"; else fail "programs left: $(agent_programs)"; fi
expect OK /usr/bin/intruder read $L/f

# SIGKILL: the kernel closes the links with the process.
start_daemon
expect EACCES /usr/bin/intruder read $L/f
kill -KILL "$KT_PID"
wait "$KT_PID" 2>/dev/null
KT_PID=""
if wait_no_agent_programs; then ok "no program left after SIGKILL"; else fail "programs left after SIGKILL: $(agent_programs)"; fi
if [ -z "$(agent_links)" ]; then ok "no link left after SIGKILL"; else fail "links left: $(agent_links)"; fi
expect OK /usr/bin/intruder read $L/f
if [ -e $PIN ]; then ok "the killed run left its pin"; else fail "no stale pin after SIGKILL"; fi

# The next start removes the stale pin: the killed run's rules are gone.
: >"$KT_RULES"
start_daemon
expect OK /usr/bin/intruder read $L/f
if [ -n "$(agent_links)" ]; then ok "programs attached again"; else fail "no links after restart"; fi
if command -v bpftool >/dev/null; then
  entries=$(bpftool map dump pinned $PIN 2>&1 | tail -n 1)
  case $entries in
    "Found 0 elements") ok "the new vexa_hips is empty" ;;
    *) fail "the pinned vexa_hips holds: $entries" ;;
  esac
fi
stop_daemon

# The rule map cannot be made (no BPF file system can be mounted at the pin
# root): no file protection, the rest comes up.
cat >"$KT_RULES" <<'RULES'
decoy vexadecoy-lc0001 2
RULES
echo decoy >$L/vexadecoy-lc0001
: >"$KT_LOG"
start_daemon --ransomware --pin-root /nonexistent-pin-root
if grep -q '^ERROR error creating vexa_hips map: mount bpf on /nonexistent-pin-root: ' "$KT_LOG" &&
   [ "$(sed -n 2p "$KT_LOG")" = "ERROR file protect LSM attach fail!" ]; then
  ok "the missing rule map is reported"
else
  fail "reports: $(cat "$KT_LOG")"
fi
if grep -q '^WARN process table not seeded' "$KT_LOG"; then ok "seeding skipped"; else fail "seeding not reported"; fi
# file_truncate exists from kernel 6.2 on.
ftrunc=""
grep -q ' bpf_lsm_file_truncate$' /proc/kallsyms && ftrunc=" ransom_file_truncate"
want="ransom_create ransom_file_open$ftrunc ransom_path_truncate ransom_rename ransom_unlink"
if [ "$(echo $(attached_probes))" = "$want" ]; then ok "only the ransomware programs attached"; else
  fail "attached:$(attached_probes) failed:$(failed_probes)"
fi
expect EACCES /usr/bin/intruder write $L/vexadecoy-lc0001
expect_event "$(ev 2 2 block /usr/bin/intruder $L/vexadecoy-lc0001)"
expect OK /usr/bin/intruder write $L/f
stop_daemon
kill $early
finish
