# Cross build for 64-bit Raspberry Pi OS with Debian's cross toolchain:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Needs g++-aarch64-linux-gnu and, with `dpkg --add-architecture arm64`,
# libbcm2835-dev:arm64, libc6:arm64 and libstdc++6:arm64 (and libgtest-dev:arm64
# for the tests). Programs built here run on the PC under qemu-user
# (qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(K2780_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${K2780_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${K2780_CROSS_TRIPLET}-g++)

# Debian multiarch: the arm64 packages (libbcm2835-dev:arm64, libgtest-dev:arm64)
# install into /usr/lib/aarch64-linux-gnu, the cross C library lives in
# /usr/aarch64-linux-gnu. With the library architecture set, find_library and
# find_package search lib/aarch64-linux-gnu under each prefix and never the
# host's lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${K2780_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${K2780_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every test (add_test, gtest_discover_tests) runs under qemu-user. The arm64
# C and C++ runtime comes from Debian's multiarch packages (libc6:arm64,
# libstdc++6:arm64 in /lib/aarch64-linux-gnu), where qemu finds it by itself:
# the same libraries as on the Pi. Pointing qemu at the cross toolchain's copy
# instead (-L /usr/aarch64-linux-gnu) works for simple programs, but there a
# forked child never finishes (qemu 7.2), which hangs every death test and
# every test that starts a process.
find_program(K2780_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(K2780_QEMU_AARCH64)
  if(EXISTS /lib/ld-linux-aarch64.so.1)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${K2780_QEMU_AARCH64})
  else()
    message(WARNING "libc6:arm64 is not installed: running the tests with the cross "
                    "toolchain's libraries, under which tests that fork do not finish. "
                    "Install libc6:arm64 and libstdc++6:arm64.")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${K2780_QEMU_AARCH64} -L /usr/${K2780_CROSS_TRIPLET})
  endif()
endif()
