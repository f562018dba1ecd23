#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the source package's autopkgtest (debian/tests) against the built
# binary packages in a fresh Debian root: debootstrap (minbase) of the
# suite this machine runs, then autopkgtest with its chroot runner, which
# installs the packages and each test's Depends into the root with apt and
# runs the tests there. Needs root (chroot, mounts).
#   run_autopkgtest.sh [PACKAGE_DIR]   (default build/packages: the .dsc and
#                                       the .debs of ./scripts/package)
# TRELM_AUTOPKGTEST_MIRROR overrides the Debian mirror (default: the first
# one apt uses here).
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build/packages}
work=$PWD/build/autopkgtest
if [ "$(id -u)" -ne 0 ]; then
  echo "run_autopkgtest: needs root (debootstrap and chroot)" >&2
  exit 1
fi
shopt -s nullglob
dsc=("$dir"/*.dsc)
debs=()
for deb in "$dir"/*.deb; do
  case "$deb" in *-dbgsym_*) ;; *) debs+=("$deb") ;; esac
done
if [ ${#dsc[@]} -ne 1 ] || [ ${#debs[@]} -eq 0 ]; then
  echo "run_autopkgtest: expected one .dsc and the .debs in $dir" >&2
  exit 1
fi

suite=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
mirror=${TRELM_AUTOPKGTEST_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
           grep -v security | head -n 1)
fi
mirror=${mirror:-http://deb.debian.org/debian}

root=$work/root
cleanup() {
  for m in "$root/proc" "$root/dev/pts"; do
    mountpoint -q "$m" && umount -l "$m"
  done
  return 0
}
trap cleanup EXIT
cleanup
rm -rf --one-file-system "$work"   # never into a mount left behind
mkdir -p "$work"
echo "run_autopkgtest: debootstrap --variant=minbase $suite from $mirror"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 20 "$work/debootstrap.log" >&2
  exit 1
}
echo "run_autopkgtest: a fresh root of $(chroot "$root" dpkg-query -W | wc -l) packages"
mount -t proc proc "$root/proc"
mkdir -p "$root/dev/pts"
mount -t devpts devpts "$root/dev/pts"
# The chroot shares this machine's network (the tests listen on 127.0.0.1).
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

set +e
autopkgtest --output-dir "$work/out" --summary-file "$work/summary" \
  "${dsc[0]}" "${debs[@]}" -- chroot "$root"
status=$?
set -e
echo "run_autopkgtest: summary:"
cat "$work/summary"
# The root is made anew each time; only the logs (out/) are kept.
cleanup
rm -rf --one-file-system "$root"
# 0: all passed; 2: at least one test skipped (none is expected to be).
if [ "$status" -ne 0 ]; then
  echo "run_autopkgtest: autopkgtest failed (status $status); logs in $work/out" >&2
  exit 1
fi
