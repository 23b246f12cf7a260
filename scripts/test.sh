#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with CTest, then builds it a
# second time with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan) and runs it
# there too. Where this process may make a network namespace, each run happens inside a fresh
# one (`unshare -n`) with only loopback up, so nothing it sends can leave the machine.
# QUESSA_SKIP_ASAN=1 skips the sanitizer run locally; CI (CI=true) always runs it. Both builds
# treat a compiler warning as an error.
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
