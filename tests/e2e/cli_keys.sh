#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The trelm program's keys: an encrypted key file made with the passphrase
# typed on a terminal (echo off, asked twice) and read back from a
# passphrase file; a key handed to ssh-agent with keygen --ssh and used
# through it; and a core of a running `trelm assert --input -` holding its
# key, searched for the seed.
set -euo pipefail
bin=${1:?usage: $0 BIN_DIR}
trelm="$bin/trelm"
work=$(mktemp -d)
agent_pid=""
trelm_pid=""
cleanup() {
  [ -n "$trelm_pid" ] && kill "$trelm_pid" 2>/dev/null && wait "$trelm_pid" 2>/dev/null
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- keygen --encrypt on a terminal -------------------------------------------
# The passphrase is typed into a pseudo-terminal; none of it may come back as
# echo. Cases: typed twice alike (a new key file), typed twice differently
# (refused), and Ctrl-C at the prompt (echo is back on afterwards).
cat >"$work/on_terminal.py" <<'PY'
import os, pty, sys, termios, time
trelm, key, case = sys.argv[1], sys.argv[2], sys.argv[3]
pid, fd = pty.fork()
if pid == 0:
    os.execv(trelm, [trelm, "keygen", "-o", key, "--encrypt"])
seen = b""
def read_until(marker, seconds=20):
    global seen
    deadline = time.time() + seconds
    while marker not in seen and time.time() < deadline:
        try:
            seen += os.read(fd, 1024)
        except OSError:
            return
read_until(b"Passphrase for the new key file: ")
if case == "interrupt":
    os.write(fd, b"\x03")  # Ctrl-C: SIGINT from the terminal
    _, status = os.waitpid(pid, 0)
    echo = termios.tcgetattr(fd)[3] & termios.ECHO
    if not os.WIFSIGNALED(status) or os.WTERMSIG(status) != 2:
        sys.exit(f"not ended by SIGINT: {status}")
    sys.exit(0 if echo else "echo stayed off after Ctrl-C")
os.write(fd, b"typed secret 42\n")
read_until(b"The same passphrase again: ")
os.write(fd, b"typed secret 42\n" if case == "same" else b"typed secret 43\n")
read_until(b"\n\n", 2)
try:
    while True:
        chunk = os.read(fd, 1024)
        if not chunk:
            break
        seen += chunk
except OSError:
    pass
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode(errors="replace"))
if b"typed secret" in seen:
    sys.exit("the passphrase was echoed")
if b"The same passphrase again: " not in seen:
    sys.exit("no second prompt")
want = 0 if case == "same" else 1
if os.waitstatus_to_exitcode(status) != want:
    sys.exit(f"exit status {os.waitstatus_to_exitcode(status)}, expected {want}")
if case == "differ" and b"the two passphrases differ" not in seen:
    sys.exit("no message about the differing passphrases")
PY
python3 "$work/on_terminal.py" "$trelm" "$work/sealed.key" same >"$work/pty.txt" ||
  fail "keygen on a terminal: $(cat "$work/pty.txt")"
python3 "$work/on_terminal.py" "$trelm" "$work/differ.key" differ >"$work/pty2.txt" ||
  fail "differing passphrases: $(cat "$work/pty2.txt")"
[ ! -e "$work/differ.key" ] || fail "a key file was left after differing passphrases"
python3 "$work/on_terminal.py" "$trelm" "$work/interrupted.key" interrupt >"$work/pty3.txt" ||
  fail "Ctrl-C at the prompt: $(cat "$work/pty3.txt")"
grep -q '^trelm-encrypted-key v1 argon2id ' "$work/sealed.key" || fail "not an encrypted key file"
id=$(grep -o 'agent=[0-9a-f]*' "$work/sealed.key" | cut -d= -f2)
printf 'typed secret 42\n' >"$work/pass"
[ "$("$trelm" --key "$work/sealed.key" --passphrase-file "$work/pass" id)" = "$id" ] ||
  fail "the encrypted key file does not open with its passphrase"
[ "$(TRELM_PASSPHRASE_FILE="$work/pass" "$trelm" --key "$work/sealed.key" id)" = "$id" ] ||
  fail "TRELM_PASSPHRASE_FILE is not read"
printf 'wrong\n' >"$work/wrong"
if "$trelm" --key "$work/sealed.key" --passphrase-file "$work/wrong" id 2>"$work/wrong.err"; then
  fail "a wrong passphrase opened the key"
fi
grep -q ': wrong passphrase' "$work/wrong.err" || fail "wrong passphrase: $(cat "$work/wrong.err")"
if grep -q 'wrong$' "$work/wrong.err"; then fail "the message quotes the passphrase"; fi

# --- keygen --ssh, then ssh-agent ---------------------------------------------
if command -v ssh-agent >/dev/null && command -v ssh-add >/dev/null; then
  ssh-agent -D -a "$work/agent.sock" >/dev/null 2>&1 &
  agent_pid=$!
  export SSH_AUTH_SOCK="$work/agent.sock"
  # The socket exists before the agent listens on it; ssh-add -l exits 2 only
  # while it cannot reach the agent.
  for _ in $(seq 200); do
    rc=0
    ssh-add -l >/dev/null 2>&1 || rc=$?
    [ "$rc" -ne 2 ] && break
    sleep 0.05
  done
  sid=$("$trelm" keygen -o "$work/plain.key" --ssh "$work/id_trelm")
  ssh-add -q "$work/id_trelm" 2>/dev/null || fail "ssh-add refused the key of keygen --ssh"
  rm "$work/id_trelm"
  listed=$("$trelm" id --agent)
  fp=$(ssh-add -l | awk '{print $2}')
  [ "$listed" = "$sid  $fp  trelm agent ${sid:0:16}" ] || fail "id --agent: $listed"
  [ "$("$trelm" --key "ssh-agent:$fp" id)" = "$sid" ] || fail "--key ssh-agent:"
  hash=$(printf 'a%.0s' $(seq 64))
  through_agent=$("$trelm" --agent assert --subject s --predicate p --object Number 1 \
    --confidence 0.5 --source-hash "$hash" --dry-run | sed -n 's/.*"signature":"\([0-9a-f]*\)".*/\1/p' | head -1)
  in_memory=$("$trelm" --key "$work/plain.key" assert --subject s --predicate p --object Number 1 \
    --confidence 0.5 --source-hash "$hash" --dry-run | sed -n 's/.*"signature":"\([0-9a-f]*\)".*/\1/p' | head -1)
  [ -n "$through_agent" ] && [ "$through_agent" = "$in_memory" ] ||
    fail "the agent's signature differs from the key file's: $through_agent $in_memory"
  kill "$agent_pid"
  agent_pid=""
  unset SSH_AUTH_SOCK
else
  echo "skip: openssh-client is not installed" >&2
fi

# --- a core of a running trelm holding its key ---------------------------------
# Not under AddressSanitizer or ThreadSanitizer: their shadow memory makes a
# core of terabytes. The plain build of the same test takes the core.
if ldd "$trelm" 2>/dev/null | grep -qE 'lib(asan|tsan)\.so'; then
  echo "no core check: $trelm is built with a sanitizer" >&2
elif command -v gcore >/dev/null; then
  "$trelm" keygen -o "$work/core.key" >/dev/null
  mkfifo "$work/in"
  "$trelm" --url http://127.0.0.1:1 --key "$work/core.key" assert --input - <"$work/in" \
    >"$work/core-run.out" 2>&1 &
  trelm_pid=$!
  exec 3>"$work/in"
  # One line, so that the key has been read and used before the core is taken.
  printf '{"subject":"s","predicate":"p","object":{"type":"Number","value":1},"confidence":0.5,"source_hash":"%s"}\n' \
    "$(printf 'b%.0s' $(seq 64))" >&3
  for _ in $(seq 200); do [ -s "$work/core-run.out" ] && break; sleep 0.05; done
  if gcore -o "$work/core" "$trelm_pid" >"$work/gcore.txt" 2>&1; then
    python3 - "$work/core.key" "$work/core.$trelm_pid" <<'PY' || fail "the seed is in the core"
import mmap, sys
seed_hex = open(sys.argv[1]).read().split()[0]
with open(sys.argv[2], "rb") as f:
    core = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
seed = bytes.fromhex(seed_hex)
found = [name for name, needle in (("hex", seed_hex.encode()), ("HEX", seed_hex.upper().encode()),
                                   ("bytes", seed[:16])) if core.find(needle) != -1]
print(f"core of {len(core)} bytes; seed found as: {found or 'nothing'}")
sys.exit(1 if found else 0)
PY
  else
    # Not root: a program that is not dumpable cannot be attached to at all.
    grep -qiE 'not permitted|ptrace' "$work/gcore.txt" || fail "gcore: $(cat "$work/gcore.txt")"
    echo "no core: trelm is not dumpable" >&2
  fi
  exec 3>&-
  wait "$trelm_pid" 2>/dev/null || true
  trelm_pid=""
else
  echo "skip: gdb (gcore) is not installed" >&2
fi
# --- keygen into a path the system cannot resolve --------------------------------
# A loop of links or a name too long is a one-line error and exit status 1.
printf 'pw\n' >"$work/pass"
ln -s loop "$work/loop"
for out in "$work/loop/agent.key" "$work/$(printf 'a%.0s' $(seq 300))/agent.key"; do
  status=0
  "$trelm" keygen --encrypt --passphrase-file "$work/pass" -o "$out" >/dev/null 2>"$work/err.txt" ||
    status=$?
  [ "$status" = 1 ] || fail "keygen -o ${out:0:60}...: exit status $status"
  [ "$(wc -l <"$work/err.txt")" = 1 ] &&
    grep -qE '^trelm: failed to save key file: .*: (Too many levels of symbolic links|File name too long)$' \
      "$work/err.txt" || fail "keygen -o ${out:0:60}...: $(cat "$work/err.txt")"
done
echo "ok"
