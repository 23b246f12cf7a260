#!/usr/bin/env bash
# A small LAN of network namespaces for the end-to-end tests and the demo:
# one "PC" host and device hosts on 10.10.100.0/24, joined by a bridge in a namespace of its own.
# Source it, then: lab_up PREFIX; lab_host PREFIX NAME ADDRESS; lab_down PREFIX. The test scripts
# also use its run bookkeeping: lab_stop, lab_on_exit and fail.
# Nothing here touches the machine's own network: every link lives inside the lab's namespaces.

LAB_NET=10.10.100
LAB_GATEWAY=$LAB_NET.1
# Namespaces this shell made: lab_down removes exactly these, so a run whose prefix begins with
# another's ("qd12" and "qd123") never removes the other's hosts.
LAB_MADE=()

# Whether this process may make network namespaces at all.
lab_can_run() {
  local probe="qprobe$$"
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns del "$probe" 2>/dev/null
  return 0
}

lab_up() {
  local p=$1
  LAB_MADE+=("${p}lan")
  ip netns add "${p}lan"
  ip -n "${p}lan" link set lo up
  ip -n "${p}lan" link add br0 type bridge
  ip -n "${p}lan" link set br0 up
}

# lab_host PREFIX NAME ADDRESS: a host with eth0 at ADDRESS/24 on the lab's bridge, and the
# default route a LAN PC has (the broadcast 255.255.255.255 leaves by it).
lab_host() {
  local p=$1 name=$2 addr=$3
  local ns="${p}${name}"
  LAB_MADE+=("$ns")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "${p}${name}b" type veth peer name "${p}${name}e"
  ip link set "${p}${name}b" netns "${p}lan"
  ip -n "${p}lan" link set "${p}${name}b" master br0
  ip -n "${p}lan" link set "${p}${name}b" up
  ip link set "${p}${name}e" netns "$ns"
  ip -n "$ns" link set "${p}${name}e" name eth0
  ip -n "$ns" addr add "$addr/24" brd "$LAB_NET.255" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via "$LAB_GATEWAY" dev eth0
}

# Packets and bytes that crossed a host's veth link, as one line.
lab_link_counters() {
  local p=$1 name=$2
  ip -n "${p}${name}" -s link show eth0 2>/dev/null | awk -v h="$name" '
    /RX:/ {getline; rxb=$1; rxp=$2}
    /TX:/ {getline; txb=$1; txp=$2}
    END {printf "link %s eth0: received %s packets (%s bytes), sent %s packets (%s bytes)\n", h, rxp, rxb, txp, txb}'
}

# lab_down PREFIX: ends whatever still runs in the lab's namespaces, then removes them (also
# from a script under `set -e`: nothing here may stop it half way). Called
# from a shell that did not make the lab, it takes every namespace whose name begins with PREFIX.
lab_down() {
  local p=$1 ns pid i
  local namespaces=()
  for ns in "${LAB_MADE[@]}"; do
    if [[ $ns == "$p"* ]]; then namespaces+=("$ns"); fi
  done
  if [ ${#namespaces[@]} -eq 0 ]; then
    mapfile -t namespaces < <(ip netns list 2>/dev/null | awk '{print $1}' | grep "^${p}")
  fi
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  # Give them up to two seconds to end on their own, then end them for good.
  for ((i = 0; i < 20; i++)); do
    pid=
    for ns in "${namespaces[@]}"; do pid+=$(ip netns pids "$ns" 2>/dev/null || true); done
    if [ -z "$pid" ]; then break; fi
    sleep 0.1
  done
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
    # The host end of a veth that a half-made lab_host left in this namespace.
    ip link del "${ns}b" 2>/dev/null || true
  done
  return 0
}

# lab_stop PID...: ends those processes and waits for them.
lab_stop() {
  local pid
  for pid in "$@"; do kill "$pid" 2>/dev/null; done
  for pid in "$@"; do wait "$pid" 2>/dev/null; done
}

# lab_on_exit COMMAND: runs COMMAND when the script ends, also when it is interrupted (status 130)
# or told to end (143).
lab_on_exit() {
  # shellcheck disable=SC2064 # the command is named now and run at the end
  trap "$1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# fail TEXT: says a problem the run found and counts it in $failures.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
