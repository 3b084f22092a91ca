# Cross build for 64-bit ARM Linux (the board) with Debian's cross compiler,
# against an extracted arm64 sysroot (scripts/arm64-sysroot.sh). Built
# programs, tests included, run on the host under qemu-user.
#
# The sysroot comes from the environment variable VRT_ARM64_SYSROOT when set
# (`make test-arm64` sets it), else from the cache variable of that name.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT "$ENV{VRT_ARM64_SYSROOT}" STREQUAL "")
  set(VRT_ARM64_SYSROOT "$ENV{VRT_ARM64_SYSROOT}")
endif()
if(NOT VRT_ARM64_SYSROOT OR NOT EXISTS "${VRT_ARM64_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "VRT_ARM64_SYSROOT must name an arm64 sysroot (scripts/arm64-sysroot.sh "
                      "prints one); it is \"${VRT_ARM64_SYSROOT}\"")
endif()
set(VRT_ARM64_SYSROOT "${VRT_ARM64_SYSROOT}" CACHE PATH "The arm64 sysroot of the cross build" FORCE)
# try_compile projects read the toolchain file again: hand them the sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VRT_ARM64_SYSROOT)

set(CMAKE_SYSROOT "${VRT_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)  # protoc and the other tools are the host's
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VRT_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VRT_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VRT_ARM64_SYSROOT}/usr/share/pkgconfig")

# CMake prefixes this to the tests it discovers and to the programs the build
# runs; the tests themselves read it from VRT_TEST_EMULATOR to start built
# programs (see testing/support/child_process.h).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${VRT_ARM64_SYSROOT}")
