# What every cross toolchain here shares: Debian's cross compiler for QUESSA_CROSS_TRIPLET, the
# target's libraries and headers from its :<arch> packages (installed beside this machine's
# own), this machine's moc and Qt tools, and the emulator that runs what was built (tests and
# try_run). Included by the per-target files, which set QUESSA_CROSS_TRIPLET,
# QUESSA_CROSS_DEB_ARCH, CMAKE_SYSTEM_PROCESSOR and QUESSA_CROSS_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUESSA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUESSA_CROSS_TRIPLET}-g++)
# The target's libraries are in /usr/lib/<triplet> and /lib/<triplet>; headers in /usr/include
# and /usr/include/<triplet>, which the cross compiler searches by itself. find_library and
# find_package look in the <triplet> folders for this architecture, not in this machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${QUESSA_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads the target's .pc files only (and the architecture-free ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QUESSA_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Qt's build tools (moc, rcc) run here: this machine's, from qt6-base-dev-tools.
set(QT_HOST_PATH /usr CACHE PATH "Where this machine's Qt tools are")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake
    CACHE PATH "This machine's Qt CMake files")

# The target's programs run through the user-mode emulator (tests, CTest), with the target's
# dynamic loader and libraries from the multiarch folders, as they are on the board itself.
find_program(QUESSA_CROSS_EMULATOR_PATH ${QUESSA_CROSS_EMULATOR})
if(QUESSA_CROSS_EMULATOR_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUESSA_CROSS_EMULATOR_PATH})
endif()
