#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The trelm program against the local service: an identity kept in a key
# file, one claim submitted, queried and verified, a saved result with one
# changed signature byte, bulk input with bad lines mixed in (twice), Ctrl-C
# in the middle of a bulk run, usage errors, and the seed in no output.
set -euo pipefail
bin=${1:?usage: $0 BIN_DIR}
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# run NAME STATUS CMD...: runs CMD with its output in $work/NAME.out and
# $work/NAME.err and checks its exit status.
run() {
  local name=$1 want=$2
  shift 2
  set +e
  "$@" >"$work/$name.out" 2>"$work/$name.err"
  local rc=$?
  set -e
  [ "$rc" -eq "$want" ] || {
    echo "--- $name stdout" >&2; cat "$work/$name.out" >&2
    echo "--- $name stderr" >&2; cat "$work/$name.err" >&2
    fail "$name: exit status $rc, expected $want"
  }
}

"$bin/trelm-devserver" --listen 127.0.0.1:0 --db "$work/store.db" --quiet >"$work/server.txt" 2>&1 &
server_pid=$!
TRELM_URL=
for _ in $(seq 100); do
  TRELM_URL=$(sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' "$work/server.txt")
  [ -n "$TRELM_URL" ] && break
  sleep 0.05
done
[ -n "$TRELM_URL" ] || fail "trelm-devserver did not start"
export TRELM_URL
trelm=$bin/trelm
hex='[0-9a-f]{64}'
src=$(printf '%064d' 0)

# --- identity -----------------------------------------------------------------
run keygen 0 "$trelm" keygen -o "$work/agent.key"
agent=$(cat "$work/keygen.out")
[[ $agent =~ ^$hex$ ]] || fail "keygen printed '$agent'"
[ "$(stat -c %a "$work/agent.key")" = 600 ] || fail "key file mode $(stat -c %a "$work/agent.key")"
seed=$(grep -v '^#' "$work/agent.key")
[[ $seed =~ ^$hex$ ]] || fail "key file is not one seed line"
run keygen_again 1 "$trelm" keygen -o "$work/agent.key"
grep -q 'never overwritten' "$work/keygen_again.err" || fail "keygen over a key file"
[ "$(grep -v '^#' "$work/agent.key")" = "$seed" ] || fail "keygen changed an existing key file"
export TRELM_KEY_FILE=$work/agent.key
run id 0 "$trelm" id
[ "$(cat "$work/id.out")" = "$agent" ] || fail "id printed another agent"

# --- one claim ----------------------------------------------------------------
claim=(--subject Tesla_Inc --predicate has_revenue --number 96.7 --confidence 0.95
  --source-hash "$src" --lifecycle Approved --source-class Clinical)
run dry 0 "$trelm" assert "${claim[@]}" --dry-run
grep -q "^signature: {\"agent_id\":\"$agent\"" "$work/dry.out" || fail "dry run signature entry"
grep -q '^body: {"subject":"Tesla_Inc"' "$work/dry.out" || fail "dry run body"
run assert 0 "$trelm" -v assert "${claim[@]}"
hash=$(cat "$work/assert.out")
grep -Eqx 'trelm: POST /v1/assert 201 [0-9.]+ ms, [1-9][0-9]* bytes sent, [1-9][0-9]* received' \
  "$work/assert.err" || fail "-v: $(cat "$work/assert.err")"
[[ $hash =~ ^$hex$ ]] || fail "assert printed '$hash'"
grep -q "^digest: $hash$" "$work/dry.out" || fail "the dry run's digest is not the stored hash"
run query_verify 0 "$trelm" query --subject Tesla_Inc --predicate has_revenue --verify
grep -q "^$hash  *Tesla_Inc .* valid$" "$work/query_verify.out" || fail "query --verify table"

# --- a saved result, and the same with one signature byte changed ------------
run query_json 0 "$trelm" query --subject Tesla_Inc --json
cp "$work/query_json.out" "$work/saved.json"
run verify_saved 0 "$trelm" verify "$work/saved.json"
grep -q "^valid $hash$" "$work/verify_saved.out" || fail "verify of the saved result"
sig=$(grep -o '"signature":"[0-9a-f]*"' "$work/saved.json" | head -1 | cut -d'"' -f4)
first=${sig:0:1}
flipped=$([ "$first" = 0 ] && echo 1 || echo 0)
sed "s/\"signature\":\"$sig\"/\"signature\":\"$flipped${sig:1}\"/" "$work/saved.json" >"$work/tampered.json"
cmp -s "$work/saved.json" "$work/tampered.json" && fail "the signature was not changed"
run verify_tampered 1 "$trelm" verify - <"$work/tampered.json"
grep -q "^invalid $hash: trelm: signature check failed: not a signature" "$work/verify_tampered.out" ||
  fail "tampered signature not reported"
run health 0 "$trelm" --timeout 2500ms health
grep -qx 'status: ok' "$work/health.out" && grep -qx 'assertions: 1' "$work/health.out" ||
  fail "health: $(cat "$work/health.out")"

# --- bulk: 3000 lines, 30 of them bad, submitted twice -----------------------
lines=3000
awk -v n=$lines -v src="$src" 'BEGIN {
  for (i = 1; i <= n; i++) {
    if (i % 300 == 7) print "{not json";
    else if (i % 300 == 8) print "";
    else if (i % 300 == 9) printf "{\"subject\":\"bulk_%d\",\"predicate\":\"p\",\"object\":{\"type\":\"Number\",\"value\":1},\"confidence\":1,\"source_hash\":\"xyz\"}\n", i;
    else printf "{\"subject\":\"bulk_%d\",\"predicate\":\"p\",\"object\":{\"type\":\"Number\",\"value\":%d},\"confidence\":0.5,\"source_hash\":\"%s\",\"signatures\":[{\"agent_id\":\"x\",\"signature\":\"y\",\"timestamp\":1}]}\n", i, i, src;
  }
}' >"$work/bulk.jsonl"
bad=$((lines / 300 * 3))
good=$((lines - bad))
count() { "$trelm" health | sed -n 's/^assertions: //p'; }
check_results() {
  local file=$1
  [ "$(wc -l <"$file")" -eq $lines ] || fail "$file: $(wc -l <"$file") result lines for $lines"
  # Every line accounted for, once, in input order.
  grep -o '^{"line":[0-9]*' "$file" | cut -d: -f2 | cmp -s - <(seq 1 $lines) ||
    fail "$file: result lines are not lines 1..$lines in order"
  [ "$(grep -c '"hash":"' "$file")" -eq $good ] || fail "$file: stored lines"
  [ "$(grep -c '"error":"' "$file")" -eq $bad ] || fail "$file: failed lines"
  grep -q '^{"line":7,"error":"malformed line: ' "$file" || fail "$file: line 7"
  grep -q '^{"line":8,"error":"empty line"}$' "$file" || fail "$file: line 8"
  grep -q '^{"line":9,"error":"trelm validation error: source_hash' "$file" || fail "$file: line 9"
}
run bulk1 1 "$trelm" assert --input "$work/bulk.jsonl" --jobs 8 --results "$work/results1.jsonl"
check_results "$work/results1.jsonl"
grep -q "^trelm: $lines lines, $((good + lines / 300)) submitted, $good stored, $bad failed in " \
  "$work/bulk1.err" || fail "bulk summary: $(cat "$work/bulk1.err")"
[ "$(count)" -eq $((good + 1)) ] || fail "stored count $(count), expected $((good + 1))"
run bulk2 1 "$trelm" assert --input - --jobs 8 <"$work/bulk.jsonl"
cp "$work/bulk2.out" "$work/results2.jsonl"
check_results "$work/results2.jsonl"
cmp -s "$work/results1.jsonl" "$work/results2.jsonl" || fail "the second run gave other results"
[ "$(count)" -eq $((good + 1)) ] || fail "the second run added claims: $(count)"
run skip 0 "$trelm" assert --input "$work/bulk.jsonl" --skip $((lines - 5))
[ "$(grep -o '^{"line":[0-9]*' "$work/skip.out" | cut -d: -f2 | tr '\n' ' ')" = \
  "$(seq $((lines - 4)) $lines | tr '\n' ' ')" ] || fail "--skip: $(cat "$work/skip.out")"

# --- Ctrl-C while input keeps coming -----------------------------------------
mkfifo "$work/feed"
sed -n '1,100p' "$work/bulk.jsonl" | sed 's/bulk_/sigint_/' >"$work/first100.jsonl"
(cat "$work/first100.jsonl"; exec sleep 30) >"$work/feed" &
feeder=$!
set +e
"$trelm" assert --input - --jobs 4 --results "$work/partial.jsonl" <"$work/feed" 2>"$work/sigint.err" &
bulk_pid=$!
set -e
for _ in $(seq 200); do
  [ -f "$work/partial.jsonl" ] && [ "$(wc -l <"$work/partial.jsonl")" -ge 100 ] && break
  sleep 0.05
done
kill -INT "$bulk_pid"
set +e
wait "$bulk_pid"
rc=$?
set -e
kill "$feeder" 2>/dev/null || true
[ "$rc" -eq 1 ] || fail "interrupted bulk run: exit status $rc"
grep -q '^trelm: interrupted: results are complete up to line 100; go on with --skip 100$' \
  "$work/sigint.err" || fail "interrupt message: $(cat "$work/sigint.err")"
[ "$(wc -l <"$work/partial.jsonl")" -eq 100 ] || fail "results after the interrupt"

# --- refusals and usage errors -----------------------------------------------
chmod 640 "$work/agent.key"
run open_key 1 "$trelm" id
grep -q "are too open: group or others have access to it; run chmod 600 $work/agent.key$" \
  "$work/open_key.err" || fail "permission refusal: $(cat "$work/open_key.err")"
chmod 600 "$work/agent.key"
run no_key 2 env -u TRELM_KEY_FILE "$trelm" id
run unknown_flag 2 "$trelm" assert --no-such-flag
run no_command 2 "$trelm"
run bad_timeout 2 "$trelm" --timeout 5 health
run help 0 "$trelm" assert --help
grep -q -- '--dry-run' "$work/help.out" || fail "assert --help"
run down 1 "$trelm" --url http://127.0.0.1:1 health
grep -q '^trelm: request failed: ' "$work/down.err" || fail "unreachable service message"
# A failure is one line on standard error (besides a bulk run's summary).
for f in "$work"/*.err; do
  [ "$(grep -cv '^trelm: [0-9]* lines, ' "$f")" -le 1 ] || fail "$f: more than one line: $(cat "$f")"
done

# --- the seed appears in no output -------------------------------------------
if grep -l "$seed" "$work"/*.out "$work"/*.err "$work"/*.jsonl; then
  fail "the seed appeared in the output above"
fi
echo "ok: trelm keygen, id, assert, query, verify, health and bulk against $TRELM_URL"
