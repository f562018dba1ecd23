# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts: installs the Debian packages that are missing.
# Usage: trelm_require_packages pkg...   (apt-get as root, sudo otherwise)

# What ./scripts/demo needs: a compiler, CMake, the library's and the local
# service's dependencies, and curl for the service's health check.
TRELM_DEMO_PACKAGES=(
  g++ make cmake pkg-config
  libsodium-dev libcurl4-openssl-dev zlib1g-dev libsimdjson-dev
  libsqlite3-dev libcpp-httplib-dev
  curl
)
# What ./scripts/test needs: the whole build (the trelm program, tests,
# benchmarks) and the programs the tests start or call.
TRELM_BUILD_PACKAGES=(
  "${TRELM_DEMO_PACKAGES[@]}"
  build-essential git libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev rapidjson-dev
  clang-format python3 openssl
  nginx tinyproxy
  doxygen dpkg-dev file
  openssh-client gdb
  pybind11-dev python3-dev python3-pytest python3-nacl python3-distributed python3-numpy
)
# What ./scripts/package needs beyond the build: the Debian package build and
# its checks (lintian, hardening-check from devscripts, the ABI check, the
# autopkgtest in a fresh Debian root made by debootstrap), and dh_python3 for
# python3-trelm.
TRELM_PACKAGING_PACKAGES=(
  debhelper fakeroot lintian devscripts abigail-tools autopkgtest debootstrap dh-python
)
# scripts/tidy (a stage of .ci/run).
TRELM_TIDY_PACKAGES=(clang-tidy-16)
# scripts/callgrind-assert.
TRELM_CALLGRIND_PACKAGES=(valgrind)

trelm_require_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "error: missing packages: ${missing[*]}" >&2
      echo "Install them as root (there is no sudo here), then run this again:" >&2
      echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
      return 1
    fi
  fi
  echo "Installing missing packages: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq || true
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The build parallelism: TRELM_JOBS if set, else the number of processors.
trelm_jobs() {
  if [ -n "${TRELM_JOBS:-}" ]; then
    if ! [[ $TRELM_JOBS =~ ^[1-9][0-9]*$ ]]; then
      echo "error: TRELM_JOBS must be a positive number, not '$TRELM_JOBS'" >&2
      return 1
    fi
    echo "$TRELM_JOBS"
  else
    nproc 2>/dev/null || echo 2
  fi
}
