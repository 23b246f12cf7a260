#!/usr/bin/env bash
# Searches beyond one adapter, in network namespaces: a PC with two adapters on two subnets (a
# relay board and a Wi-Fi IO module on each), then a PC whose devices sit behind a router. Runs
# each test function of the test program on the PC host, captures what the PC sends on each of
# its adapters (tcpdump) and checks it: one search datagram per adapter, replies from all, each
# device listed once; across the router the plain search finds nothing and names what it tried,
# while a search of the devices' /24 finds them. Removes everything it made, also on failure.
#
#   run_adapters.sh TEST-PROGRAM QUESSA-SIM QUESSA-CLI
#
# Exit 77 (skipped) where this process may not make network namespaces.
set -uo pipefail

if [ $# -ne 3 ] || [ ! -x "$1" ] || [ ! -x "$2" ] || [ ! -x "$3" ]; then
  echo "usage: $0 TEST-PROGRAM QUESSA-SIM QUESSA-CLI (all executables)" >&2
  exit 2
fi
test_program=$1
sim=$2
cli=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lab.sh
source "$here/lab.sh"

if ! command -v ip >/dev/null 2>&1 || ! lab_can_run; then
  echo "SKIPPED: no right to make network namespaces here (needs root and 'ip netns'); the adapter tests did not run."
  exit 77
fi
have_tcpdump=1
if ! command -v tcpdump >/dev/null 2>&1; then
  have_tcpdump=0
  echo "NOTE: tcpdump is not installed; the per-adapter counts are checked from the devices' side only."
fi

P="qa$$x"
logs=$(mktemp -d "${TMPDIR:-/tmp}/quessa-adapters.XXXXXX")
pids=()

cleanup() {
  lab_stop "${pids[@]}"
  lab_down "$P"
  rm -rf "$logs"
}
lab_on_exit cleanup

# ns NAME: a namespace with loopback up.
ns() {
  LAB_MADE+=("$P$1")
  ip netns add "$P$1" && ip -n "$P$1" link set lo up
}

# wire A IF-A ADDR-A B IF-B ADDR-B: a veth pair between hosts A and B, each end with its /24.
wire() {
  local a=$1 ifa=$2 addra=$3 b=$4 ifb=$5 addrb=$6
  ip link add "${P}t$$" type veth peer name "${P}u$$" || return 1
  ip link set "${P}t$$" netns "$P$a" && ip link set "${P}u$$" netns "$P$b" || return 1
  ip -n "$P$a" link set "${P}t$$" name "$ifa" && ip -n "$P$b" link set "${P}u$$" name "$ifb"
  ip -n "$P$a" addr add "$addra/24" dev "$ifa" && ip -n "$P$a" link set "$ifa" up
  ip -n "$P$b" addr add "$addrb/24" dev "$ifb" && ip -n "$P$b" link set "$ifb" up
}

# to_bridge HOST IF ADDR: HOST's interface IF at ADDR/24 on the bridge br0 of host "lan".
to_bridge() {
  local host=$1 ifname=$2 addr=$3
  ip link add "${P}t$$" type veth peer name "${P}u$$" || return 1
  ip link set "${P}t$$" netns "$P$host" && ip link set "${P}u$$" netns "${P}lan" || return 1
  ip -n "$P$host" link set "${P}t$$" name "$ifname"
  ip -n "${P}lan" link set "${P}u$$" name "$host$ifname" master br0
  ip -n "${P}lan" link set "$host$ifname" up
  ip -n "$P$host" addr add "$addr/24" dev "$ifname" && ip -n "$P$host" link set "$ifname" up
}

# start_sim HOST OPTIONS...: quessa-sim on a device host, once it listens.
start_sim() {
  local host=$1 i n
  shift
  ip netns exec "$P$host" "$sim" "$@" >"$logs/$host.log" 2>&1 &
  pids+=($!)
  # Its start lines name the search port of each device, once every socket is bound.
  for ((i = 0; i < 100; i++)); do
    n=$(grep -cF "  search " "$logs/$host.log" 2>/dev/null)
    [ "${n:-0}" -ge 2 ] && return 0
    sleep 0.1
  done
  echo "quessa-sim on $host did not start:"
  sed "s/^/  [$host] /" "$logs/$host.log"
  exit 1
}

# capture IF...: tcpdump of the PC's outgoing UDP on each adapter, into $logs/cap-IF.txt.
capture_pids=()
capture() {
  local ifname i
  capture_pids=()
  [ $have_tcpdump = 1 ] || return 0
  for ifname in "$@"; do
    ip netns exec "${P}pc" tcpdump -i "$ifname" -n -l -Q out udp \
      >"$logs/cap-$ifname.txt" 2>"$logs/cap-$ifname.err" &
    capture_pids+=($!)
    for ((i = 0; i < 50; i++)); do
      grep -q "listening on" "$logs/cap-$ifname.err" 2>/dev/null && break
      sleep 0.1
    done
  done
}
end_capture() {
  local pid
  sleep 0.3
  for pid in "${capture_pids[@]}"; do kill -INT "$pid" 2>/dev/null; done
  for pid in "${capture_pids[@]}"; do wait "$pid" 2>/dev/null; done
}

# count IF PATTERN: captured datagrams on IF whose line contains PATTERN.
count() {
  grep -cF -- "$2" "$logs/cap-$1.txt" 2>/dev/null || true
}

# run_case FUNCTION ENV...: one test function on the PC host.
run_case() {
  local fn=$1
  shift
  echo "--- $fn"
  timeout 120 ip netns exec "${P}pc" env QT_QPA_PLATFORM=offscreen QUESSA_E2E_NETNS="${P}pc" "$@" \
    "$test_program" "$fn" >"$logs/$fn.out" 2>&1
  local status=$?
  grep -E "^(PASS|FAIL|SKIP|QINFO|QWARN|   Loc|   Actual|   Expected)" "$logs/$fn.out" | grep -v "initTestCase\|cleanupTestCase" | sed 's/^/  /'
  [ $status -eq 0 ] || fail "$fn exited with status $status"
  grep -q "^SKIP" "$logs/$fn.out" && fail "$fn skipped"
}

# expect_capture IF PATTERN N WHAT
expect_capture() {
  [ $have_tcpdump = 1 ] || return 0
  local n
  n=$(count "$1" "$2")
  if [ "$n" -ne "$3" ]; then
    fail "$1: $n datagrams '$2', expected $3 ($4)"
    sed "s/^/    [$1] /" "$logs/cap-$1.txt"
  else
    echo "  capture $1: $n × '$2'"
  fi
}

start=$SECONDS

# ---- A PC with two adapters on two subnets, a board and a module on each.
ns pc && ns d1 && ns d2 || exit 1
wire pc eth1 10.20.1.100 d1 eth0 10.20.1.11 || exit 1
wire pc eth2 10.20.2.100 d2 eth0 10.20.2.12 || exit 1
# The PC's default route leaves by eth1, as on a PC whose first adapter has the gateway.
ip -n "${P}pc" route add default via 10.20.1.1 dev eth1
echo "Two adapters: pc eth1 10.20.1.100/24 <-> d1 10.20.1.11, pc eth2 10.20.2.100/24 <-> d2 10.20.2.12"
start_sim d1 --board name=Left,version=258,address=0.0.0.0 \
  --module name=IO-Left,mac=02E2E0000111,address=0.0.0.0
start_sim d2 --board name=Right,version=258,address=0.0.0.0 \
  --module name=IO-Right,mac=02E2E0000212,address=0.0.0.0
devices="10.20.1.11;Left;10.20.1.11,02E2E0000111,IO-Left 10.20.2.12;Right;10.20.2.12,02E2E0000212,IO-Right"

for fn in boardSearchOnEveryAdapter moduleSearchOnEveryAdapter headlessSearchesOnEveryAdapter; do
  capture eth1 eth2
  run_case "$fn" QUESSA_E2E_TOPOLOGY=two QUESSA_E2E_DEVICES="$devices"
  end_capture
  case $fn in
    boardSearchOnEveryAdapter | headlessSearchesOnEveryAdapter)
      expect_capture eth1 "10.20.1.100.1901 > 255.255.255.255.1901: UDP, length 4" 1 "$fn"
      expect_capture eth2 "10.20.2.100.1901 > 255.255.255.255.1901: UDP, length 4" 1 "$fn"
      expect_capture eth1 ".1901: UDP" 1 "$fn: nothing else to port 1901"
      expect_capture eth2 ".1901: UDP" 1 "$fn: nothing else to port 1901"
      ;;&
    moduleSearchOnEveryAdapter | headlessSearchesOnEveryAdapter)
      expect_capture eth1 "10.20.1.100.48899 > 10.20.1.255.48899: UDP, length 17" 1 "$fn"
      expect_capture eth2 "10.20.2.100.48899 > 10.20.2.255.48899: UDP, length 17" 1 "$fn"
      expect_capture eth1 ".48899: UDP" 1 "$fn: nothing else to port 48899"
      expect_capture eth2 ".48899: UDP" 1 "$fn: nothing else to port 48899"
      ;;
  esac
done
# From the devices' side: each board heard two searches (window and headless), each from the
# PC's address on its own link; each module likewise.
for host in d1 d2; do
  pc=10.20.${host#d}.100
  [ "$(grep -cF "udp <- $pc:1901  FF 01 01 02" "$logs/$host.log")" -eq 2 ] ||
    fail "$host: not exactly two board searches from $pc:1901"
  [ "$(grep -cF "udp <- $pc:48899  \"HF-A11ASSISTHREAD\"" "$logs/$host.log")" -eq 2 ] ||
    fail "$host: not exactly two module searches from $pc:48899"
  [ "$(grep -cF "udp <- " "$logs/$host.log")" -eq 4 ] || fail "$host: other datagrams arrived"
done

# ---- A PC with two adapters on one LAN (as Ethernet and Wi-Fi on the same router): a device
# hears the search on both and answers both, and is still listed once.
ip -n "${P}pc" link set eth1 down
ip -n "${P}pc" link set eth2 down
ns lan && ns d3 || exit 1
ip -n "${P}lan" link add br0 type bridge && ip -n "${P}lan" link set br0 up
to_bridge pc eth3 10.40.1.100 && to_bridge pc eth4 10.40.1.101 && to_bridge d3 eth0 10.40.1.13 || exit 1
echo "One LAN, two adapters: pc eth3 10.40.1.100/24 and eth4 10.40.1.101/24, d3 10.40.1.13"
start_sim d3 --board name=Both,version=258,address=0.0.0.0 \
  --module name=IO-Both,mac=02E2E0000413,address=0.0.0.0
capture eth3 eth4
run_case deviceHeardOnTwoAdaptersListedOnce QUESSA_E2E_TOPOLOGY=shared \
  QUESSA_E2E_DEVICES="10.40.1.13;Both;10.40.1.13,02E2E0000413,IO-Both"
end_capture
for ifname in eth3 eth4; do
  expect_capture $ifname "> 255.255.255.255.1901: UDP, length 4" 2 "window and headless search"
  expect_capture $ifname "> 10.40.1.255.48899: UDP, length 17" 1 "window search"
done
log=$logs/d3.log
for pc in 10.40.1.100 10.40.1.101; do
  [ "$(grep -cF "udp <- $pc:1901  FF 01 01 02" "$log")" -eq 2 ] ||
    fail "d3: not exactly two board searches from $pc:1901"
  [ "$(grep -cF "udp <- $pc:48899  \"HF-A11ASSISTHREAD\"" "$log")" -eq 1 ] ||
    fail "d3: not exactly one module search from $pc:48899"
done
ip -n "${P}pc" link set eth3 down
ip -n "${P}pc" link set eth4 down

# ---- A PC whose devices sit behind a router (forwarding on, broadcasts not forwarded).
ns r && ns far || exit 1
wire pc eth0 10.30.1.100 r eth0 10.30.1.1 || exit 1
wire r eth1 10.30.2.1 far eth0 10.30.2.11 || exit 1
ip -n "${P}pc" route add default via 10.30.1.1 dev eth0
ip -n "${P}far" route add default via 10.30.2.1 dev eth0
ip netns exec "${P}r" sysctl -qw net.ipv4.ip_forward=1
echo "Routed: pc eth0 10.30.1.100/24 <-> router 10.30.1.1 | 10.30.2.1 <-> far 10.30.2.11"
start_sim far --board name=Far,version=258,address=0.0.0.0 \
  --module name=IO-Far,mac=02E2E0000311,address=0.0.0.0
devices="10.30.2.11;Far;10.30.2.11,02E2E0000311,IO-Far"

for fn in plainSearchNamesTheAdaptersTried searchAddressFindsTheBoardBehindTheRouter \
  searchAddressFindsTheModuleBehindTheRouter headlessSearchesOfARange; do
  capture eth0
  run_case "$fn" QUESSA_E2E_TOPOLOGY=routed QUESSA_E2E_DEVICES="$devices"
  end_capture
  case $fn in
    plainSearchNamesTheAdaptersTried)
      expect_capture eth0 "10.30.1.100.1901 > 255.255.255.255.1901: UDP, length 4" 1 "$fn"
      expect_capture eth0 ": UDP" 1 "$fn: nothing else"
      ;;
    searchAddressFindsTheBoardBehindTheRouter | headlessSearchesOfARange)
      # One unicast datagram to each address .1 to .254 of the range, nothing else.
      expect_capture eth0 "10.30.1.100.1901 > 10.30.2." 254 "$fn"
      expect_capture eth0 ": UDP" 254 "$fn: nothing else"
      ;;
    searchAddressFindsTheModuleBehindTheRouter)
      expect_capture eth0 "10.30.1.100.48899 > 10.30.1.255.48899: UDP, length 17" 1 "$fn"
      expect_capture eth0 "10.30.1.100.48899 > 10.30.2.11.48899: UDP, length 17" 1 "$fn"
      expect_capture eth0 ": UDP" 2 "$fn: nothing else"
      ;;
  esac
done
# The command line: the plain search names the adapter it tried, --to finds the board.
echo "--- quessa-cli search / search --to 10.30.2.0/24"
ip netns exec "${P}pc" "$cli" search --timeout 1000 >"$logs/cli1.out" 2>"$logs/cli1.err"
status=$?
sed 's/^/  /' "$logs/cli1.out" "$logs/cli1.err"
[ $status -eq 0 ] || fail "quessa-cli search exited with $status"
grep -qxF "quessa-cli: search: nothing answered; sent to eth0 10.30.1.100 → 255.255.255.255:1901" \
  "$logs/cli1.err" || fail "quessa-cli search did not name the adapter it tried"
ip netns exec "${P}pc" "$cli" search --to 10.30.2.0/24 --json >"$logs/cli2.out" 2>"$logs/cli2.err"
status=$?
sed 's/^/  /' "$logs/cli2.out" "$logs/cli2.err"
[ $status -eq 0 ] || fail "quessa-cli search --to exited with $status"
grep -qF '[{"address":"10.30.2.11","name":"Far","version":258}]' "$logs/cli2.out" ||
  fail "quessa-cli search --to did not find the board behind the router"
ip netns exec "${P}pc" "$cli" io search --to 10.30.2.11 --timeout 1000 >"$logs/cli3.out" 2>&1
grep -qF "10.30.2.11       02E2E0000311      IO-Far" "$logs/cli3.out" ||
  fail "quessa-cli io search --to did not find the module behind the router"
sed 's/^/  /' "$logs/cli3.out"

log=$logs/far.log
[ "$(grep -cF "udp <- 10.30.1.100:1901  FF 01 01 02" "$log")" -eq 3 ] ||
  fail "far: not exactly three board searches (window, headless and command-line range) from 10.30.1.100:1901"
[ "$(grep -cF "udp <- 10.30.1.100:48899  \"HF-A11ASSISTHREAD\"" "$log")" -eq 2 ] ||
  fail "far: not exactly two module searches (window, command line) from 10.30.1.100:48899"

lab_stop "${pids[@]}"
pids=()
echo
echo "What the devices saw:"
for host in d1 d2 d3 far; do grep -F "udp" "$logs/$host.log" | sed "s/^/  [$host] /"; done
echo
if [ $failures -eq 0 ]; then
  echo "Adapter and range searches passed in $((SECONDS - start)) s."
  exit 0
fi
echo "Adapter and range searches FAILED ($failures problem(s)) after $((SECONDS - start)) s."
exit 1
