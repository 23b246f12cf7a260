#!/usr/bin/env bash
# Quessa's benchmarks in one command: builds them when needed (RelWithDebInfo, in build-bench) and
# runs each inside a fresh network namespace with only loopback up, when this process may make one.
# Prints figures; asserts nothing.
#
#   bash bench/run.sh            the full set (about four minutes)
#   bash bench/run.sh --quick    shorter runs, for trying it out
#
# QUESSA_BENCH_BUILD=<dir> takes another build folder.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${QUESSA_BENCH_BUILD:-$root/build-bench}

if [[ ${1:-} != --inner ]]; then
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUESSA_BUILD_BENCH=ON
  fi
  # Only what the benchmarks run: the machine is shared.
  cmake --build "$build" -j2 --target quessa quessa-sim minimal_window minimal_controls bench_startup bench_load \
    bench_reply bench_nine bench_click bench_panels bench_log quessa-bridge bench_bridge bench_web quessa-cli \
    minimal_tcp bench_cli bench_auth bench_schedule
  if unshare -n true 2>/dev/null; then
    echo "Running inside a fresh network namespace (loopback only)."
    exec unshare -n bash "$0" --inner "$@"
  fi
  echo "No right to make a network namespace here: the benchmarks use this computer's loopback."
  exec bash "$0" --inner "$@"
fi
shift
ip link set lo up 2>/dev/null || true

quick=0
[[ ${1:-} == --quick ]] && quick=1
bin=$build/bin
auth_rounds=25 cli_runs=21 runs=7 cpu_seconds=60 clicks=200 stall_seconds=10 replies=2000 bridge_boards=250 bridge_commands=1000
log_lines=10000
if ((quick)); then
  auth_rounds=5 cli_runs=5 runs=3 cpu_seconds=10 clicks=50 stall_seconds=3 replies=500 bridge_boards=50 bridge_commands=100
  log_lines=2000
fi
export QT_QPA_PLATFORM=offscreen

section() { printf '\n== %s\n' "$*"; }

section "machine"
echo "$(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), shared with other work"
qt=$(qtpaths6 --qt-version 2>/dev/null || qmake6 -query QT_VERSION 2>/dev/null || echo "?")
echo "build type $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt"), Qt $qt"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

section "start-up to the first painted window (offscreen)"
"$bin/bench_startup" --runs "$runs"

if command -v Xvfb >/dev/null; then
  section "start-up to the first painted window (X server: Xvfb)"
  # Xvfb picks a free display itself and names it on the descriptor it is given.
  displayfile=$(mktemp)
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$displayfile" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 100); do [[ -s $displayfile ]] && break; sleep 0.05; done
  if [[ -s $displayfile ]]; then
    DISPLAY=:$(head -n1 "$displayfile") QT_QPA_PLATFORM=xcb "$bin/bench_startup" --runs "$runs"
  else
    echo "(Xvfb did not start)"
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$displayfile"
fi

if command -v valgrind >/dev/null; then
  # Instructions are the same from run to run, whatever else the machine does.
  section "instructions to the first painted window (callgrind, offscreen)"
  for args in "quessa" "quessa --wifi-io" "minimal_window" "minimal_window --text" "minimal_controls"; do
    cgdir=$(mktemp -d)
    # shellcheck disable=SC2086
    (cd "$cgdir" && QUESSA_REPORT_FIRST_PAINT=1 valgrind --tool=callgrind \
      --dump-before='*FirstPaintReport*report*' --callgrind-out-file=cg "$bin"/$args \
      >/dev/null 2>&1) || true
    total=$(sed -n 's/^totals: //p' "$cgdir"/cg.1 2>/dev/null)
    printf '%-24s %14s\n' "$args" "${total:-?}"
    rm -rf "$cgdir"
  done
fi

section "memory and CPU with nine panels (boards in a child quessa-sim)"
"$bin/bench_load" --seconds "$cpu_seconds" 2>/dev/null

section "cost of handling one reply"
"$bin/bench_reply" --replies "$replies" 2>/dev/null
if command -v valgrind >/dev/null; then
  cgdir=$(mktemp -d)
  n=200
  (cd "$cgdir" && valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=cg.%p \
    "$bin/bench_reply" --replies "$n" >/dev/null 2>&1) || true
  echo "instructions per reply (callgrind, $n replies per case)"
  for f in "$cgdir"/cg.*.*; do
    [[ -e $f ]] || continue
    name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
    total=$(sed -n 's/^totals: //p' "$f")
    [[ -n $name && -n $total ]] && printf '%-40s %14d\n' "$name" $((total / n))
  done
  rm -rf "$cgdir"
fi

section "nine panels: every relay changes, then the window paints"
"$bin/bench_nine" --rounds 300 2>/dev/null
if command -v valgrind >/dev/null; then
  cgdir=$(mktemp -d)
  (cd "$cgdir" && valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=cg \
    "$bin/bench_nine" --rounds 20 >/dev/null 2>&1) || true
  total=$(sed -n 's/^totals: //p' "$cgdir"/cg.1 2>/dev/null)
  [[ -n $total ]] && echo "instructions per round (callgrind, 20 rounds): $((total / 20))"
  rm -rf "$cgdir"
fi

section "relay click to image"
"$bin/bench_click" --clicks "$clicks" 2>/dev/null

section "longest event-loop stall with nine panels (bench_panels)"
"$bin/bench_panels" --seconds "$stall_seconds" 2>/dev/null

section "one operation-log line as the log grows"
"$bin/bench_log" --lines "$log_lines" 2>/dev/null

section "quessa-bridge: $bridge_boards boards in one quessa-sim, mosquitto on loopback"
"$bin/bench_bridge" --boards "$bridge_boards" --seconds "$cpu_seconds" --commands "$bridge_commands"

section "quessa-bridge's web panel: $bridge_boards boards, 20 WebSocket pages, clicks through the API"
"$bin/bench_web" --boards "$bridge_boards" --seconds "$cpu_seconds" --clients 20

section "quessa-cli status against one board (child quessa-sim) beside minimal_tcp"
"$bin/bench_cli" --runs "$cli_runs"
if command -v valgrind >/dev/null; then
  # Instructions of the whole process, loader included (perf's counters are not available on
  # every virtual machine; callgrind counts the same everywhere).
  port=2310
  "$bin/quessa-sim" --board "address=127.0.0.2,tcp-port=$port" >/dev/null 2>&1 &
  sim=$!
  sleep 0.5
  echo "instructions of the whole run (callgrind)"
  for args in "quessa-cli status 127.0.0.2:$port" "minimal_tcp 127.0.0.2 $port"; do
    cgdir=$(mktemp -d)
    # shellcheck disable=SC2086
    (cd "$cgdir" && valgrind --tool=callgrind --callgrind-out-file=cg "$bin"/$args \
      >/dev/null 2>&1) || true
    total=$(sed -n 's/^totals: //p' "$cgdir"/cg 2>/dev/null)
    printf '%-36s %14s\n' "$args" "${total:-?}"
    rm -rf "$cgdir"
  done
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
fi

section "web panel logins: one password check per case (bench_auth)"
"$bin/bench_auth" --rounds "$auth_rounds"

section "schedule engine: 1,000 rules over 250 relays (bench_schedule)"
"$bin/bench_schedule"
