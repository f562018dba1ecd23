#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The size of trelm-devserver's write-ahead log while queries overlap
# submissions: a service on a database file takes 8 threads of unique
# submissions and, at the same time, 16 query loops (unfiltered queries,
# the newest 100 claims each), for S seconds; the log's size is sampled
# every half second. Prints
#   LOG <largest_bytes> <last_bytes> <samples>
# and trelm-load's RUN lines for both loads.
#
# Usage: bench/log_growth.sh [--seconds 30] [--queries 16] [--devserver PATH]
#          [--load PATH] [--dir DIR]
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/devserver.sh"
cd "$(dirname "$0")/.."
SECS=30
QUERIES=16
DIR=build-release
DEVSERVER=build-release/bin/trelm-devserver
LOAD=build-release/bin/trelm-load
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECS=$2; shift 2 ;;
    --queries) QUERIES=$2; shift 2 ;;
    --devserver) DEVSERVER=$2; shift 2 ;;
    --load) LOAD=$2; shift 2 ;;
    --dir) DIR=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "log_growth: unknown argument $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$DIR"
WORK=$(mktemp -d "$DIR/log-growth.XXXXXX")
PID=
cleanup() {
  [ -n "$PID" ] && { kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
"$DEVSERVER" --listen 127.0.0.1:0 --db "$WORK/a.db" --quiet >"$WORK/out" 2>"$WORK/err" &
PID=$!
URL=$(trelm_devserver_url "$WORK/out") ||
  { echo "log_growth: the service did not start" >&2; cat "$WORK/err" >&2; exit 1; }
"$LOAD" run --url "$URL" --modes assert --threads 8 --seconds "$SECS" --warmup 0 --unique \
  >"$WORK/assert.txt" &
A=$!
"$LOAD" run --url "$URL" --modes query-newest --threads "$QUERIES" --seconds "$SECS" --warmup 0 \
  >"$WORK/query.txt" &
Q=$!
largest=0 last=0 samples=0
while kill -0 "$A" 2>/dev/null; do
  last=$(stat -c %s "$WORK/a.db-wal" 2>/dev/null || echo 0)
  [ "$last" -gt "$largest" ] && largest=$last
  samples=$((samples + 1))
  sleep 0.5
done
wait "$A" "$Q" || true
echo "LOG $largest $last $samples"
grep '^RUN' "$WORK/assert.txt" "$WORK/query.txt" | sed 's/^.*\///'
