#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Submissions per second against trelm-devserver with and without a query
# load, in one run: the service is filled with CLAIMS claims (8 threads of
# unique submissions), then 8 submitting threads are measured alone and
# beside 8 threads of subject-only queries, alternating.
#
# Usage: bench/query_load.sh [--claims N] [--devserver PATH] [--load PATH]
#   defaults: 200000 claims, the binaries in build-release/bin
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/devserver.sh"
cd "$(dirname "$0")/.."
CLAIMS=200000
DEVSERVER=build-release/bin/trelm-devserver
LOAD=build-release/bin/trelm-load
while [ $# -gt 0 ]; do
  case "$1" in
    --claims) CLAIMS=$2; shift 2 ;;
    --devserver) DEVSERVER=$2; shift 2 ;;
    --load) LOAD=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "query_load: unknown argument $1" >&2; exit 2 ;;
  esac
done
OUT=$(mktemp)
"$DEVSERVER" --listen 127.0.0.1:0 --quiet >"$OUT" &
PID=$!
trap 'kill $PID 2>/dev/null || true; wait $PID 2>/dev/null || true; rm -f "$OUT"' EXIT
URL=$(trelm_devserver_url "$OUT") || { echo "query_load: the service did not start" >&2; exit 1; }
echo "query_load: filling $URL with $CLAIMS claims" >&2
"$LOAD" run --url "$URL" --modes assert --threads 8 --calls "$CLAIMS" --unique
"$LOAD" run --url "$URL" --modes assert --threads 8 --seconds 2 --rounds 3 --warmup 0.5 \
  --unique --tag m --beside query-subject --beside-threads 8
