#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Many submissions in flight from one thread, side by side in alternating
# rounds: trelm-multi-load (SubmitEach, SubmitAll beside a Submit loop) and a
# Python asyncio peer against trelm-delay-server answering after 20 ms and
# at once, and nginx over HTTPS with HTTP/2 in front of the delayed server.
# Then peak RSS for 1,000 and for 1,000,000 streamed claims. Prints one line
# per run:
#   MULTI <figure> RUN <name> <claims/s> <errors> <claims> <s> <cpu us/claim> <peak RSS KiB>
# and, per HTTP/2 run, the client connections nginx saw:
#   MULTI h2_connections <count>
#
# Usage: bench/multi/many_in_flight.sh --bin DIR --work DIR [--seconds S]
#          [--rounds R] [--python PY] [--memory-claims N]
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=build-release/bin
WORK=
SECS=2
ROUNDS=3
PYTHON=python3
MEMORY_CLAIMS=1000000
DELAY_MS=20
IN_FLIGHT=256
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) BIN=$2; shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    --seconds) SECS=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --python) PYTHON=$2; shift 2 ;;
    --memory-claims) MEMORY_CLAIMS=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "many_in_flight: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$WORK" ] || { echo "many_in_flight: --work DIR is required" >&2; exit 2; }
mkdir -p "$WORK"
PIDS=()
cleanup() {
  if [ -f "$WORK/nginx-h2.pid" ]; then kill "$(cat "$WORK/nginx-h2.pid")" 2>/dev/null || true; fi
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

free_port() {
  "$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "many_in_flight: nothing listens on port $1" >&2
  return 1
}

DELAYED=$(free_port)
PROMPT=$(free_port)
"$BIN/trelm-delay-server" --port "$DELAYED" --delay-ms "$DELAY_MS" --threads 2 >/dev/null &
PIDS+=($!)
"$BIN/trelm-delay-server" --port "$PROMPT" --delay-ms 0 --threads 2 >/dev/null &
PIDS+=($!)
wait_port "$DELAYED"
wait_port "$PROMPT"

# nginx over TLS with HTTP/2, its certificate its own trust anchor.
H2=$(free_port)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$WORK/h2-key.pem" -out "$WORK/h2-cert.pem" 2>/dev/null
sed -e "s|@DIR@|$WORK|g" -e "s|@PORT@|$H2|g" -e "s|@UPSTREAM@|$DELAYED|g" \
  bench/nginx/h2_delay.conf.in >"$WORK/nginx-h2.conf"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
"$NGINX" -p "$WORK" -c "$WORK/nginx-h2.conf"
wait_port "$H2"
CONNLOG=$WORK/nginx-h2-connections.log

LOAD=("$BIN/trelm-multi-load" --seconds "$SECS" --warmup 0.5)
run() {
  local figure=$1
  shift
  "$@" | sed "s/^/MULTI $figure /" || echo "many_in_flight: $figure: a run failed" >&2
}
for r in $(seq "$ROUNDS"); do
  echo "many_in_flight: round $r of $ROUNDS" >&2
  run delay "${LOAD[@]}" --url "http://127.0.0.1:$DELAYED" --mode each --in-flight "$IN_FLIGHT" \
    --name each_delay
  run delay "$PYTHON" bench/multi/python_peer.py --url "http://127.0.0.1:$DELAYED" \
    --in-flight "$IN_FLIGHT" --seconds "$SECS" --name asyncio_delay
  run delay env PYTHONPATH="$BIN/../python" "$PYTHON" bench/multi/python_binding_many.py \
    --url "http://127.0.0.1:$DELAYED" --in-flight "$IN_FLIGHT" --seconds "$SECS" \
    --name binding_delay
  run prompt "${LOAD[@]}" --url "http://127.0.0.1:$PROMPT" --mode each --in-flight "$IN_FLIGHT" \
    --name each_prompt
  # SubmitAll (64 in flight, the default) and a Submit loop, one thread
  # each, in alternating slices of one process.
  run pair "${LOAD[@]}" --url "http://127.0.0.1:$PROMPT" --mode pair --in-flight 64
  before=$(wc -l <"$CONNLOG" 2>/dev/null || echo 0)
  run h2 "${LOAD[@]}" --url "https://127.0.0.1:$H2" --mode each --in-flight "$IN_FLIGHT" \
    --ca-file "$WORK/h2-cert.pem" --warmup 0 --name each_h2_delay
  sleep 0.3  # nginx flushes its log buffer every 100 ms
  # One run, no warm-up: one SubmitEach, which should need one connection.
  echo "MULTI h2_connections $(tail -n +"$((before + 1))" "$CONNLOG" | sort -u | wc -l)"
done
run prompt "${LOAD[@]}" --url "http://127.0.0.1:$PROMPT" --mode loop --threads 8 \
  --name loop8_prompt
echo "many_in_flight: peak RSS for 1,000 and $MEMORY_CLAIMS streamed claims" >&2
run memory "$BIN/trelm-multi-load" --url "http://127.0.0.1:$PROMPT" --mode each \
  --in-flight "$IN_FLIGHT" --claims 1000 --name memory_small
run memory "$BIN/trelm-multi-load" --url "http://127.0.0.1:$PROMPT" --mode each \
  --in-flight "$IN_FLIGHT" --claims "$MEMORY_CLAIMS" --name memory_large
