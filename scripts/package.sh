#!/usr/bin/env bash
# Makes the headless package (quessa-headless: quessa-bridge, its systemd unit and sample
# config, quessa-cli) for an ARM board, a Raspberry Pi among them, on this Debian machine:
# installs the cross compiler, the emulator and the target's development packages (through
# scripts/install-deps.sh --cross), cross-builds the headless programs (quessa-bridge,
# quessa-cli, quessa-sim) with the target's toolchain file (cmake/toolchains/) and packs them
# with CPack. Then shows the package's control data and checks with dpkg, without installing
# anything, that this machine's :<arch> packages satisfy its Depends.
#
#   bash scripts/package.sh --arch arm64    # 64-bit Raspberry Pi OS, Debian arm64 (Pi 3, 4, 5)
#   bash scripts/package.sh --arch armhf    # 32-bit Raspberry Pi OS, Debian armhf (Pi 2 and up)
#
# The package lands in build-<arch>/ (or $BUILD_DIR), named like this machine's:
# quessa-headless_<version>_<arch>.deb. Arguments after the architecture go to CMake
# (scripts/test.sh's cross stage adds the cross tests this way).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --arch ] || [ -z "${2:-}" ]; then
  echo "usage: bash scripts/package.sh --arch arm64|armhf [cmake arguments...]" >&2
  exit 2
fi
arch=$2
shift 2
case "$arch" in
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) echo "package.sh: no toolchain for '$arch' (arm64 or armhf)" >&2; exit 2 ;;
esac
BUILD_DIR=${BUILD_DIR:-build-$arch}

bash scripts/install-deps.sh --cross "$arch"
# The headless programs only, no tests unless asked for; the packaged programs are stripped.
BUILD_DIR=$BUILD_DIR bash scripts/build.sh -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$triplet.cmake" \
  -DQUESSA_HEADLESS=ON -DQUESSA_BUILD_TESTS=OFF "$@"
rm -f "$BUILD_DIR"/quessa-headless_*_"$arch".deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/quessa-headless_*_"$arch".deb)

echo "== $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
# Every Depends is met by an installed :<arch> package (dpkg checks the architecture too);
# nothing is unpacked or configured.
SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO dpkg --dry-run --install "$deb"
echo "$deb: Depends met by this machine's $arch packages."
