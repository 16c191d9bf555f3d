# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Cross build for ARMv7 little-endian Linux user space (Debian's armhf
# compiler), for running the host suites under qemu-user. The layer and the
# host platform use the target's own atomics and barriers (ldrex/strex, dmb);
# only the privileged primitives are emulated (TACHYX_HOST, platform/arch/host).
#
# Binaries are linked statically: qemu then needs no target loader, and a
# process starts faster. CMAKE_CROSSCOMPILING_EMULATOR makes add_test and
# gtest_discover_tests run them under qemu-arm-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)

set(TACHYX_TARGET_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TACHYX_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TACHYX_TARGET_TRIPLE}-g++)

# ARMv7-A in ARM state, as the kernel object; "+fp" because the hosted
# build follows the libc's hard-float calling convention (the kernel object
# is built soft-float). The layer itself uses no floating point.
# -Wno-psabi: the notes on a calling-convention change of GCC 7 concern code
# linked with objects of older compilers, which these builds never are.
set(CMAKE_C_FLAGS_INIT "-march=armv7-a+fp -marm -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a+fp -marm -Wno-psabi")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${TACHYX_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/${TACHYX_TARGET_TRIPLE})
