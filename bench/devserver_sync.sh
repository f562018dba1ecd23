#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Submissions per second against trelm-devserver with a database file, with
# --sync full (an answer means the claim is on stable storage) and --sync
# normal (an answer means it is in the write-ahead log) side by side: two
# services on database files in DIR, measured in alternating rounds at each
# thread count. Prints trelm-load's lines, each with the service's --sync
# value first:
#   full RUN assert_8 <calls/s> <errors> ...
#
# Usage: bench/devserver_sync.sh [--threads "8 64"] [--seconds S] [--rounds R]
#          [--dir DIR] [--devserver PATH] [--load PATH]
#   defaults: 8 and 64 threads, 2 s, 3 rounds, a directory under build-release
#   (a disk, not a memory file system, so that a sync costs what it costs)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/devserver.sh"
cd "$(dirname "$0")/.."
THREADS="8 64"
SECS=2
ROUNDS=3
DIR=
DEVSERVER=build-release/bin/trelm-devserver
LOAD=build-release/bin/trelm-load
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) THREADS=$2; shift 2 ;;
    --seconds) SECS=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --dir) DIR=$2; shift 2 ;;
    --devserver) DEVSERVER=$2; shift 2 ;;
    --load) LOAD=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "devserver_sync: unknown argument $1" >&2; exit 2 ;;
  esac
done
mkdir -p build-release
WORK=$(mktemp -d "${DIR:-build-release}/devserver-sync.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

declare -A URL
for sync in normal full; do
  "$DEVSERVER" --listen 127.0.0.1:0 --db "$WORK/$sync.db" --sync "$sync" --quiet \
    >"$WORK/$sync.out" 2>"$WORK/$sync.err" &
  PIDS+=($!)
  URL[$sync]=$(trelm_devserver_url "$WORK/$sync.out") || {
    echo "devserver_sync: the $sync service did not start" >&2
    cat "$WORK/$sync.err" >&2
    exit 1
  }
done
for threads in $THREADS; do
  for round in $(seq "$ROUNDS"); do
    # Alternating which goes first, so that neither always runs on a warmer
    # machine.
    order="normal full"
    [ $((round % 2)) = 0 ] && order="full normal"
    for sync in $order; do
      "$LOAD" run --url "${URL[$sync]}" --modes assert --threads "$threads" --seconds "$SECS" \
        --warmup 0.3 --unique --tag "r${round}t${threads}" | sed "s/^/$sync /"
    done
  done
done
