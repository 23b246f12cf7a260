#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with CTest, then builds it a
# second time with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan) and runs it
# there too, and last builds the headless programs for arm64 and runs their checks under the
# emulator (the cross stage; armhf is built and tested by hand, as the README says, not here). Where this process may make a network namespace, each run happens
# inside a fresh one (`unshare -n`) with only loopback up, so nothing it sends can leave the
# machine. QUESSA_SKIP_ASAN=1 skips the sanitizer run and QUESSA_SKIP_CROSS=1 the cross stage
# locally; CI (CI=true) always runs both. Every build treats a compiler warning as an error.
#
# The later trees compile while the earlier suites run: most tests wait on sockets and timers,
# so a build at the lowest priority (nice 19) takes the processor time they leave idle, and
# a test that wants the processor still gets it at once.
set -euo pipefail
cd "$(dirname "$0")/.."

asan=1
if [ "${QUESSA_SKIP_ASAN:-0}" = 1 ] && [ "${CI:-}" != true ]; then
  asan=0
fi
cross=1
if [ "${QUESSA_SKIP_CROSS:-0}" = 1 ] && [ "${CI:-}" != true ]; then
  cross=0
fi
install=(--format)
[ "$cross" = 1 ] && install+=(--cross arm64)
# Everything in one run of apt: the build, the tests, the format check and the cross stage.
bash scripts/install-deps.sh "${install[@]}"
# Every C++ file follows .clang-format; a file that does not fails the run before anything is built.
bash scripts/check-format.sh
BUILD_DIR=${BUILD_DIR:-build}
ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
CROSS_BUILD_DIR=${CROSS_BUILD_DIR:-build-arm64}
LOG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/quessa-test.XXXXXX")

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

# background <name> <command...>: runs the command at the lowest priority, its output into
# $LOG_DIR/<name>.log and its exit status into $LOG_DIR/<name>.status.
background() {
  local name=$1
  shift
  (
    set +e
    nice -n 19 "$@" >"$LOG_DIR/$name.log" 2>&1
    echo $? >"$LOG_DIR/$name.status"
  ) &
}

# finished <name>: waits for a background command, shows its output's end and succeeds when it
# did.
finished() {
  local name=$1
  while [ ! -f "$LOG_DIR/$name.status" ]; do sleep 1; done
  local status
  status=$(cat "$LOG_DIR/$name.status")
  if [ "$status" -ne 0 ]; then
    echo "== $name failed (status $status); the end of its output:"
    tail -n 60 "$LOG_DIR/$name.log"
  else
    echo "== $name: done ($(grep -c . "$LOG_DIR/$name.log") lines of output in $LOG_DIR/$name.log)."
  fi
  return "$status"
}

# What both trees share. A unity build compiles each library's files as one (the Qt headers
# and templates they share are compiled once, not once per file); line tables are all the debug
# information a failing test's backtrace needs, and cost a quarter less to make than full -g.
common=(-DQUESSA_BUILD_TESTS=ON -DQUESSA_WERROR=ON -DQUESSA_UNITY_BUILD=ON
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

start=$SECONDS
# The benchmarks are built here too, so that they keep compiling; they are not run. The cross
# stage's end-to-end test is a program of this tree that drives the arm64 service.
BUILD_DIR=$BUILD_DIR bash scripts/build.sh "${common[@]}" -DQUESSA_BUILD_BENCH=ON
if [ "$cross" = 1 ]; then
  cmake --build "$BUILD_DIR" -j"$(nproc)" --target tst_cross_bridge
fi
echo "Normal build: $((SECONDS - start)) s."

# The sanitizer tree (only what the suite runs: no benchmarks), then the arm64 tree: the
# headless programs and the cross tests, at -O1 without debug information (the emulator runs
# them, nobody debugs them), and the arm64 package with its Depends checked (scripts/package.sh).
later_builds() {
  local status=0
  if [ "$asan" = 1 ]; then
    BUILD_DIR=$ASAN_BUILD_DIR bash scripts/build.sh "${common[@]}" -DQUESSA_SANITIZE=ON \
      -DQUESSA_BUILD_BENCH=OFF || status=$?
    echo $status >"$LOG_DIR/asan-build.status"
  fi
  if [ "$cross" = 1 ]; then
    status=0
    BUILD_DIR=$CROSS_BUILD_DIR bash scripts/package.sh --arch arm64 -DQUESSA_BUILD_TESTS=ON \
      -DQUESSA_WERROR=ON -DQUESSA_UNITY_BUILD=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g0 -DNDEBUG" \
      -DQUESSA_NATIVE_BUILD_DIR="$PWD/$BUILD_DIR" || status=$?
    echo $status >"$LOG_DIR/cross-build.status"
  fi
}
export asan cross LOG_DIR ASAN_BUILD_DIR CROSS_BUILD_DIR BUILD_DIR
# (bash cannot export an array: the background shell gets it, and the function, as text.)
background later-builds bash -c "$(declare -p common); $(declare -f later_builds); later_builds"

status=0
start=$SECONDS
# The cross tests run in the cross stage, against the arm64 tree.
run_suite "$BUILD_DIR" -LE cross "$@" || status=$?
echo "Normal suite: $((SECONDS - start)) s, status $status."

if [ "$asan" = 1 ]; then
  start=$SECONDS
  asan_status=0
  while [ ! -f "$LOG_DIR/asan-build.status" ] && [ ! -f "$LOG_DIR/later-builds.status" ]; do
    sleep 1
  done
  if [ "$(cat "$LOG_DIR/asan-build.status" 2>/dev/null || echo 1)" -ne 0 ]; then
    echo "== the AddressSanitizer + UBSan build failed; the end of its output:"
    tail -n 60 "$LOG_DIR/later-builds.log"
    asan_status=1
  else
    echo "AddressSanitizer + UBSan build: done (waited $((SECONDS - start)) s for it)."
    # Any sanitizer report ends the test that caused it, with a stack; leaks are checked too
    # (the suite is leak-free with Qt here). Freed memory is held back for use-after-free checks
    # only up to 64 MB (256 MB by default), so the memory bounds that the fault drills check
    # still hold.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64:strict_string_checks=1:detect_stack_use_after_return=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    # Tests labelled "once" run in the normal tree only: those whose cost lies outside our code
    # (a browser driving the web panel) and that the sanitizers would only slow down.
    run_suite "$ASAN_BUILD_DIR" -LE "once|cross" "$@" || asan_status=$?
    unset ASAN_OPTIONS UBSAN_OPTIONS
  fi
  echo "AddressSanitizer + UBSan suite: $((SECONDS - start)) s, status $asan_status."
  [ "$status" -eq 0 ] && status=$asan_status
fi

if [ "$cross" = 1 ]; then
  start=$SECONDS
  cross_status=0
  finished later-builds >/dev/null || true
  if [ "$(cat "$LOG_DIR/cross-build.status" 2>/dev/null || echo 1)" -ne 0 ]; then
    echo "== the arm64 build or package failed; the end of its output:"
    tail -n 60 "$LOG_DIR/later-builds.log"
    cross_status=1
  else
    # The package's control data and the dpkg check, as scripts/package.sh printed them.
    grep -E "^ (Package|Version|Architecture|Depends):|Depends met" "$LOG_DIR/later-builds.log" || true
    # The arm64 tests through qemu-aarch64-static, and one end-to-end run of the arm64 service
    # against this machine's simulator and broker.
    run_suite "$CROSS_BUILD_DIR" -L cross || cross_status=$?
  fi
  echo "Cross stage (arm64) tests: $((SECONDS - start)) s, status $cross_status."
  [ "$status" -eq 0 ] && status=$cross_status
else
  finished later-builds >/dev/null || true
fi
exit "$status"
