#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The trelm program against the local service: an identity kept in a key
# file, one claim submitted, queried and verified, a saved result with one
# changed signature byte, bulk input with bad lines mixed in (twice), Ctrl-C
# in the middle of a bulk run, usage errors, and the seed in no output.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/devserver.sh"
bin=${1:?usage: $0 BIN_DIR}
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/checks.bash"

"$bin/trelm-devserver" --listen 127.0.0.1:0 --db "$work/store.db" --quiet >"$work/server.txt" 2>&1 &
server_pid=$!
TRELM_URL=$(trelm_devserver_url "$work/server.txt") || fail "trelm-devserver did not start"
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
empty=$((lines / 300))
good=$((lines - bad))
count() { "$trelm" health | sed -n 's/^assertions: //p'; }
check_results() {
  local file=$1
  [ "$(wc -l <"$file")" -eq $lines ] || fail "$file: $(wc -l <"$file") result lines for $lines"
  # Every line accounted for, once, in input order.
  grep -o '^{"line":[0-9]*' "$file" | cut -d: -f2 | cmp -s - <(seq 1 $lines) ||
    fail "$file: result lines are not lines 1..$lines in order"
  local stored=$2
  [ "$(grep -c "\"result\":\"$stored\",\"hash\":\"" "$file")" -eq $good ] || fail "$file: $stored lines"
  [ "$(grep -c '"error":"' "$file")" -eq $((bad - empty)) ] || fail "$file: failed lines"
  grep -q '^{"line":7,"result":"malformed","error":"malformed line: ' "$file" || fail "$file: line 7"
  grep -q '^{"line":8,"result":"skipped","line_sum":"[0-9a-f]\{16\}"}$' "$file" || fail "$file: line 8"
  grep -q '^{"line":9,"result":"invalid","error":"trelm validation error: source_hash' "$file" ||
    fail "$file: line 9"
}
run bulk1 1 "$trelm" assert --input "$work/bulk.jsonl" --jobs 8 --results "$work/results1.jsonl"
check_results "$work/results1.jsonl" created
grep -q "^trelm: $lines lines: $good created, 0 already stored, $((bad - empty)) failed, $empty empty in " \
  "$work/bulk1.err" || fail "bulk summary: $(cat "$work/bulk1.err")"
[ "$(count)" -eq $((good + 1)) ] || fail "stored count $(count), expected $((good + 1))"
run bulk2 1 "$trelm" assert --input - --jobs 8 <"$work/bulk.jsonl"
cp "$work/bulk2.out" "$work/results2.jsonl"
check_results "$work/results2.jsonl" exists
sed 's/"result":"created"/"result":"exists"/' "$work/results1.jsonl" | cmp -s - "$work/results2.jsonl" ||
  fail "the second run gave other results"
# Earlier results are never overwritten without being asked to.
run bulk_again 1 "$trelm" assert --input "$work/bulk.jsonl" --results "$work/results1.jsonl"
grep -q 'already holds results; give --resume to go on with them' "$work/bulk_again.err" || fail "results overwritten"
check_results "$work/results1.jsonl" created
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
for _ in $(seq 1200); do
  [ -f "$work/partial.jsonl" ] && [ "$(wc -l <"$work/partial.jsonl")" -ge 100 ] && break
  sleep 0.05
done
kill -INT "$bulk_pid"
set +e
wait "$bulk_pid"
rc=$?
set -e
kill "$feeder" 2>/dev/null || true
[ "$rc" -eq 130 ] || fail "interrupted bulk run: exit status $rc"
grep -q '^trelm: interrupted: results are complete up to line 100; go on with --resume$' \
  "$work/sigint.err" || fail "interrupt message: $(cat "$work/sigint.err")"
[ "$(wc -l <"$work/partial.jsonl")" -eq 100 ] || fail "results after the interrupt"

# --- every JSON kind through --object, the whole --dry-run body -------------
# Each value must reach the body whole: the body is rebuilt here byte for
# byte around the signature entry that the dry run prints on its own line.
while IFS='|' read -r given want; do
  run object 0 "$trelm" assert --subject s --predicate p --object List "$given" --source-hash "$src" --dry-run
  entry=$(sed -n 's/^signature: //p' "$work/object.out")
  expect="body: {\"subject\":\"s\",\"predicate\":\"p\",\"object\":{\"type\":\"List\",\"value\":$want},\"confidence\":1,\"signatures\":[$entry],\"source_hash\":\"$src\"}"
  [ "$(grep '^body: ' "$work/object.out")" = "$expect" ] ||
    fail "--object $given: $(grep '^body: ' "$work/object.out")"
done <<'EOF_OBJECTS'
["x"]|["x"]
[1]|[1]
[1, 2]|[1,2]
[[1],[2]]|[[1],[2]]
[]|[]
[{"b":2,"a":"c,d"}]|[{"a":"c,d","b":2}]
"a, b [c] d"|"a, b [c] d"
{}|{}
null|null
true|true
-0.5|-0.5
EOF_OBJECTS
# The last of two values wins, as for every option.
run twice 0 "$trelm" assert --subject s --predicate p --number 1 --number 2 --source-hash "$src" --dry-run
grep -q '"object":{"type":"Number","value":2}' "$work/twice.out" || fail "an option given twice"

# --- vector files ------------------------------------------------------------
printf '[0.5, -1, 3e10]\n' >"$work/v.json"
printf '0.5 -1\n3e10,\n' >"$work/v.txt"
for f in v.json v.txt; do
  run "vector_$f" 0 "$trelm" assert --subject s --predicate p --number 1 --source-hash "$src" --vector "$work/$f" --dry-run
  grep -q '"vector":\[0.5,-1,30000000000\]' "$work/vector_$f.out" || fail "--vector $f: $(cat "$work/vector_$f.out")"
done
while IFS='|' read -r content says; do
  printf '%s' "$content" >"$work/bad_vector"
  run bad_vector 1 "$trelm" assert --subject s --predicate p --number 1 --source-hash "$src" --vector "$work/bad_vector" --dry-run
  grep -qF -- "$says" "$work/bad_vector.err" || fail "--vector '$content': $(cat "$work/bad_vector.err")"
done <<'EOF_VECTORS'
1 2 nan|element 3 is NaN
1 1e39|element 2 (1e39) is out of the float32 range
[1, -1e39]|element 2 (-1e+39) is out of the float32 range
1 two 3|element 2 (two) is not a number
[1, "2"]|element 2 is not a number
|the file is empty
[1,|not a JSON array of numbers
EOF_VECTORS

# --- arguments refused with status 2 ------------------------------------------
# NAME|what stderr must say|arguments
while IFS='|' read -r name says args; do
  read -ra argv <<<"$args"
  run "arg_$name" 2 "$trelm" "${argv[@]}"
  grep -q -- "$says" "$work/arg_$name.err" || fail "$name: $(cat "$work/arg_$name.err")"
done <<'EOF_ARGS'
skip_negative|--skip: -1 is out of range|assert --input - --skip -1
skip_text|--skip: 'x' is not a whole number|assert --input - --skip x
jobs_zero|--jobs: 0 is out of range (from 1 to 4096)|assert --input - --jobs 0
jobs_big|--jobs: 4097 is out of range|assert --input - --jobs 4097
limit_zero|--limit: 0 is out of range|query --limit 0
limit_negative|--limit: -5 is out of range|query --limit -5
max_failures|--max-failures: 0 is out of range|assert --input - --max-failures 0
confidence_high|--confidence: 1.5 is out of range (from 0 to 1)|assert --subject s --predicate p --number 1 --confidence 1.5
confidence_nan|--confidence: 'nan' is not a number|assert --subject s --predicate p --number 1 --confidence nan
timeout_zero|--timeout: 0 would mean waiting for ever|--timeout 0 health
timeout_negative|--timeout: '-1s' is not a duration|--timeout -1s health
timeout_long|--timeout: '25h' is longer than the most|--timeout 25h health
url_no_scheme|--url: the URL needs its scheme|--url 127.0.0.1:3000 health
typo|unknown command 'heatlh'; did you mean 'health'?|heatlh
object_one|--object|assert --subject s --predicate p --object List
resume_alone|--resume|assert --input - --resume
EOF_ARGS
TRELM_TIMEOUT=0 run env_timeout 2 "$trelm" health

# --- URLs: a trailing slash, credentials, Go durations ------------------------
run slash 0 "$trelm" --url "$TRELM_URL/" --timeout 1m30s health
TRELM_URL="$TRELM_URL//" TRELM_TIMEOUT=1m run slash_env 0 "$trelm" health
creds=${TRELM_URL/http:\/\//http://user:hunter2@}
run creds_dry 0 "$trelm" --url "$creds/" assert "${claim[@]}" --dry-run
grep -qx "request: POST $TRELM_URL/v1/assert" "$work/creds_dry.out" || fail "dry-run URL"
run creds_down 1 "$trelm" --url "http://user:hunter2@127.0.0.1:1/" health
if grep -l hunter2 "$work"/creds_*; then fail "a password was printed"; fi

# --- outside text shown escaped ------------------------------------------------
# Every C0 control (NUL too), DEL and every C1 control in one subject.
ctl=$(awk 'BEGIN { for (i = 0; i < 32; i++) printf "\\u%04x", i; printf "\\u007f"; for (i = 128; i < 160; i++) printf "\\u%04x", i }')
printf '{"subject":"ctl%s","predicate":"ctl_row","object":{"type":"Text","value":"caf\\u00e9 \\u5927"},"confidence":1,"source_hash":"%s"}\n' "$ctl" "$src" >"$work/ctl.jsonl"
run ctl_assert 0 "$trelm" assert --input "$work/ctl.jsonl"
run ctl_query 0 "$trelm" query --predicate ctl_row
shown='ctl\x00\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f'
for i in $(seq 128 159); do shown+=$(printf '\\u{%04x}' "$i"); done
row=$(sed -n 2p "$work/ctl_query.out" | tr -s ' ')
[[ $row == *" $shown ctl_row café 大 (Text) 1 1" ]] || fail "escaped row: $row"
LC_ALL=C grep -q $'[\x01-\x09\x0b-\x1f\x7f]\|\xc2[\x80-\x9f]' "$work/ctl_query.out" &&
  fail "a control character reached the terminal"
run ctl_json 0 "$trelm" query --predicate ctl_row --json
grep -qF "\"subject\":\"ctl$(echo "$ctl" | sed 's/\\u0008/\\b/; s/\\u0009/\\t/; s/\\u000a/\\n/; s/\\u000c/\\f/; s/\\u000d/\\r/')" "$work/ctl_json.out" ||
  grep -qF '\u001b' "$work/ctl_json.out" || fail "--json changed the subject: $(cat "$work/ctl_json.out")"

# --- verify: nothing to check is no success -----------------------------------
run verify_empty_object 3 "$trelm" verify - <<<'{}'
grep -q 'not a saved query result' "$work/verify_empty_object.err" || fail "verify {}"
"$trelm" health --json >"$work/health.json"
run verify_health 3 "$trelm" verify "$work/health.json"
run verify_no_records 3 "$trelm" verify - <<<'{"assertions":[],"total_count":0,"has_more":false}'
grep -q 'holds no records' "$work/verify_no_records.err" || fail "verify of no records"
sed 's/"signatures":\[[^]]*\]/"signatures":[]/' "$work/saved.json" >"$work/unsigned.json"
run verify_unsigned 1 "$trelm" verify "$work/unsigned.json"
grep -q "^invalid $hash: no signatures$" "$work/verify_unsigned.out" || fail "empty signature list"
sed 's/,"signatures":\[[^]]*\]//' "$work/saved.json" >"$work/nosigs.json"
grep -q '"signatures"' "$work/nosigs.json" && fail "the signature list was not removed"
run verify_nosigs 1 "$trelm" verify "$work/nosigs.json"
grep -q "^invalid $hash: no signatures$" "$work/verify_nosigs.out" || fail "removed signature list"
run verify_agent 0 "$trelm" verify --signed-by "$agent" --json "$work/saved.json"
grep -q '"valid":true' "$work/verify_agent.out" || fail "verify --signed-by --json: $(cat "$work/verify_agent.out")"
"$trelm" keygen -o "$work/other.key" >"$work/other.id"
run verify_other 1 "$trelm" verify --key "$work/other.key" "$work/saved.json"
grep -q "no signature by agent $(cat "$work/other.id")" "$work/verify_other.out" || fail "verify --key"
run verify_help 0 "$trelm" verify --help
grep -q 'covers a record.s subject, predicate, object, confidence and source hash' \
  "$work/verify_help.out" || fail "verify --help does not say what a signature covers"

# --- bulk: strict lines, a dead service, an unwritable results file ------------
{
  echo '{"subject":"k1","predicate":"p","object":{"type":"Number","value":1},"confidence":1,"source_hash":"'"$src"'","lifecyle":"Approved"}'
  echo '{"subject":"k2","subject":"k3","predicate":"p","object":{"type":"Number","value":1},"confidence":1,"source_hash":"'"$src"'"}'
  printf '{"subject":"k\xff4","predicate":"p","object":{"type":"Number","value":1},"confidence":1,"source_hash":"%s"}\n' "$src"
  echo
} >"$work/strict.jsonl"
run strict 1 "$trelm" assert --input "$work/strict.jsonl"
grep -q '^{"line":1,"result":"malformed","error":"malformed line: json: unknown key \\"lifecyle\\" in Assertion",' "$work/strict.out" || fail "unknown key"
grep -q '^{"line":2,"result":"malformed","error":"malformed line: json: key \\"subject\\" given twice in Assertion",' "$work/strict.out" || fail "key twice"
grep -q '^{"line":3,"result":"malformed","error":"malformed line: not well-formed UTF-8' "$work/strict.out" || fail "bad UTF-8 line"
grep -q '^{"line":4,"result":"skipped",' "$work/strict.out" || fail "empty line"
run dead 1 "$trelm" --url http://127.0.0.1:1 assert --input "$work/bulk.jsonl" --max-failures 5 --jobs 2
[ "$(wc -l <"$work/dead.out")" -le 10 ] || fail "a dead service churned through $(wc -l <"$work/dead.out") lines"
grep -q 'lines in a row without an answer from the service' "$work/dead.err" || fail "dead: $(cat "$work/dead.err")"
grep -q '"result":"transport"' "$work/dead.out" || fail "dead: no transport class"
if [ -w /dev/full ]; then
  run full 1 "$trelm" assert --input "$work/bulk.jsonl" --results /dev/full
  grep -q 'cannot write the results to /dev/full: No space left on device' "$work/full.err" || fail "/dev/full: $(cat "$work/full.err")"
  grep -q "^trelm: [0-9]* lines:" "$work/full.err"
  [ "$(sed -n 's/^trelm: \([0-9]*\) lines:.*/\1/p' "$work/full.err")" -lt $lines ] || fail "/dev/full: every line was sent"
fi
run same_file 1 "$trelm" assert --input "$work/bulk.jsonl" --results "$work/bulk.jsonl"
ln "$work/bulk.jsonl" "$work/bulk-link.jsonl"
run same_link 1 "$trelm" assert --input "$work/bulk.jsonl" --results "$work/bulk-link.jsonl"
grep -q 'this is the input file' "$work/same_link.err" || fail "results into the input through a link"
[ "$(wc -l <"$work/bulk.jsonl")" -eq $lines ] || fail "the input was changed"
run skip_past 1 "$trelm" assert --input "$work/bulk.jsonl" --skip 5000
grep -q -- "--skip 5000 passes over the whole input ($lines lines)" "$work/skip_past.err" || fail "skip past the end"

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
grep -Eq '^trelm: (after [0-9]+ attempts over [0-9.]+ s: )?request failed: ' "$work/down.err" || fail "unreachable service message"
# A failure is one line on standard error (besides a bulk run's summary).
for f in "$work"/*.err; do
  [ "$(grep -cv -e '^trelm: [0-9]* lines: ' -e '^trelm: interrupted: no more lines' "$f")" -le 1 ] ||
    fail "$f: more than one line: $(cat "$f")"
done

# --- the seed appears in no output -------------------------------------------
if grep -l "$seed" "$work"/*.out "$work"/*.err "$work"/*.jsonl; then
  fail "the seed appeared in the output above"
fi
echo "ok: trelm keygen, id, assert, query, verify, health and bulk against $TRELM_URL"
