# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Build-time choices of the host build.

# Which network-device structure the platform declares: layout 1 or layout 2
# (the two kernels the layer is built for differ in where the device keeps
# its reference count).
set(TACHYX_NETDEV_LAYOUT "1" CACHE STRING "Network-device structure layout (1 or 2)")
set_property(CACHE TACHYX_NETDEV_LAYOUT PROPERTY STRINGS 1 2)
if(NOT TACHYX_NETDEV_LAYOUT MATCHES "^[12]$")
    message(FATAL_ERROR "TACHYX_NETDEV_LAYOUT must be 1 or 2, not '${TACHYX_NETDEV_LAYOUT}'")
endif()

# Sanitizer build: "" (none), "asan" (AddressSanitizer and
# UndefinedBehaviorSanitizer) or "tsan" (ThreadSanitizer).
set(TACHYX_SANITIZE "" CACHE STRING "Sanitizers: empty, asan or tsan")
set_property(CACHE TACHYX_SANITIZE PROPERTY STRINGS "" asan tsan)
if(NOT TACHYX_SANITIZE MATCHES "^(|asan|tsan)$")
    message(FATAL_ERROR "TACHYX_SANITIZE must be empty, asan or tsan, not '${TACHYX_SANITIZE}'")
endif()

# The layer's configuration: OFF builds the full layer, ON the reduced one
# (the CPU generator and the CPU analyzer configured out, fixed results). The
# test suites that a build runs follow the configuration (tests/CMakeLists.txt).
option(TACHYX_CPU_REDUCED "Build the layer in its reduced configuration" OFF)

# What besides the layer, the host platform and the test suites is built.
option(TACHYX_BUILD_TOOLS "Build the programs under tools/" ON)
option(TACHYX_BUILD_BENCH "Build the benchmarks under bench/ when it has a CMakeLists.txt" ON)

# GoogleTest: the installed package by default; ON builds it with this build's
# compiler from the sources Debian's googletest package installs, as the cross
# builds need (there are no GoogleTest libraries for every target).
option(TACHYX_GTEST_FROM_SOURCE "Build GoogleTest from source with this build's compiler" OFF)
set(TACHYX_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources for TACHYX_GTEST_FROM_SOURCE")
