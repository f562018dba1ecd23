#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Bulk submission through the trelm program against the library's own load
# benchmark, side by side against the same local service: LINES unique
# claims with `trelm assert --input FILE --jobs 8`, and LINES calls of
# `trelm-load run --modes assert --threads 8 --unique`. Every run gets a
# fresh in-memory trelm-devserver, so both insert into an empty store; the
# rounds alternate which goes first. Prints the rate of each run, then the
# medians and their ratio.
#
# Usage: bench/cli_bulk.sh [BIN_DIR] [LINES] [ROUNDS]
#   BIN_DIR  where trelm, trelm-load and trelm-devserver are (build-release/bin)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/devserver.sh"
cd "$(dirname "$0")/.."
BIN=${1:-build-release/bin}
LINES=${2:-20000}
ROUNDS=${3:-3}
for b in trelm trelm-load trelm-devserver; do
  [ -x "$BIN/$b" ] || { echo "cli_bulk: $BIN/$b is missing" >&2; exit 1; }
done
WORK=$(mktemp -d)
SERVER=
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BIN/trelm" keygen -o "$WORK/agent.key" >/dev/null
# The claim trelm-load submits, with a subject of its own on every line.
awk -v n="$LINES" 'BEGIN {
  for (i = 1; i <= n; i++)
    printf "{\"subject\":\"Tesla_Inc_cli_%d\",\"predicate\":\"has_revenue\",\"object\":{\"type\":\"Number\",\"value\":96.7},\"confidence\":0.95,\"source_hash\":\"%064d\",\"source_class\":\"Clinical\",\"lifecycle\":\"Approved\"}\n", i, 0
}' >"$WORK/lines.jsonl"

start_server() {
  "$BIN/trelm-devserver" --listen 127.0.0.1:0 --quiet >"$WORK/server.out" 2>&1 &
  SERVER=$!
  URL=$(trelm_devserver_url "$WORK/server.out") && return 0
  echo "cli_bulk: trelm-devserver did not start" >&2
  exit 1
}
stop_server() { kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; SERVER=; }

run_cli() {
  start_server
  "$BIN/trelm" --url "$URL" --key "$WORK/agent.key" assert --input "$WORK/lines.jsonl" \
    --jobs 8 --results /dev/null 2>"$WORK/cli.err" || { cat "$WORK/cli.err" >&2; exit 1; }
  stop_server
  sed -n 's/.*(\([0-9.]*\) lines\/s)$/\1/p' "$WORK/cli.err"
}
run_lib() {
  start_server
  "$BIN/trelm-load" run --url "$URL" --modes assert --threads 8 --calls "$LINES" --unique \
    >"$WORK/lib.out"
  stop_server
  awk '$1 == "RUN" {print $3}' "$WORK/lib.out"
}

cli=()
lib=()
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then
    c=$(run_cli); l=$(run_lib)
  else
    l=$(run_lib); c=$(run_cli)
  fi
  echo "round $round: trelm assert --jobs 8 $c lines/s, trelm-load assert_8 $l calls/s"
  cli+=("$c")
  lib+=("$l")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
mc=$(median "${cli[@]}")
ml=$(median "${lib[@]}")
echo "BENCH cli_bulk_8 $mc lines/s"
echo "BENCH lib_assert_8 $ml calls/s"
awk -v c="$mc" -v l="$ml" 'BEGIN {printf "RATIO cli_bulk_8/lib_assert_8 %.3f\n", c / l}'
