#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The ABI check of the shared library (abigail-tools), against the dump of
# its current soname that is kept in abi/.
#   check_abi.sh LIBRARY DUMP           fails when LIBRARY's ABI differs from
#                                       DUMP's (added symbols aside) while its
#                                       soname is the same
#   check_abi.sh --update LIBRARY DUMP  writes LIBRARY's ABI to DUMP
# LIBRARY must have its debugging information (the unstripped build). Only
# the types of the public headers (include/trelm) count.
set -euo pipefail
cd "$(dirname "$0")/../.."
update=0
if [ "${1:-}" = "--update" ]; then update=1; shift; fi
if [ $# -ne 2 ]; then
  sed -n '3,10s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
library=$1
dump=$2

# The same options both times, so that a dump compares with a fresh one.
write_dump() {
  abidw --headers-dir include/trelm --drop-private-types --exported-interfaces-only \
        --no-corpus-path --no-comp-dir-path --no-show-locs --no-parameter-names \
        --type-id-style hash --out-file "$2" "$1"
}
soname_of() {
  grep -o -m1 "soname='[^']*'" "$1" | cut -d"'" -f2
}

if [ "$update" -eq 1 ]; then
  write_dump "$library" "$dump"
  echo "check_abi: wrote $dump ($(soname_of "$dump"))"
  exit 0
fi

if [ ! -f "$dump" ]; then
  echo "check_abi: no ABI dump $dump; make it with ./scripts/package --update-abi" >&2
  exit 1
fi
fresh=$(mktemp --suffix=.abi)
trap 'rm -f "$fresh"' EXIT
write_dump "$library" "$fresh"
old_soname=$(soname_of "$dump")
new_soname=$(soname_of "$fresh")

set +e
report=$(abidiff --no-added-syms "$dump" "$fresh")
status=$?
set -e
if [ $((status & 3)) -ne 0 ]; then
  echo "check_abi: abidiff failed ($status):" >&2
  echo "$report" >&2
  exit 1
fi
if [ "$status" -eq 0 ]; then
  echo "check_abi: ok, the ABI of $new_soname is that of $dump"
  exit 0
fi
if [ "$old_soname" != "$new_soname" ]; then
  echo "$report"
  echo "check_abi: the ABI changed with the soname ($old_soname to $new_soname): allowed."
  echo "check_abi: record the new ABI with ./scripts/package --update-abi"
  exit 0
fi
echo "$report" >&2
echo "check_abi: the ABI of $new_soname changed without a new soname (abidiff status $status)." >&2
echo "check_abi: an intended break needs the next minor version in CMakeLists.txt (while 0.x)," >&2
echo "check_abi: then ./scripts/package --update-abi; see the README's ABI policy." >&2
exit 1
