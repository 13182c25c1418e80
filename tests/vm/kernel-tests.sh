#!/bin/sh
# Runs the kernel test cases inside the test virtual machine.
#   sh /vexa-tests/kernel-tests.sh [NAME...]
# Every /vexa-tests/cases/*.sh (or only the NAMEs given) runs in name order as
# its own process, in its own scratch directory, with a time
# limit (VEXA_CASE_TIMEOUT seconds, default 1200). A case passes when its
# script exits 0. Prints "PASS name (N s)" or "FAIL name (N s)" with the failing case's
# output, then "N passed, M failed"; exits non-zero when any case failed.
# Processes a case leaves behind are killed before the next one starts
# (whatever did not run before the case).

tests=${VEXA_TESTS:-/vexa-tests}
case_timeout=${VEXA_CASE_TIMEOUT:-1200}
scratch=/tmp/vexa-cases
export VEXA_TESTS="$tests"
case ":$PATH:" in *":$tests/bin:"*) ;; *) PATH=$tests/bin:$PATH ;; esac
export PATH

# The user processes that exist now, as " pid pid ... ". Builtins only, so
# that the shell starts no process of its own while it looks.
user_processes() {
  list=" "
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    pid=${line%% *}
    # After "comm)": state ppid ... Zombies are skipped; kernel threads are
    # kthreadd (2) and its children.
    set -- ${line##*) }
    case $1 in Z | X) continue ;; esac
    [ "$pid" = 2 ] || [ "$2" = 2 ] || list="$list$pid "
  done
}

# Kills every user process that did not exist in the snapshot BEFORE: what a
# case started, also when it left its session or was handed to init.
kill_new_processes() {
  before=$1
  for pass in 1 2 3; do
    user_processes
    found=""
    for pid in $list; do
      case "$before" in *" $pid "*) continue ;; esac
      [ "$pid" = "$$" ] && continue
      kill -9 "$pid" 2>/dev/null && found=1
    done
    [ -n "$found" ] || break
    sleep 1
  done
}

if [ $# -gt 0 ]; then
  cases=""
  for n in "$@"; do cases="$cases $tests/cases/$n.sh"; done
else
  cases=$(ls "$tests"/cases/*.sh 2>/dev/null | LC_ALL=C sort)
fi

echo "kernel $(uname -r)"
passed=0
failed=0
mkdir -p "$scratch"
for case_file in $cases; do
  name=$(basename "$case_file" .sh)
  if [ ! -f "$case_file" ]; then
    echo "FAIL $name"
    echo "    no case $case_file"
    failed=$((failed + 1))
    continue
  fi
  dir=$scratch/$name
  log=$scratch/$name.log
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ -w /sys/kernel/tracing/trace ]; then : >/sys/kernel/tracing/trace; fi
  user_processes
  before=$list
  # (The outer redirection keeps the shell's own "Terminated" notice off the console.)
  cd "$dir"
  started=$(date +%s)
  {
    VEXA_CASE_DIR="$dir" timeout -k 10 "$case_timeout" /bin/sh "$case_file" </dev/null >"$log" 2>&1
  } 2>/dev/null
  status=$?
  took=$(($(date +%s) - started))
  cd /
  kill_new_processes "$before"
  if [ "$status" -eq 0 ]; then
    echo "PASS $name ($took s)"
    passed=$((passed + 1))
  else
    echo "FAIL $name ($took s)"
    if [ "$status" -gt 128 ]; then
      echo "    killed by signal $((status - 128)) (the time limit is $case_timeout s)"
    else
      echo "    exit status $status"
    fi
    lines=$(wc -l <"$log")
    [ "$lines" -le 300 ] || echo "    (last 300 of $lines lines of output)"
    tail -n 300 "$log" | sed 's/^/    /'
    failed=$((failed + 1))
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
