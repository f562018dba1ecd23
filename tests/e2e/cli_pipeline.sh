#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The trelm program as a pipeline meets it: the service killed in the middle
# of a bulk run and started again, ssh-agent killed the same way, each
# followed by --resume until every good line is stored once; results files
# that do not belong to the input; input without bounds (/dev/zero under an
# address-space limit, a 200 MB line); standard output that cannot be
# written (/dev/full, closed) for every command, and a results file whose
# disk fills; and the small things of the first hour: help and version,
# --signed-by, verify --key of an encrypted key file, --passphrase-file
# without --encrypt, TRELM_KEY_FILE against --agent, a passphrase FIFO
# nobody writes to, a key comment with a C1 control.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/devserver.sh"
bin=${1:?usage: $0 BIN_DIR}
trelm=$bin/trelm
work=$(mktemp -d)
server_pid=""
agent_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/checks.bash"
# wait_for COND...: up to 60 s for the command to succeed.
wait_for() {
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.05; done
  return 1
}
lines_of() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
has_lines() { [ "$(lines_of "$1")" -ge "$2" ]; }

# Under AddressSanitizer or ThreadSanitizer an address-space limit leaves
# no room for their shadow memory: the limits below apply to plain builds.
sanitized=0
if ldd "$trelm" 2>/dev/null | grep -qE 'lib(asan|tsan)\.so'; then sanitized=1; fi
# within_address_space KiB CMD...: CMD under ulimit -v (not when sanitized).
within_address_space() {
  local kib=$1
  shift
  if [ "$sanitized" = 1 ]; then "$@"; else (ulimit -v "$kib"; exec "$@"); fi
}

port=""
start_server() {
  "$bin/trelm-devserver" --listen "127.0.0.1:${port:-0}" --db "$work/store.db" --quiet \
    >"$work/server.txt" 2>&1 &
  server_pid=$!
  TRELM_URL=$(trelm_devserver_url "$work/server.txt") || fail "trelm-devserver did not start"
  export TRELM_URL
  port=${TRELM_URL##*:}
}
kill_server() {
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  : >"$work/server.txt"
}
count() { "$trelm" health | sed -n 's/^assertions: //p'; }
src=$(printf '%064d' 0)
# make_input FILE PREFIX N: N good claims, one per line.
make_input() {
  awk -v n="$3" -v p="$2" -v src="$src" 'BEGIN {
    for (i = 1; i <= n; i++)
      printf "{\"subject\":\"%s_%d\",\"predicate\":\"p\",\"object\":{\"type\":\"Number\",\"value\":%d},\"source_hash\":\"%s\"}\n", p, i, i, src
  }' >"$1"
}
# latest_ok FILE N: the latest result of each of the lines 1..N is created
# or exists.
latest_ok() {
  awk -v n="$2" '{
      match($0, /^\{"line":[0-9]+,"result":"[a-z_]+"/)
      split(substr($0, 2, RLENGTH - 1), f, /[:,]/)
      gsub(/"/, "", f[4]); last[f[2]] = f[4]
    }
    END {
      bad = 0
      for (i = 1; i <= n; i++) if (last[i] != "created" && last[i] != "exists") { bad++; if (bad < 5) print "line " i ": " last[i] }
      exit bad > 0
    }' "$1"
}

start_server
"$trelm" keygen -o "$work/agent.key" >/dev/null
export TRELM_KEY_FILE=$work/agent.key
n=3000
first=1000

# --- the service killed during a bulk run, then --resume ------------------------
# The input comes through a pipe, so that the service dies at a known point:
# after the first 1000 results, before the other lines are sent.
make_input "$work/claims.jsonl" killed "$n"
mkfifo "$work/feed"
"$trelm" assert --input - --jobs 8 --results "$work/r1.jsonl" <"$work/feed" \
  >"$work/bulk1.out" 2>"$work/bulk1.err" &
bulk=$!
exec 3>"$work/feed"
head -n $first "$work/claims.jsonl" >&3
wait_for has_lines "$work/r1.jsonl" $first || fail "the first $first results did not come"
kill_server
# The run may stop reading before all of it is written.
tail -n +$((first + 1)) "$work/claims.jsonl" >&3 || true
exec 3>&-
rc=0
wait "$bulk" || rc=$?
[ "$rc" -eq 1 ] || fail "bulk run with the service killed: exit status $rc: $(cat "$work/bulk1.err")"
grep -q 'lines in a row without an answer from the service' "$work/bulk1.err" ||
  fail "no stop for the dead service: $(cat "$work/bulk1.err")"
transport=$(grep -c '"result":"transport"' "$work/r1.jsonl" || true)
[ "$transport" -ge 1 ] || fail "no transport results"
[ "$(lines_of "$work/r1.jsonl")" -lt "$n" ] || fail "every line was tried against a dead service"
start_server
# Still down would be refused again; now up, --resume sends the transport
# lines again and the lines never tried.
run resume1 0 "$trelm" assert --input "$work/claims.jsonl" --jobs 8 --results "$work/r1.jsonl" --resume
grep -q ", $transport sent again in " "$work/resume1.err" || fail "summary: $(cat "$work/resume1.err")"
latest_ok "$work/r1.jsonl" "$n" || fail "not every line ended stored"
[ "$(count)" -eq "$n" ] || fail "the store holds $(count) claims, expected $n"
run resume1_again 0 "$trelm" assert --input "$work/claims.jsonl" --results "$work/r1.jsonl" --resume
grep -q 'nothing left to submit' "$work/resume1_again.err" || fail "$(cat "$work/resume1_again.err")"
[ "$(count)" -eq "$n" ] || fail "a second resume stored more: $(count)"

# A line recorded transport in the middle of the results (before the last
# result line) is sent again too, and its new result supersedes the old.
sum7=$(grep '^{"line":7,' "$work/r1.jsonl" | tail -n 1 | sed 's/.*"line_sum":"\([0-9a-f]*\)".*/\1/')
awk -v s="$sum7" '/^\{"line":7,/ { print "{\"line\":7,\"result\":\"transport\",\"error\":\"x\",\"line_sum\":\"" s "\"}"; next } { print }' \
  "$work/r1.jsonl" >"$work/r7.jsonl"
run resume7 0 "$trelm" assert --input "$work/claims.jsonl" --results "$work/r7.jsonl" --resume
grep -q ': 1 lines: 0 created, 1 already stored, 0 failed, 0 empty, 1 sent again in ' "$work/resume7.err" ||
  fail "line 7: $(cat "$work/resume7.err")"
tail -n 1 "$work/r7.jsonl" | grep -q '^{"line":7,"result":"exists"' || fail "line 7 was not sent again"
latest_ok "$work/r7.jsonl" "$n" || fail "line 7's new result does not supersede"

# --- results that are not this input's ----------------------------------------
sed 's/killed_1"/other_1"/' "$work/claims.jsonl" >"$work/other.jsonl"
run other_input 1 "$trelm" assert --input "$work/other.jsonl" --results "$work/r1.jsonl" --resume
grep -q 'does not belong to this input: input line 1 ' "$work/other_input.err" ||
  fail "another input: $(cat "$work/other_input.err")"
{ sed -n 1p "$work/r1.jsonl"; sed -n 5p "$work/r1.jsonl"; } >"$work/gap.jsonl"
run gap 1 "$trelm" assert --input "$work/claims.jsonl" --results "$work/gap.jsonl" --resume
grep -q 'no result for input lines 2-4, though line 5 has one' "$work/gap.err" || fail "gap: $(cat "$work/gap.err")"
grep -q -- '--overwrite' "$work/gap.err" || fail "the gap message says nothing to do"
[ "$(count)" -eq "$n" ] || fail "a refused resume sent claims"

# --- ssh-agent killed during a bulk run, then --resume --------------------------
start_agent() {
  rm -f "$work/agent.sock"
  ssh-agent -D -a "$work/agent.sock" >/dev/null 2>&1 &
  agent_pid=$!
  export SSH_AUTH_SOCK="$work/agent.sock"
  for _ in $(seq 200); do
    rc=0
    ssh-add -l >/dev/null 2>&1 || rc=$?
    [ "$rc" -ne 2 ] && break
    sleep 0.05
  done
  ssh-add -q "$work/id_agent" 2>/dev/null || fail "ssh-add refused the key"
}
if command -v ssh-agent >/dev/null && command -v ssh-add >/dev/null; then
  "$trelm" keygen -o "$work/for_agent.key" --ssh "$work/id_agent" >/dev/null
  start_agent
  before=$(count)
  make_input "$work/agent_claims.jsonl" agent "$n"
  "$trelm" --agent assert --input - --jobs 8 --results "$work/r2.jsonl" <"$work/feed" \
    >"$work/bulk2.out" 2>"$work/bulk2.err" &
  bulk=$!
  exec 3>"$work/feed"
  head -n $first "$work/agent_claims.jsonl" >&3
  wait_for has_lines "$work/r2.jsonl" $first || fail "the first $first results did not come"
  kill -KILL "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
  tail -n +$((first + 1)) "$work/agent_claims.jsonl" >&3 || true
  exec 3>&-
  rc=0
  wait "$bulk" || rc=$?
  [ "$rc" -eq 1 ] || fail "bulk run with the agent killed: exit status $rc"
  grep -q 'lines in a row that could not be signed' "$work/bulk2.err" ||
    fail "no stop for the dead signer: $(cat "$work/bulk2.err")"
  signer=$(grep -c '"result":"signer"' "$work/r2.jsonl" || true)
  [ "$signer" -ge 1 ] || fail "no signer results"
  grep -q '"result":"invalid"' "$work/r2.jsonl" && fail "a dead signer was taken for bad data"
  [ "$(lines_of "$work/r2.jsonl")" -le $((first + 20)) ] || fail "the run went on without a signer"
  start_agent
  run resume2 0 "$trelm" --agent assert --input "$work/agent_claims.jsonl" --jobs 8 \
    --results "$work/r2.jsonl" --resume
  grep -q ", $signer sent again in " "$work/resume2.err" || fail "summary: $(cat "$work/resume2.err")"
  latest_ok "$work/r2.jsonl" "$n" || fail "not every line ended stored through the agent"
  [ "$(count)" -eq $((before + n)) ] || fail "the store holds $(count), expected $((before + n))"

  # --agent beats a key file from the environment; a C1 control in a key's
  # comment is escaped.
  run agent_env 0 env TRELM_KEY_FILE="$work/agent.key" "$trelm" --agent id
  ssh-keygen -q -t ed25519 -N '' -C $'odd\xc2\x9b31mcomment' -f "$work/odd" >/dev/null
  ssh-add -q "$work/odd" 2>/dev/null
  run id_agent 0 "$trelm" id --agent
  grep -qF 'odd\u{009b}31mcomment' "$work/id_agent.out" || fail "id --agent: $(cat "$work/id_agent.out")"
  LC_ALL=C grep -q $'\xc2\x9b' "$work/id_agent.out" && fail "a C1 control reached the terminal"
  kill "$agent_pid"
  agent_pid=""
  unset SSH_AUTH_SOCK
else
  echo "skip: openssh-client is not installed" >&2
fi

# --- bounded input ---------------------------------------------------------------
# /dev/zero is no text: one line of error at once, within a memory limit
# (a 1 GiB address space: the threads' stacks and arenas fit, 16 GB do not).
within_address_space 1048576 "$trelm" assert --input /dev/zero >"$work/zero.out" 2>"$work/zero.err" &&
  fail "/dev/zero was taken"
[ "$(grep -cv '^trelm: [0-9]* lines: ' "$work/zero.err")" -eq 1 ] || fail "/dev/zero: $(cat "$work/zero.err")"
grep -q 'holds a NUL byte' "$work/zero.err" || fail "/dev/zero: $(cat "$work/zero.err")"
# A 200 MB line between two good ones is recorded too_large, never held.
{
  head -n 1 "$work/claims.jsonl"
  head -c 200000000 /dev/zero | tr '\0' 'x'
  echo
  sed -n 2p "$work/claims.jsonl"
} | within_address_space 1048576 "$trelm" assert --input - >"$work/big.out" 2>"$work/big.err" &&
  fail "a too large line counted as success"
grep -q '^{"line":2,"result":"too_large","error":"the line is 200000000 bytes, longer than --max-line-bytes (1048576)"' \
  "$work/big.out" || fail "200 MB line: $(cat "$work/big.out")"
grep -q '^{"line":3,"result":"exists"' "$work/big.out" || fail "the line after the long one"

# Many calls in flight under an address-space limit: they take no thread
# each, so 1000 of them fit in 1 GiB, and every line is answered.
run jobs 0 within_address_space 1048576 "$trelm" assert --input "$work/claims.jsonl" --jobs 1000
[ "$(grep -c '"result":"exists"' "$work/jobs.out")" -eq "$n" ] || fail "--jobs 1000: $(cat "$work/jobs.err")"

# An ssh-agent that accepts and never answers: --timeout bounds the exchange.
if command -v python3 >/dev/null; then
  python3 - "$work/mute.sock" <<'PY' &
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(8)
held = []
deadline = time.time() + 120
while time.time() < deadline:
    s.settimeout(1)
    try:
        held.append(s.accept()[0])
    except socket.timeout:
        pass
PY
  mute=$!
  wait_for test -S "$work/mute.sock" || fail "the mute agent did not start"
  start=$SECONDS
  run mute_agent 1 env SSH_AUTH_SOCK="$work/mute.sock" timeout 60 "$trelm" --timeout 1s id --agent
  [ $((SECONDS - start)) -lt 20 ] || fail "a mute ssh-agent held the program $((SECONDS - start)) s"
  run mute_sign 1 env SSH_AUTH_SOCK="$work/mute.sock" timeout 60 "$trelm" --timeout 1s --agent \
    assert --subject s --predicate p --number 1 --source-hash "$src" --dry-run
  kill "$mute" 2>/dev/null || true
  wait "$mute" 2>/dev/null || true
fi

# --- standard output that cannot be written, for every command -------------------
printf '{"subject":"killed_1","predicate":"p","object":{"type":"Number","value":1},"source_hash":"%s"}\n' "$src" >"$work/one.jsonl"
"$trelm" query --subject killed_1 --json >"$work/saved.json"
n_key=0
while IFS='|' read -r name args; do
  read -ra argv <<<"$args"
  n_key=$((n_key + 1))
  argv=("${argv[@]//@KEY@/$work/new$n_key.key}")
  argv=("${argv[@]//@WORK@/$work}")
  for out in full closed; do
    set +e
    if [ $out = full ]; then
      "$trelm" "${argv[@]}" >/dev/full 2>"$work/out_$name.err"
    else
      "$trelm" "${argv[@]}" >&- 2>"$work/out_$name.err"
    fi
    rc=$?
    set -e
    [ "$rc" -eq 1 ] || fail "$name >$out: exit status $rc: $(cat "$work/out_$name.err")"
    grep -q 'cannot write' "$work/out_$name.err" || fail "$name >$out: $(cat "$work/out_$name.err")"
    [ "$(grep -cv '^trelm: [0-9]* lines: ' "$work/out_$name.err")" -eq 1 ] ||
      fail "$name >$out: $(cat "$work/out_$name.err")"
    argv=("${argv[@]//new$n_key.key/new$n_key-2.key}")
  done
done <<'EOF_COMMANDS'
keygen|keygen -o @KEY@
id|id
assert|assert --subject s --predicate p --number 1 --source-hash 0000000000000000000000000000000000000000000000000000000000000000
dry_run|assert --subject s --predicate p --number 1 --source-hash 0000000000000000000000000000000000000000000000000000000000000000 --dry-run
bulk|assert --input @WORK@/one.jsonl
query|query --subject killed_1
query_json|query --subject killed_1 --json
query_verify|query --subject killed_1 --verify
verify|verify @WORK@/saved.json
verify_json|verify --json @WORK@/saved.json
health|health
health_json|health --json
help|help
help_assert|help assert
help_flag|--help
version|version
EOF_COMMANDS

# The results file's disk fills (here: the file size limit): the results
# end with a complete line, the message names it, and --resume finishes.
make_input "$work/fill.jsonl" fill 2000
set +e
( trap '' XFSZ; ulimit -f 64; exec "$trelm" assert --input "$work/fill.jsonl" --results "$work/fill_r.jsonl" ) \
  >"$work/fill.out" 2>"$work/fill.err"
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "full results disk: exit status $rc"
upto=$(sed -n 's/.*results are complete up to line \([0-9]*\); go on with --resume$/\1/p' "$work/fill.err")
[ -n "$upto" ] && [ "$upto" -gt 0 ] && [ "$upto" -lt 2000 ] || fail "full disk: $(cat "$work/fill.err")"
grep -q "cannot write the results to $work/fill_r.jsonl: File too large; " "$work/fill.err" || fail "$(cat "$work/fill.err")"
[ "$(tail -c 1 "$work/fill_r.jsonl" | od -An -c | tr -d ' ')" = '\n' ] || fail "the results end inside a line"
tail -n 1 "$work/fill_r.jsonl" | grep -q "^{\"line\":$upto," || fail "the last result is not line $upto"
run fill_resume 0 "$trelm" assert --input "$work/fill.jsonl" --results "$work/fill_r.jsonl" --resume
latest_ok "$work/fill_r.jsonl" 2000 || fail "the results after a full disk"

# --- the first hour's small things ---------------------------------------------
run help 0 "$trelm" help
"$trelm" --help | cmp -s - "$work/help.out" || fail "trelm help is not trelm --help"
run help_assert 0 "$trelm" help assert
"$trelm" assert --help | cmp -s - "$work/help_assert.out" || fail "trelm help assert"
run help_typo 2 "$trelm" help asert
grep -q "did you mean 'assert'" "$work/help_typo.err" || fail "help asert"
run version 0 "$trelm" version
[ "$(cat "$work/version.out")" = "$("$trelm" --version)" ] || fail "version: $(cat "$work/version.out")"
agent=$("$trelm" id)
run signed_by 0 "$trelm" verify --signed-by "$agent" "$work/saved.json"
run signed_by_other 1 "$trelm" verify --signed-by "$(printf 'f%.0s' $(seq 64))" "$work/saved.json"
run verify_missing 3 "$trelm" verify "$work/no-such.json"
printf 'a passphrase\n' >"$work/pass"
chmod 600 "$work/pass"
run keygen_pass 2 "$trelm" keygen -o "$work/plain_pass.key" --passphrase-file "$work/pass"
[ -e "$work/plain_pass.key" ] && fail "keygen wrote a plain key for --passphrase-file"
run keygen_env 0 env TRELM_PASSPHRASE_FILE="$work/pass" "$trelm" keygen -o "$work/plain_env.key"
run keygen_enc 0 "$trelm" keygen -o "$work/enc.key" --encrypt --passphrase-file "$work/pass"
enc_id=$(cat "$work/keygen_enc.out")
# No terminal and no passphrase: the agent id is read from the file.
"$trelm" --url "$TRELM_URL" query --subject killed_1 --json >/dev/null
run verify_enc 1 setsid "$trelm" verify --key "$work/enc.key" "$work/saved.json" </dev/null
grep -q "no signature by agent $enc_id" "$work/verify_enc.out" || fail "verify --key enc: $(cat "$work/verify_enc.out") $(cat "$work/verify_enc.err")"
mkfifo "$work/pass_fifo"
start=$SECONDS
run fifo 1 timeout 60 "$trelm" --timeout 2s --passphrase-file "$work/pass_fifo" --key "$work/enc.key" id
grep -q "passphrase file $work/pass_fifo: nothing came within 2 s" "$work/fifo.err" || fail "fifo: $(cat "$work/fifo.err")"
[ $((SECONDS - start)) -lt 30 ] || fail "the FIFO held the program"
[ "$("$trelm" --passphrase-file <(cat "$work/pass") --key "$work/enc.key" id)" = "$enc_id" ] ||
  fail "a passphrase from a pipe"
printf '[3.4028235e+38, -3.4028235e+38]\n' >"$work/max.json"
run vector_max 0 "$trelm" assert --subject s --predicate p --number 1 --source-hash "$src" --vector "$work/max.json" --dry-run
grep -q '"vector":\[3.4028235e+38,-3.4028235e+38\]' "$work/vector_max.out" || fail "$(cat "$work/vector_max.out")"
run number_inexact 2 "$trelm" assert --subject s --predicate p --number 9007199254740993 --source-hash "$src" --dry-run
grep -q 'the number 9007199254740993 cannot be held exactly' "$work/number_inexact.err" || fail "$(cat "$work/number_inexact.err")"
run utf8_flag 2 "$trelm" assert --subject $'caf\xe9' --predicate p --number 1 --source-hash "$src" --dry-run
grep -q -- '--subject: not well-formed UTF-8' "$work/utf8_flag.err" || fail "$(cat "$work/utf8_flag.err")"
echo "ok: killed service and agent resumed, bounded input, write errors, first-hour faults"
