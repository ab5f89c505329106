# Cross build for 64-bit ARM Linux (Debian's arm64) with crossbuild-essential-arm64;
# the libraries come from Debian's arm64 packages through multiarch. The test
# programs run under qemu-user, which finds the arm64 loader and libc in the
# cross toolchain's folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VELKOR_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VELKOR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VELKOR_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELKOR_CROSS_TRIPLE})

# Multiarch keeps arm64 headers and libraries beside the build machine's, in
# /usr/include/aarch64-linux-gnu and /usr/lib/aarch64-linux-gnu; the
# architecture-neutral headers (CLI11, JSON, GoogleTest) are shared.
set(CMAKE_FIND_ROOT_PATH /usr/${VELKOR_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(PKG_CONFIG_EXECUTABLE ${VELKOR_CROSS_TRIPLE}-pkg-config CACHE FILEPATH "pkg-config for arm64")

# The emulator by its full path: the tests start programs through it too.
find_program(VELKOR_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELKOR_QEMU_AARCH64} -L /usr/${VELKOR_CROSS_TRIPLE})
# dpkg-buildflags and CPack ask for the host architecture.
set(ENV{DEB_HOST_ARCH} arm64)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
