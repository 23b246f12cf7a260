#!/usr/bin/env bash
# Installs what building, running and testing Quessa needs on a Debian machine (run as root).
# Installs only what is missing, so a second run is quick. With --fuzz it also installs Clang
# and its sanitizer runtimes for the libFuzzer build (scripts/fuzz.sh); with --format,
# clang-format for the format check (scripts/check-format.sh); with --cross ARCH (arm64 or
# armhf), the cross compiler, the emulator and the target's development packages for building
# the headless programs for a Raspberry Pi or a similar ARM board (scripts/package.sh, the cross
# stage of scripts/test.sh).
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
# Options may be combined (scripts/test.sh asks for all it needs in one run of apt).
cross_arch=
while [ $# -gt 0 ]; do
  case "$1" in
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;  # libFuzzer, ASan and UBSan runtimes
    --format) packages+=(clang-format) ;;  # the tree's .clang-format (scripts/check-format.sh)
    --cross) cross_arch=${2:-}; shift ;;
    *) echo "install-deps.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
  shift
done

# --- cross builds ---------------------------------------------------------------------------
# Debian's multiarch: the target's libraries and headers install beside this machine's as
# <package>:<arch>; the cross compiler finds them by the target's triplet. moc and the other Qt
# tools stay this machine's (qt6-base-dev-tools above). qemu-user-static runs what was built.
# The target's packages must be the same version as this machine's (they share files), so
# apt may update some of this machine's packages to the archive's current version first.
if [ -n "$cross_arch" ]; then
  case "$cross_arch" in
    arm64) cross_tools=(crossbuild-essential-arm64 qemu-user-static) ;;
    armhf) cross_tools=(crossbuild-essential-armhf qemu-user-static) ;;
    *) echo "install-deps.sh: --cross takes arm64 or armhf, not '$cross_arch'" >&2; exit 2 ;;
  esac
  packages+=("${cross_tools[@]}")
  # Only what the headless programs and their cross tests link. qt6-base-dev holds the headers
  # and CMake files of every Qt module, Core, Network, Sql and Test among them; SQLite is the
  # state database's Qt SQL driver.
  for p in qt6-base-dev libqt6sql6-sqlite libmosquitto-dev libsodium-dev libssl-dev libboost-dev; do
    packages+=("$p:$cross_arch")
  done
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
  if [ -n "$cross_arch" ] && ! dpkg --print-foreign-architectures | grep -qx "$cross_arch"; then
    $SUDO dpkg --add-architecture "$cross_arch"
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
