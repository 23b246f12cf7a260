# Cross-building for 32-bit ARM Linux with hardware floating point (Raspberry Pi OS's 32-bit
# system, and similar boards) on a Debian machine with Debian's multiarch packages:
#   bash scripts/install-deps.sh --cross armhf
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake \
#         -DQUESSA_HEADLESS=ON
# scripts/package.sh --arch armhf does both and makes the package. Debian's armhf is ARMv7: a
# Pi 2 or later (a Pi 1 or Zero (W) is ARMv6 and cannot run it).
set(QUESSA_CROSS_TRIPLET arm-linux-gnueabihf)
set(QUESSA_CROSS_DEB_ARCH armhf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUESSA_CROSS_EMULATOR qemu-arm-static)
# GCC notes at each by-value argument of certain types (Boost.Asio's timer heap, among others)
# that GCC 7.1 changed how 32-bit ARM passes them. It matters only when linking with code built
# by a GCC older than 7.1; everything here is built by Debian 12's, so the notes are noise.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
