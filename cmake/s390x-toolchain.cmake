# Cross build for s390x, the big-endian machine we can emulate here: the
# controller itself is big-endian PowerPC, the test machines are not, and
# s390x is where a byte-order slip shows up under qemu-user.
#
# ZOKFW_S390X_SYSROOT names a Debian s390x root holding the -dev packages
# (scripts/big-endian.sh builds it). The tests run through qemu-user with the
# same root as the prefix for the dynamic loader and the libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

if(NOT ZOKFW_S390X_SYSROOT)
  set(ZOKFW_S390X_SYSROOT "$ENV{ZOKFW_S390X_SYSROOT}")
endif()
if(NOT ZOKFW_S390X_SYSROOT OR NOT EXISTS "${ZOKFW_S390X_SYSROOT}/usr/include")
  message(FATAL_ERROR "ZOKFW_S390X_SYSROOT must name an s390x root (scripts/big-endian.sh)")
endif()
# try_compile projects run this file again and need the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZOKFW_S390X_SYSROOT)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_SYSROOT "${ZOKFW_S390X_SYSROOT}")

set(CMAKE_FIND_ROOT_PATH "${ZOKFW_S390X_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

# pkg-config must see the target's .pc files only, with paths below the root.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZOKFW_S390X_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZOKFW_S390X_SYSROOT}/usr/lib/s390x-linux-gnu/pkgconfig:${ZOKFW_S390X_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Debian ships GoogleTest for the target as static libraries only.
set(GTEST_ROOT "${ZOKFW_S390X_SYSROOT}/usr")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static -L "${ZOKFW_S390X_SYSROOT}")
# Listing the cases of each test program under the emulator at build time
# costs more than the build; list them when ctest runs instead.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
