#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The example program against the local service on 127.0.0.1:3000: the whole
# report, line by line, and a second run whose agent co-signs the same claim.
set -euo pipefail
bin=${1:?usage: $0 BIN_DIR}
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then
  echo "FAIL: port 3000 is already in use; this test needs it free" >&2
  exit 1
fi

"$bin/trelm-devserver" --listen 127.0.0.1:3000 --db "$work/store.db" --quiet >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null && break
  sleep 0.05
done

fail() { echo "FAIL: $*" >&2; echo "--- stdout" >&2; cat "$work/out" >&2; echo "--- stderr" >&2; cat "$work/err" >&2; exit 1; }

check_run() {
  local agents=$1
  set +e
  "$bin/example-basic" >"$work/out" 2>"$work/err"
  local rc=$?
  set -e
  [ $rc -eq 0 ] || fail "exit status $rc"
  [ ! -s "$work/err" ] || fail "stderr not empty"
  mapfile -t L <"$work/out"
  [ ${#L[@]} -eq 23 ] || fail "expected 23 lines (13 + 10 x 1), got ${#L[@]}"
  local hex='[0-9a-f]{64}'
  [[ ${L[0]} =~ ^Agent\ ID\ \(public\ key\):\ $hex$ ]] || fail "line 1: ${L[0]}"
  [[ ${L[1]} =~ ^Seed\ \(save\ this!\):\ $hex$ ]] || fail "line 2: ${L[1]}"
  [ -z "${L[2]}" ] || fail "line 3 not empty"
  [[ ${L[3]} =~ ^✓\ Created\ assertion:\ ($hex)$ ]] || fail "line 4: ${L[3]}"
  local hash=${BASH_REMATCH[1]}
  [ -z "${L[4]}" ] || fail "line 5 not empty"
  local want=(
    "Query Results:" "  Total: 1 assertions" "  Has more: false" ""
    "Assertion #1:" "  Hash: $hash" "  Subject: Tesla_Inc" "  Predicate: has_revenue"
    "  Object: 96.7 (Number)" "  Confidence: 0.95" "  Lifecycle: Approved"
    "  Source Class: Clinical" "  Signatures: $agents agents" ""
    "TrelmDB Health:" "  Status: ok")
  local i
  for i in "${!want[@]}"; do
    [ "${L[$((i + 5))]}" == "${want[$i]}" ] || fail "line $((i + 6)): '${L[$((i + 5))]}' != '${want[$i]}'"
  done
  [[ ${L[21]} =~ ^\ \ Version:\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "line 22: ${L[21]}"
  [ "${L[22]}" == "  Assertions: 1" ] || fail "line 23: ${L[22]}"
  echo "$hash"
}

first=$(check_run 1)
second=$(check_run 2)
[ "$first" == "$second" ] || { echo "FAIL: the same claim got two hashes" >&2; exit 1; }
echo "ok: two runs, one stored assertion ($first) signed by 2 agents"
