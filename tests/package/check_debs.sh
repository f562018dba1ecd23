#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the built Debian packages: unpacks them into a fresh root with
# `dpkg -x` (no package database, no maintainer scripts: a chroot-free
# stand-in for installing them), builds the consumer program against that
# root with CMake and pkg-config in both link forms and runs it; checks the
# exports of the packaged shared library (check_exports.py), that
# libtrelm-dev depends on libtrelm0.N of the same version, and that apt can
# resolve the packages' dependencies on this machine (a simulated install);
# runs each packaged program with --help against the packaged library;
# imports the packaged Python module (python3-trelm, which must depend on
# the same libtrelm0.N) with the packaged library and signs and digests with
# it; builds the example that libtrelm-dev ships; checks that trelm-doc holds the
# reference and that every package has the upstream changelog. With
# clang++-16 installed, the consumer is also compiled with it.
#   check_debs.sh [PACKAGE_DIR]   (default build/packages)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build/packages}
work=build/pkg-check
rm -rf "$work"
root=$work/root
mkdir -p "$root"

shopt -s nullglob
debs=("$dir"/*.deb)
if [ ${#debs[@]} -eq 0 ]; then
  echo "check_debs: no .deb files in $dir" >&2
  exit 1
fi
for deb in "${debs[@]}"; do
  dpkg -x "$deb" "$root"
done

runtime=()
for deb in "$dir"/libtrelm[0-9]*_*.deb; do
  case "$deb" in *-dbgsym_*) ;; *) runtime+=("$deb") ;; esac
done
dev=("$dir"/libtrelm-dev_*.deb)
if [ ${#runtime[@]} -ne 1 ] || [ ${#dev[@]} -ne 1 ]; then
  echo "check_debs: expected one libtrelm0.N and one libtrelm-dev package in $dir" >&2
  exit 1
fi
version=$(dpkg-deb -f "${runtime[0]}" Version)
runtime_name=$(dpkg-deb -f "${runtime[0]}" Package)
if ! dpkg-deb -f "${dev[0]}" Depends | grep -qF "$runtime_name (= $version)"; then
  echo "check_debs: libtrelm-dev does not depend on $runtime_name (= $version)" >&2
  exit 1
fi

if command -v apt-get >/dev/null 2>&1; then
  # Paths with a slash make apt read the files as packages.
  abs=()
  for deb in "${debs[@]}"; do abs+=("$(realpath "$deb")"); done
  if ! out=$(apt-get install --simulate --no-install-recommends "${abs[@]}" 2>&1); then
    echo "check_debs: apt cannot install the packages here:" >&2
    echo "$out" >&2
    exit 1
  fi
fi

so=$(find "$root" -name 'libtrelm.so.*.*' -type f | head -n 1)
archive=$(find "$root" -name libtrelm.a | head -n 1)
if [ -z "$so" ] || [ -z "$archive" ]; then
  echo "check_debs: the packages hold no libtrelm.so.X.Y.Z or no libtrelm.a" >&2
  exit 1
fi
python3 tests/package/check_exports.py "$so" "$archive"

for program in "$root"/usr/bin/*; do
  [ -f "$program" ] || continue
  if ! LD_LIBRARY_PATH=$(dirname "$so") "$program" --help >/dev/null; then
    echo "check_debs: ${program#"$root"} --help failed" >&2
    exit 1
  fi
done

# The Python module from the root, with the root's libtrelm.so (not one of
# this machine's) and without the user's site folder.
python=("$dir"/python3-trelm_*.deb)
if [ ${#python[@]} -ne 1 ]; then
  echo "check_debs: expected one python3-trelm package in $dir" >&2
  exit 1
fi
python_depends=$(dpkg-deb -f "${python[0]}" Depends)
if ! grep -qE "(^|, )$runtime_name( |,|\$)" <<<"$python_depends" ||
   ! grep -qE "(^|, )python3( |,|\$)" <<<"$python_depends"; then
  echo "check_debs: python3-trelm does not depend on $runtime_name and python3: $python_depends" >&2
  exit 1
fi
module=$(find "$root/usr/lib/python3/dist-packages/trelm" -name '_trelm.*.so' | head -n 1)
if [ -z "$module" ] || ! readelf -d "$module" | grep -qF "[$(basename "${so%.*}")]"; then
  echo "check_debs: python3-trelm holds no _trelm module linked with $(basename "${so%.*}")" >&2
  exit 1
fi
for file in __init__.py __init__.pyi py.typed; do
  if [ ! -f "$root/usr/lib/python3/dist-packages/trelm/$file" ]; then
    echo "check_debs: python3-trelm has no trelm/$file" >&2
    exit 1
  fi
done
LD_LIBRARY_PATH=$(dirname "$so") /usr/bin/python3 -s -B -c '
import sys
sys.path.insert(0, sys.argv[1])
import trelm
assert trelm.__file__.startswith(sys.argv[1]), trelm.__file__
signer = trelm.Signer.from_seed(bytes(range(32)))
a = trelm.Assertion("s", "p", "Number", 1, source_hash="0" * 64)
trelm.validate(a)
assert len(trelm.digest(a)) == 32
assert trelm.verify_signature(a, signer.agent_id, signer.sign(trelm.digest(a)))
' "$PWD/$root/usr/lib/python3/dist-packages"

clang=()
if command -v clang++-16 >/dev/null 2>&1; then clang=(-DCLANG_CXX=clang++-16); fi
cmake -DPREFIX="$PWD/$root/usr" -DCONSUMER_SOURCE_DIR="$PWD/tests/consumer" \
      -DWORK_DIR="$PWD/$work/consumer" "${clang[@]}" -P tests/consumer/run.cmake

# The example that libtrelm-dev ships builds as its CMakeLists.txt says.
examples=$root/usr/share/doc/libtrelm-dev/examples
if [ ! -f "$examples/CMakeLists.txt" ] || [ ! -f "$examples/main.cpp" ]; then
  echo "check_debs: libtrelm-dev ships no buildable example in ${examples#"$root"}" >&2
  exit 1
fi
if ! grep -q 'prints its private seed' "$examples/README.md" 2>/dev/null; then
  echo "check_debs: libtrelm-dev's example comes without its README.md (the seed it prints)" >&2
  exit 1
fi
cmake -S "$examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$PWD/$root/usr" >/dev/null
cmake --build "$work/example" >/dev/null

if [ ! -f "$root/usr/share/doc/trelm-doc/html/index.html" ]; then
  echo "check_debs: trelm-doc holds no /usr/share/doc/trelm-doc/html/index.html" >&2
  exit 1
fi
for deb in "${debs[@]}"; do
  case "$deb" in *-dbgsym_*) continue ;; esac
  name=$(dpkg-deb -f "$deb" Package)
  listing=$(dpkg-deb -c "$deb")
  if ! grep -q "/usr/share/doc/$name/changelog.gz\$" <<<"$listing"; then
    echo "check_debs: $name has no upstream changelog (usr/share/doc/$name/changelog.gz)" >&2
    exit 1
  fi
done
echo "check_debs: ok (${#debs[@]} packages)"
