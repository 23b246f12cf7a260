#!/usr/bin/env bash
# Tries Quessa without hardware: makes a small LAN of network namespaces with simulated relay
# boards and a Wi-Fi IO module, and starts Quessa on a "PC" host of that LAN, on your display.
# Run as root (namespaces need it). Closing Quessa removes the LAN again.
#
#   sudo bash scripts/demo.sh            # the network-controller window: click Search
#   sudo bash scripts/demo.sh --wifi-io  # the Wi-Fi IO window: click the status image
#   sudo bash scripts/demo.sh --bridge   # no window: a broker and quessa-bridge on the PC host,
#                                        # and the mosquitto_sub command that shows everything
#   sudo bash scripts/demo.sh --web      # no window: quessa-bridge with its web panel on the PC
#                                        # host, reachable from this machine's browser at the URL
#                                        # printed (WEB_PORT, default 8080, on 127.0.0.1 only)
#
# Boards: Workshop (12 relays), Pumps (8), Lights (4) and Storeroom, which refuses connections.
# Module: IO-Lab at 10.10.100.254:8899, the Wi-Fi IO window's default address.
# Set BUILD_DIR to use another build; the simulators' output goes to $LOG_DIR (default /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
LOG_DIR=${LOG_DIR:-/tmp}

if [ "$(id -u)" -ne 0 ]; then
  echo "The demo makes network namespaces and must run as root (sudo bash scripts/demo.sh)." >&2
  exit 1
fi
bridge=0
web=0
if [ "${1:-}" = --bridge ]; then
  bridge=1
  shift
elif [ "${1:-}" = --web ]; then
  web=1
  shift
fi
WEB_PORT=${WEB_PORT:-8080}
if [ $bridge = 0 ] && [ $web = 0 ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: set DISPLAY (or run under Xvfb) to see the program." >&2
  exit 1
fi
if [ ! -x "$BUILD_DIR/bin/quessa" ] || [ ! -x "$BUILD_DIR/bin/quessa-sim" ] ||
  [ ! -x "$BUILD_DIR/bin/quessa-bridge" ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh -DQUESSA_BUILD_TESTS=OFF
fi

source tests/e2e/lab.sh
P="qd$$"
trap 'lab_down "$P"' EXIT INT TERM
lab_up "$P"
lab_host "$P" pc 10.10.100.100
lab_host "$P" b1 10.10.100.11
lab_host "$P" b2 10.10.100.12
lab_host "$P" b3 10.10.100.13
lab_host "$P" b4 10.10.100.14
lab_host "$P" io 10.10.100.254

sim() { # sim HOST SIMULATOR-OPTIONS...
  local host=$1
  shift
  ip netns exec "${P}${host}" "$BUILD_DIR/bin/quessa-sim" "$@" >"$LOG_DIR/quessa-demo-$host.log" 2>&1 &
}
sim b1 --board name=Workshop,relays=12,version=258,address=0.0.0.0,on=1:3:5,voltage=230,voltage-every=5000
sim b2 --board name=Pumps,relays=8,version=260,address=0.0.0.0,on=2
sim b3 --board name=Lights,relays=4,version=101,address=0.0.0.0,bypass
sim b4 --board name=Storeroom,relays=12,address=0.0.0.0,refuse
sim io --module name=IO-Lab,address=0.0.0.0,input2
sleep 0.5

echo "Simulated LAN 10.10.100.0/24 is up; logs in $LOG_DIR/quessa-demo-*.log"

if [ $bridge = 1 ]; then
  # The broker listens on the PC host's loopback only; the bridge searches the lab's LAN.
  work=$(mktemp -d "${TMPDIR:-/tmp}/quessa-demo-bridge.XXXXXX")
  trap 'lab_down "$P"; rm -rf "$work"' EXIT INT TERM
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n' >"$work/mosquitto.conf"
  printf '[mqtt]\nhost = 127.0.0.1\n[bridge]\nsearch_interval = 60\n' >"$work/bridge.conf"
  ip netns exec "${P}pc" mosquitto -c "$work/mosquitto.conf" >"$LOG_DIR/quessa-demo-broker.log" 2>&1 &
  sleep 0.5
  ip netns exec "${P}pc" "$BUILD_DIR/bin/quessa-bridge" --config "$work/bridge.conf" \
    2> >(tee "$LOG_DIR/quessa-demo-bridge.log" >&2) &
  bridge_pid=$!
  cat <<EOT

The bridge runs on the PC host (its log follows). In another terminal, everything on MQTT:

  sudo ip netns exec ${P}pc mosquitto_sub -h 127.0.0.1 -v -t 'quessa/#' -t 'homeassistant/#'

and a relay switched through it (Workshop is 10.10.100.11):

  sudo ip netns exec ${P}pc mosquitto_pub -h 127.0.0.1 -t quessa/10_10_100_11/relay/2/set -m ON

Ctrl+C ends the demo and removes the LAN.
EOT
  wait "$bridge_pid" || true
  exit 0
fi

if [ $web = 1 ]; then
  # The service runs on the PC host with MQTT off and the panel on that host's loopback. Workshop
  # is also named in the config, for relay names, a locked relay and one that asks first.
  work=$(mktemp -d "${TMPDIR:-/tmp}/quessa-demo-web.XXXXXX")
  cat >"$work/bridge.conf" <<EOT
[mqtt]
host =
[bridge]
search_interval = 60
[web]
listen = 127.0.0.1:8080
tls = off
[board:workshop]
address = 10.10.100.11
name = Workshop
relay_names = Pump, Light, Fan, Gate, Heater
locked = 4
confirm = 5
EOT
  ip netns exec "${P}pc" "$BUILD_DIR/bin/quessa-bridge" --config "$work/bridge.conf" \
    2> >(tee "$LOG_DIR/quessa-demo-bridge.log" >&2) &
  bridge_pid=$!
  # This machine's 127.0.0.1:$WEB_PORT is passed on to the PC host's 127.0.0.1:8080: the
  # forwarder binds its listening socket here, then moves into the PC host's network namespace,
  # where every connection it makes from then on is made. Nothing listens beyond loopback.
  python3 - "$WEB_PORT" "/run/netns/${P}pc" <<'EOT' &
import ctypes, os, socket, sys, threading

port, netns = int(sys.argv[1]), sys.argv[2]
listener = socket.create_server(("127.0.0.1", port))
CLONE_NEWNET = 0x40000000
if ctypes.CDLL(None, use_errno=True).setns(os.open(netns, os.O_RDONLY), CLONE_NEWNET) != 0:
    sys.exit(f"demo: cannot enter {netns}: {os.strerror(ctypes.get_errno())}")


def pump(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client):
    try:
        upstream = socket.create_connection(("127.0.0.1", 8080))
    except OSError:
        client.close()
        return
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    client.close()
    upstream.close()


while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
EOT
  forward_pid=$!
  trap 'kill "$forward_pid" 2>/dev/null; lab_down "$P"; rm -rf "$work"' EXIT INT TERM
  cat <<EOT

The bridge runs on the PC host with its web panel (its log follows). Open

  http://127.0.0.1:${WEB_PORT}/

in a browser on this machine. The API answers there too, for example:

  curl -s http://127.0.0.1:${WEB_PORT}/api/devices
  curl -s -X POST -H 'Content-Type: application/json' -d '{"state":"on"}' \\
    http://127.0.0.1:${WEB_PORT}/api/devices/workshop/relays/2

Ctrl+C ends the demo and removes the LAN.
EOT
  wait "$bridge_pid" || true
  exit 0
fi
# The program runs on the PC host as the user who asked for the demo, when sudo says who.
run_as=()
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  run_as=(sudo -u "$SUDO_USER" --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR)
fi
ip netns exec "${P}pc" "${run_as[@]}" "$BUILD_DIR/bin/quessa" "$@" || true
