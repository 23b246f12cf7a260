# Cross-building for 64-bit ARM Linux (a Raspberry Pi 3, 4 or 5 with a 64-bit system, and
# similar boards) on a Debian machine with Debian's multiarch packages:
#   bash scripts/install-deps.sh --cross arm64
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#         -DQUESSA_HEADLESS=ON
# scripts/package.sh --arch arm64 does both and makes the package.
set(QUESSA_CROSS_TRIPLET aarch64-linux-gnu)
set(QUESSA_CROSS_DEB_ARCH arm64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUESSA_CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
