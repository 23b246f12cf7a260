#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with CTest, then builds it a
# second time with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan) and runs it
# there too. Where this process may make a network namespace, each run happens inside a fresh
# one (`unshare -n`) with only loopback up, so nothing it sends can leave the machine.
# QUESSA_SKIP_ASAN=1 skips the sanitizer run locally; CI (CI=true) always runs it. Both builds
# treat a compiler warning as an error. Between the two, the cross stage builds the headless
# programs for arm64 and runs their checks under the emulator (QUESSA_SKIP_CROSS=1 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Every C++ file follows .clang-format; a file that does not fails the run before anything is built.
bash scripts/check-format.sh
BUILD_DIR=${BUILD_DIR:-build}
ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}

run_ctest() {
  cd "$1" && shift && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2 "$@"
}

# run_suite <build dir> [ctest arguments...]
run_suite() {
  if unshare -n true 2>/dev/null; then
    echo "Running the tests in $1 inside a fresh network namespace (loopback only)."
    export -f run_ctest
    unshare -n bash -c 'ip link set lo up && run_ctest "$@"' _ "$@"
  else
    echo "No right to make a network namespace here: running the tests in $1 on this host's loopback."
    (run_ctest "$@")
  fi
}

# What both trees share. A unity build compiles each library's files as one (the Qt headers
# and templates they share are compiled once, not once per file); line tables are all the debug
# information a failing test's backtrace needs, and cost a quarter less to make than full -g.
common=(-DQUESSA_BUILD_TESTS=ON -DQUESSA_WERROR=ON -DQUESSA_UNITY_BUILD=ON
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

start=$SECONDS
# The benchmarks are built here too, so that they keep compiling; they are not run.
BUILD_DIR=$BUILD_DIR bash scripts/build.sh "${common[@]}" -DQUESSA_BUILD_BENCH=ON
status=0
run_suite "$BUILD_DIR" "$@" || status=$?
echo "Normal build and suite: $((SECONDS - start)) s, status $status."

# === Cross stage: the headless programs for arm64 (a Raspberry Pi), under the emulator ===========
# Installs the cross compiler, qemu-user-static and the :arm64 development packages; builds the
# headless programs and the core's protocol and auth tests for arm64 in their own tree and
# makes the arm64 package, checking its Depends (scripts/package.sh); then runs, inside the
# test namespace, the tests labelled "cross": the arm64 tests through qemu-aarch64-static and
# one end-to-end run of the arm64 quessa-bridge against this machine's simulator and broker
# (tst_cross_bridge, built in the normal tree). Only what these checks need is built, at -O1
# without debug information: the emulator runs it, nobody debugs it.
CROSS_BUILD_DIR=${CROSS_BUILD_DIR:-build-arm64}
if [ "${QUESSA_SKIP_CROSS:-0}" = 1 ]; then
  echo "QUESSA_SKIP_CROSS=1: skipping the arm64 cross stage."
else
  start=$SECONDS
  bash scripts/install-deps.sh --cross arm64
  install_s=$((SECONDS - start))
  cross_status=0
  cmake --build "$BUILD_DIR" -j"$(nproc)" --target tst_cross_bridge || cross_status=$?
  if [ "$cross_status" -eq 0 ]; then
    BUILD_DIR=$CROSS_BUILD_DIR bash scripts/package.sh --arch arm64 -DQUESSA_BUILD_TESTS=ON \
      -DQUESSA_WERROR=ON -DQUESSA_UNITY_BUILD=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g0 -DNDEBUG" \
      -DQUESSA_NATIVE_BUILD_DIR="$PWD/$BUILD_DIR" || cross_status=$?
  fi
  build_s=$((SECONDS - start - install_s))
  if [ "$cross_status" -eq 0 ]; then
    run_suite "$CROSS_BUILD_DIR" -L cross || cross_status=$?
  fi
  echo "Cross stage (arm64): install ${install_s} s, build and package ${build_s} s," \
    "tests $((SECONDS - start - install_s - build_s)) s, status $cross_status."
  if [ "$status" -eq 0 ]; then status=$cross_status; fi
fi
# === End of the cross stage ========================================================================

if [ "${QUESSA_SKIP_ASAN:-0}" = 1 ] && [ "${CI:-}" != true ]; then
  echo "QUESSA_SKIP_ASAN=1: skipping the AddressSanitizer + UBSan run."
  exit "$status"
fi

start=$SECONDS
# Only what the suite runs: no benchmarks.
BUILD_DIR=$ASAN_BUILD_DIR bash scripts/build.sh "${common[@]}" -DQUESSA_SANITIZE=ON -DQUESSA_BUILD_BENCH=OFF
# Any sanitizer report ends the test that caused it, with a stack; leaks are checked too (the
# suite is leak-free with Qt here). Freed memory is held back for use-after-free checks only up
# to 64 MB (256 MB by default), so the memory bounds that the fault drills check still hold.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
asan_status=0
# Tests labelled "once" run in the normal tree only: those whose cost lies outside our code (a
# browser driving the web panel) and that the sanitizers would only slow down.
run_suite "$ASAN_BUILD_DIR" -LE once "$@" || asan_status=$?
echo "AddressSanitizer + UBSan build and suite: $((SECONDS - start)) s, status $asan_status."

[ "$status" -ne 0 ] && exit "$status"
exit "$asan_status"
