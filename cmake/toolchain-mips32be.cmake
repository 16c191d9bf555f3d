# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Cross build for MIPS32r2 big-endian Linux user space, o32 ABI (Debian's
# mips compiler), for running the host suites under qemu-user. The layer and
# the host platform use the target's own atomics and barriers (ll/sc, sync);
# only the privileged primitives are emulated (TACHYX_HOST, platform/arch/host).
#
# Binaries are linked statically: qemu then needs no target loader, and a
# process starts faster. CMAKE_CROSSCOMPILING_EMULATOR makes add_test and
# gtest_discover_tests run them under qemu-mips-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(TACHYX_TARGET_TRIPLE mips-linux-gnu)
set(CMAKE_C_COMPILER ${TACHYX_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TACHYX_TARGET_TRIPLE}-g++)

set(CMAKE_C_FLAGS_INIT "-EB -march=mips32r2 -mabi=32")
set(CMAKE_CXX_FLAGS_INIT "-EB -march=mips32r2 -mabi=32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-EB -static")

set(CMAKE_FIND_ROOT_PATH /usr/${TACHYX_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips-static -L /usr/${TACHYX_TARGET_TRIPLE})
