#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with CTest. Where this
# process may make a network namespace, the suite runs inside a fresh one (`unshare -n`) with
# only loopback up, so nothing it sends can leave the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DQUESSA_BUILD_TESTS=ON
BUILD_DIR=${BUILD_DIR:-build}

run_ctest() {
  cd "$BUILD_DIR" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2 "$@"
}

if unshare -n true 2>/dev/null; then
  echo "Running the tests inside a fresh network namespace (loopback only)."
  export -f run_ctest
  export BUILD_DIR
  unshare -n bash -c 'ip link set lo up && run_ctest "$@"' _ "$@"
else
  echo "No right to make a network namespace here: running the tests on this host's loopback."
  run_ctest "$@"
fi
