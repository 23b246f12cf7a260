#!/usr/bin/env bash
# End to end on the real ports: makes a LAN of network namespaces (a PC host, two relay boards and
# a Wi-Fi IO module on 10.10.100.0/24), starts quessa-sim on each device host, runs the window
# test on the PC host, prints what the simulators saw cross the veth links, checks it, and removes
# everything it made, also when something fails.
#
#   run_e2e.sh TEST-PROGRAM QUESSA-SIM [QUESSA-CLI]
#
# With QUESSA-CLI it then drives the command-line tool on the PC host as well: a search by
# broadcast on 1901, a relay switched on port 23 and an output on 8899.
# Exit 77 (skipped) where this process may not make network namespaces.
set -uo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ] || [ ! -x "$1" ] || [ ! -x "$2" ] || { [ $# -eq 3 ] && [ ! -x "$3" ]; }; then
  echo "usage: $0 TEST-PROGRAM QUESSA-SIM [QUESSA-CLI] (executables)" >&2
  exit 2
fi
test_program=$1
sim=$2
cli=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lab.sh
source "$here/lab.sh"

if ! command -v ip >/dev/null 2>&1 || ! lab_can_run; then
  echo "SKIPPED: no right to make network namespaces here (needs root and 'ip netns'); the end-to-end test did not run."
  exit 77
fi

# Hosts and devices. Relay 3 is off on both boards at start: the test switches it.
PC=$LAB_NET.100
B1=$LAB_NET.11 B1_NAME=Workshop B1_RELAYS=12 B1_VERSION=258 B1_ON=1:5
B2=$LAB_NET.12 B2_NAME=Pumps B2_RELAYS=8 B2_VERSION=260 B2_ON=2
IO=$LAB_NET.254 IO_NAME=IO-Lab IO_MAC=02E2E0000254

# The trailing "x" keeps this run's names apart from those of a run whose number begins alike.
P="qe$$x"
logs=$(mktemp -d "${TMPDIR:-/tmp}/quessa-e2e.XXXXXX")
sim_pids=()
test_pid=

cleanup() {
  if [ -n "$test_pid" ]; then kill "$test_pid" 2>/dev/null; fi
  lab_stop "${sim_pids[@]}"
  lab_down "$P"
  rm -rf "$logs"
}
lab_on_exit cleanup

# wait_for_line FILE TEXT SECONDS: whether FILE gets a line containing TEXT within SECONDS.
wait_for_line() {
  local file=$1 text=$2 tenths=$(($3 * 10)) i
  for ((i = 0; i < tenths; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  grep -qF -- "$text" "$file" 2>/dev/null
}

# start_sim HOST SIMULATOR-OPTIONS...: quessa-sim on a device host, on the real ports, once it
# listens.
start_sim() {
  local host=$1
  shift
  local pid i
  ip netns exec "$P$host" "$sim" "$@" >"$logs/$host.log" 2>&1 &
  pid=$!
  sim_pids+=("$pid")
  # Its start line names the search port it listens on; it prints it once every socket is bound.
  for ((i = 0; i < 100; i++)); do
    grep -qF "  search " "$logs/$host.log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF "  search " "$logs/$host.log" && return 0
  echo "quessa-sim on $host did not start:"
  sed "s/^/  [$host] /" "$logs/$host.log"
  exit 1
}

start=$SECONDS
lab_up "$P" || exit 1
lab_host "$P" pc "$PC" || exit 1
lab_host "$P" b1 "$B1" || exit 1
lab_host "$P" b2 "$B2" || exit 1
lab_host "$P" io "$IO" || exit 1
echo "LAN $LAB_NET.0/24 in namespaces ${P}*: pc $PC, b1 $B1, b2 $B2, io $IO"

start_sim b1 --board "name=$B1_NAME,relays=$B1_RELAYS,version=$B1_VERSION,on=$B1_ON,address=0.0.0.0"
start_sim b2 --board "name=$B2_NAME,relays=$B2_RELAYS,version=$B2_VERSION,on=$B2_ON,address=0.0.0.0"
start_sim io --module "name=$IO_NAME,mac=$IO_MAC,address=0.0.0.0,input2"

echo "Running $(basename "$test_program") on the PC host ${P}pc"
# The bound keeps a hung window from outliving the trap (CTest's own time-out kills outright).
timeout 150 ip netns exec "${P}pc" env \
  QT_QPA_PLATFORM=offscreen \
  QUESSA_E2E_NETNS="${P}pc" \
  QUESSA_E2E_PC="$PC" \
  QUESSA_E2E_BOARDS="$B1,$B1_NAME,$B1_RELAYS,$B1_VERSION,$B1_ON $B2,$B2_NAME,$B2_RELAYS,$B2_VERSION,$B2_ON" \
  QUESSA_E2E_MODULE="$IO" \
  QUESSA_E2E_MODULE_NAME="$IO_NAME" \
  QUESSA_E2E_MODULE_MAC="$IO_MAC" \
  "$test_program" &
# Waiting in the background lets an interrupt reach the trap at once.
test_pid=$!
wait "$test_pid"
test_status=$?
test_pid=
[ $test_status -eq 0 ] || fail "$(basename "$test_program") exited with status $test_status"

# What the devices saw, checked from their own side of the links. The windows closed their links
# when they closed; the simulators print that a moment later.
for host in b1 b2 io; do
  wait_for_line "$logs/$host.log" "tcp closed" 5 || fail "$host: no link from the PC was closed"
done
for host in b1 b2; do
  log=$logs/$host.log
  grep -qF "udp <- $PC:1901  FF 01 01 02" "$log" || fail "$host: no search FF 01 01 02 from $PC:1901"
  grep -qF "udp -> $PC:1901  FF 24 01 00" "$log" || fail "$host: no search reply to $PC:1901"
  [ "$(grep -cF "udp <- $PC:1901" "$log")" -eq 1 ] || fail "$host: not exactly one search datagram"
  grep -qF "tcp connect from $PC:" "$log" || fail "$host: no TCP connection from $PC"
  # The first poll asks for the relay count, every later one for the status.
  first=$(grep -oE "tcp <- (7E|0A)$" "$log" | head -n 1)
  [ "$first" = "tcp <- 7E" ] || fail "$host: the first poll frame was not 7E (${first:-none})"
  grep -qE "tcp <- 0A$" "$log" || fail "$host: no status query 0A"
done
# grep reads the files itself: in a pipe, grep -q ends at the first match and the writer's
# SIGPIPE then fails the pipeline (pipefail) now and then.
grep -qE "tcp <- 03 03$" "$logs/b1.log" "$logs/b2.log" || fail "no board got the relay switch 03 03"
log=$logs/io.log
grep -qF "udp <- $PC:48899  \"HF-A11ASSISTHREAD\"" "$log" || fail "io: no search from $PC:48899"
grep -qF "tcp connect from $PC:" "$log" || fail "io: no TCP connection from $PC"
for command in "GPIO READ" "GPIO 6 OUT 1" "GPIO 3 OUT 1" "GPIO 5 OUT 1" "GPIO 8 OUT 1" "GPIO 9 OUT 1"; do
  grep -qF "tcp <- \"$command\"" "$log" || fail "io: no \"$command\""
done

# The MQTT bridge on the PC host: a broker on the PC's own loopback, the search by broadcast on
# the real ports, one link to each device, a relay and an output switched through MQTT, then
# SIGTERM. quessa-bridge lies beside quessa-sim.
bridge_bin=$(dirname "$sim")/quessa-bridge
# retained TOPIC: the payload the broker keeps for TOPIC (empty when none).
retained() {
  ip netns exec "${P}pc" mosquitto_sub -h 127.0.0.1 -p 1883 -t "$1" -C 1 -W 1 2>/dev/null
}
# wait_retained TOPIC PAYLOAD SECONDS
wait_retained() {
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    [ "$(retained "$1")" = "$2" ] && return 0
    sleep 0.2
  done
  return 1
}
if [ ! -x "$bridge_bin" ] || ! command -v mosquitto >/dev/null; then
  fail "no quessa-bridge beside quessa-sim, or no mosquitto: the bridge was not tested"
else
  echo "Running quessa-bridge and mosquitto on the PC host ${P}pc"
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n' >"$logs/mosquitto.conf"
  printf '[mqtt]\nhost = 127.0.0.1\nclient_id = e2e-bridge\n[web]\nlisten =\n[bridge]\nsearch_interval = 60\npoll_interval = 500\n' \
    >"$logs/bridge.conf"
  ip netns exec "${P}pc" mosquitto -c "$logs/mosquitto.conf" >"$logs/mosquitto.log" 2>&1 &
  sim_pids+=($!)
  sleep 0.5
  ip netns exec "${P}pc" "$bridge_bin" --config "$logs/bridge.conf" 2>"$logs/bridge.log" &
  bridge_pid=$!
  id1=${B1//./_} id2=${B2//./_} idio=${IO//./_}
  for id in "$id1" "$id2" "$idio"; do
    wait_retained "quessa/$id/status" online 20 || fail "bridge: $id is not online"
  done
  [ "$(retained "quessa/$id1/relay/1")" = ON ] || fail "bridge: relay 1 of $B1 is not ON"
  # A found board is known by its MAC, which the simulator makes from its address.
  mac2=$(IFS=. read -r _ b c d <<<"$B2"; printf '020000%02x%02x%02x' "$b" "$c" "$d")
  retained "homeassistant/switch/${id2}_relay_8/config" | grep -F '"unique_id":"quessa_'"$mac2"'_relay_8"' >/dev/null ||
    fail "bridge: no discovery config for relay 8 of $B2"
  # Relay 6 of b1 is off; output 5 (pin 9) is switched to the other state. Relay 4 and output 4
  # are left to the command-line tool below.
  before=$(grep -cF "tcp <- 03 06" "$logs/b1.log")
  ip netns exec "${P}pc" mosquitto_pub -h 127.0.0.1 -p 1883 -t "quessa/$id1/relay/6/set" -m ON
  wait_retained "quessa/$id1/relay/6" ON 10 || fail "bridge: relay 6 of $B1 did not become ON"
  [ "$(grep -cF "tcp <- 03 06" "$logs/b1.log")" -eq $((before + 1)) ] ||
    fail "bridge: not exactly one 03 06 for relay 6 of $B1"
  old=$(retained "quessa/$idio/output/5")
  new=$([ "$old" = ON ] && echo OFF || echo ON)
  ip netns exec "${P}pc" mosquitto_pub -h 127.0.0.1 -p 1883 -t "quessa/$idio/output/5/set" -m "$new"
  wait_retained "quessa/$idio/output/5" "$new" 10 || fail "bridge: output 5 of $IO did not become $new"
  grep -qF "tcp <- \"GPIO 9 OUT $([ "$new" = ON ] && echo 1 || echo 0)\"" "$logs/io.log" ||
    fail "bridge: io got no GPIO 9 OUT for output 5"
  kill -TERM "$bridge_pid"
  wait "$bridge_pid"
  bridge_status=$?
  [ $bridge_status -eq 0 ] || fail "bridge: exit status $bridge_status after SIGTERM"
  [ "$(retained quessa/bridge/status)" = offline ] || fail "bridge: bridge/status is not offline after SIGTERM"
  [ "$(retained "quessa/$id1/status")" = offline ] || fail "bridge: $id1 is not offline after SIGTERM"
  grep -qF "udp <- $PC:1901  FF 01 01 02" "$logs/b1.log" || fail "bridge: no search from $PC:1901"
  sed "s/^/  [bridge] /" "$logs/bridge.log"
fi

# The same search from a PC without a default route, as on a board LAN with no gateway.
ip -n "${P}pc" route del default
echo "Running the search again on ${P}pc without a default route"
timeout 60 ip netns exec "${P}pc" env \
  QT_QPA_PLATFORM=offscreen \
  QUESSA_E2E_NETNS="${P}pc" \
  QUESSA_E2E_PC="$PC" \
  QUESSA_E2E_BOARDS="$B1,$B1_NAME,$B1_RELAYS,$B1_VERSION,$B1_ON $B2,$B2_NAME,$B2_RELAYS,$B2_VERSION,$B2_ON" \
  QUESSA_E2E_MODULE="$IO" \
  QUESSA_E2E_MODULE_NAME="$IO_NAME" \
  QUESSA_E2E_MODULE_MAC="$IO_MAC" \
  QUESSA_E2E_NO_ROUTE=1 \
  "$test_program" searchWithoutDefaultRoute &
test_pid=$!
wait "$test_pid"
test_status=$?
test_pid=
[ $test_status -eq 0 ] || fail "the search without a default route failed (status $test_status)"
for host in b1 b2; do
  # The window's two searches and the bridge's one.
  [ "$(grep -cF "udp <- $PC:1901  FF 01 01 02" "$logs/$host.log")" -eq 3 ] ||
    fail "$host: the search without a default route did not arrive"
done

# run_cli EXPECTED-STATUS ARGS...: quessa-cli on the PC host; its output in $cli_out.
cli_out=
run_cli() {
  local expected=$1 status
  shift
  echo "quessa-cli $*"
  cli_out=$(timeout 30 ip netns exec "${P}pc" "$cli" "$@" 2>"$logs/cli.err")
  status=$?
  echo "$cli_out" | sed 's/^/  /'
  sed 's/^/  (stderr) /' "$logs/cli.err"
  [ "$status" -eq "$expected" ] || fail "quessa-cli $*: exit status $status, not $expected"
}
# count HOST TEXT: lines of the device's log that hold TEXT.
count() { grep -cF -- "$2" "$logs/$1.log"; }

if [ -n "$cli" ]; then
  echo "Driving quessa-cli on ${P}pc"
  searches=$(count b1 "udp <- $PC:1901  FF 01 01 02")
  run_cli 0 search --json --timeout 1500
  [ "$(count b1 "udp <- $PC:1901  FF 01 01 02")" -eq $((searches + 1)) ] ||
    fail "quessa-cli search: no broadcast from $PC:1901 reached b1"
  for board in "$B1\",\"name\":\"$B1_NAME\",\"version\":$B1_VERSION" \
               "$B2\",\"name\":\"$B2_NAME\",\"version\":$B2_VERSION"; do
    [[ $cli_out == *"{\"address\":\"$board}"* ]] || fail "quessa-cli search: no $board"
  done
  run_cli 0 status --json "$B1" "$B2"
  [[ $cli_out == *"\"relay_count\":$B1_RELAYS,"* && $cli_out == *"\"relay_count\":$B2_RELAYS,"* ]] ||
    fail "quessa-cli status: relay counts not $B1_RELAYS and $B2_RELAYS"
  # Relay 4 of b1 is off: one 03 04 switches it; asked again, nothing is sent.
  switches=$(count b1 "tcp <- 03 04")
  run_cli 0 relay "$B1" 4 on --json
  shown='"relays":\[true,false,(true|false),true,true,'
  [[ $cli_out =~ $shown ]] || fail "quessa-cli relay: relay 4 not shown on"
  run_cli 0 relay "$B1:23" 4 on
  [ "$(count b1 "tcp <- 03 04")" -eq $((switches + 1)) ] || fail "quessa-cli relay: not exactly one 03 04 on port 23"
  # Output 4 is pin 8, on the module's port 8899.
  sets=$(count io "tcp <- \"GPIO 8 OUT 1\"")
  run_cli 0 io out "$IO" 4 on --json
  shown='"outputs":\[(true|false),(true|false),(true|false),true,'
  [[ $cli_out =~ $shown ]] || fail "quessa-cli io out: output 4 not shown on"
  [ "$(count io "tcp <- \"GPIO 8 OUT 1\"")" -eq $((sets + 1)) ] || fail "quessa-cli io out: no GPIO 8 OUT 1 on 8899"
  run_cli 1 relay "$LAB_NET.99" 1 on --timeout 1000
fi

lab_stop "${sim_pids[@]}"
sim_pids=()

echo
echo "What crossed the veth links, as the simulators saw it:"
for host in b1 b2 io; do
  sed "s/^/  [$host] /" "$logs/$host.log"
done
echo
for host in pc b1 b2 io; do
  echo "  $(lab_link_counters "$P" "$host")"
done
echo
if [ $failures -eq 0 ]; then
  echo "End-to-end test passed in $((SECONDS - start)) s."
  exit 0
fi
echo "End-to-end test FAILED ($failures problem(s)) after $((SECONDS - start)) s."
exit 1
