#!/usr/bin/env bash
# Installs what building, running and testing Quessa needs on a Debian machine (run as root).
# Installs only what is missing, so a second run is quick. With --fuzz it also installs Clang
# and its sanitizer runtimes for the libFuzzer build (scripts/fuzz.sh); with --format,
# clang-format for the format check (scripts/check-format.sh).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  ccache                       # a repeat build compiles only what changed (scripts/build.sh)
  qt6-base-dev qt6-base-dev-tools libqt6network6 libgl-dev
  fonts-wqy-zenhei            # Chinese texts render as Chinese, not boxes
  xvfb xauth x11-apps imagemagick  # screenshots of the windows without a display
  chromium chromium-driver python3-selenium  # the web panel's tests in a real headless browser
  openbox                      # a decorating window manager on Xvfb, for the window-size test
  iproute2 util-linux          # network namespaces for the test run
  tcpdump                      # what the searches send on each adapter, in the namespace tests
  libmosquitto-dev libssl-dev mosquitto mosquitto-clients  # MQTT bridge: client library; broker and clients for its tests
  libsodium-dev                # web panel logins: Argon2id password hashes, random tokens
  libboost-dev                 # web panel: HTTP and WebSocket on Boost.Beast and Asio (headers only)
  libqt6sql6-sqlite            # the bridge's state database: SQLite through Qt SQL (Qt6Sql itself comes with qt6-base-dev)
  openssl                      # the bridge tests make their own CA and broker certificate
  python3-astral               # the schedule tests check sunrise and sunset against it
)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)  # libFuzzer, ASan and UBSan runtimes
fi
if [ "${1:-}" = "--format" ]; then
  packages+=(clang-format)  # the tree's .clang-format is checked by scripts/check-format.sh
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
  else
    SUDO=
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
