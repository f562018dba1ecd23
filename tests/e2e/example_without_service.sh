#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The example program with nothing listening on port 3000: the three start-up
# lines, one fatal report in local time (a non-UTC zone here), exit status 1.
set -euo pipefail
bin=${1:?usage: $0 BIN_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then
  echo "FAIL: port 3000 is in use; this test needs nothing listening there" >&2
  exit 1
fi

export TZ=XST-05:30  # UTC+05:30 as a POSIX zone, so a report in UTC would show
before=$(date '+%Y/%m/%d %H:%M')
set +e
"$bin/example-basic" >"$work/out" 2>"$work/err"
rc=$?
set -e
after=$(date '+%Y/%m/%d %H:%M')

fail() { echo "FAIL: $*" >&2; cat "$work/out" "$work/err" >&2; exit 1; }
[ $rc -eq 1 ] || fail "exit status $rc, want 1"
mapfile -t O <"$work/out"
mapfile -t E <"$work/err"
[ ${#O[@]} -eq 3 ] || fail "stdout has ${#O[@]} lines, want 3"
[[ ${O[0]} =~ ^Agent\ ID\ \(public\ key\):\ [0-9a-f]{64}$ ]] || fail "stdout line 1"
[[ ${O[1]} =~ ^Seed\ \(save\ this!\):\ [0-9a-f]{64}$ ]] || fail "stdout line 2"
[ -z "${O[2]}" ] || fail "stdout line 3 not empty"
[ ${#E[@]} -eq 1 ] || fail "stderr has ${#E[@]} lines, want 1"
re='^([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}):[0-9]{2} Failed to assert: trelm: request failed: .+$'
[[ ${E[0]} =~ $re ]] || fail "fatal report: ${E[0]}"
stamp=${BASH_REMATCH[1]}
[ "$stamp" == "$before" ] || [ "$stamp" == "$after" ] || fail "time $stamp is not local ($before)"
echo "ok: ${E[0]}"
