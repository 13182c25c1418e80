# Helpers of the whole-agent ransomware cases (tests/vm/cases/ransomware_*.sh),
# on top of ktest-lib.sh and agent-lib.sh (both sourced here): ransomware
# policies sent over the agent's gRPC API, and checks of the decoys, the
# decoy list, the kernel's decoy map and the ransomware log.
. "${VEXA_TESTS:-/vexa-tests}/lib/ktest-lib.sh"
. "${VEXA_TESTS:-/vexa-tests}/lib/agent-lib.sh"

RS_LOG=/opt/Vexa/log/ransom_detection.log
RS_LIST=/opt/Vexa/conf/.baitPaths

# ransom_policy NAME KEYS...: sends an ADDED ransomware policy whose object
# holds the given JSON members after the header; it must be accepted.
ransom_policy() {
  local name=$1 file=$KT_DIR/ransom-policy.json
  shift
  printf '{"type":"ADDED","object":{"name":"%s","module":"ransomware","severity":1%s}}' "$name" "$*" >"$file"
  apply 1 "$file"
}

# decoy DIR N: the Nth (0 or 1) decoy the list names in DIR.
decoy() { grep "^$1/\.[0-9A-Z][0-9A-Z][^/]*\.docx\$" "$RS_LIST" | sed -n "$(($2 + 1))p"; }

# expect_decoy PATH [SECONDS]: a regular file of 3000 bytes with mode 0666
# (waits up to SECONDS, default 10: a re-planting walk may be on its way).
expect_decoy() {
  local i=0 got limit=$((${2:-10} * 10))
  while :; do
    got=$(stat -c '%F %s %a' "$1" 2>/dev/null)
    [ "$got" = "regular file 3000 666" ] && { ok "decoy $1"; return 0; }
    [ $i -ge $limit ] && break
    i=$((i + 1))
    sleep 0.1
  done
  fail "decoy $1: '$got'"
}

# Lines of the ransomware log that match the extended regular expression.
lines_matching() { grep -E -- "$1" "$RS_LOG" 2>/dev/null; }
# A line's form after its time: hit ACTION SOURCE PATH.
hit() { echo "\"action\":\"$1\",\"source\":\"$2\",\"path\":\"$3\",\"user\":\"root\",\"pid\":[0-9]+,\"ppid\":[0-9]+}\$"; }

# expect_line REGEX [COUNT]: waits (up to 10 s) for COUNT (default 1) lines.
expect_line() {
  local want=${2:-1} n i=0
  while :; do
    n=$(lines_matching "$1" | wc -l)
    [ "$n" -ge "$want" ] && { ok "line /$1/ x$n"; return 0; }
    [ $i -ge 100 ] && break
    i=$((i + 1))
    sleep 0.1
  done
  fail "line /$1/: $n, want $want"
  tail -n 10 "$RS_LOG" 2>/dev/null | sed 's/^/       /'
}

# expect_no_line REGEX: after a short settle, no line matches.
expect_no_line() {
  local n
  sleep 0.5
  n=$(lines_matching "$1" | wc -l)
  if [ "$n" -eq 0 ]; then ok "no line /$1/"; else fail "no line /$1/: $n"; fi
}

# wc_decoy_entries: the number of entries of the kernel's decoy map
# (bpftool prints each entry of a map with type information as an object
# with one "value" member).
wc_decoy_entries() { bpftool map dump name wc_decoy 2>/dev/null | grep -c '^ *"value": '; }
