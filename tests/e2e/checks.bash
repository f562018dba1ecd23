# SPDX-License-Identifier: Apache-2.0
# Sourced by the end-to-end scripts; each sets $work, a scratch folder.
#   fail TEXT             one line on standard error, exit 1
#   run NAME STATUS CMD…  CMD with its output in $work/NAME.out and .err;
#                         fails, showing both, unless it exits with STATUS

fail() { echo "FAIL: $*" >&2; exit 1; }

run() {
  local name=$1 want=$2
  shift 2
  set +e
  "$@" >"$work/$name.out" 2>"$work/$name.err"
  local rc=$?
  set -e
  [ "$rc" -eq "$want" ] || {
    echo "--- $name stdout" >&2; head -c 4000 "$work/$name.out" >&2
    echo "--- $name stderr" >&2; cat "$work/$name.err" >&2
    fail "$name: exit status $rc, expected $want"
  }
}
