# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Sanitizer flags for every target of the build, and the runtime options the
# tests run with: TACHYX_TEST_ENV_PROPERTIES, test property/value pairs that
# tests/CMakeLists.txt puts on every test.
#
# Every finding stops the test at once with a non-zero exit: sanitizers do not
# recover, and the runtime halts on the first error.
#
# gtest_discover_tests flattens list-valued properties, so each property here
# carries exactly one variable: the first in ENVIRONMENT, a second one through
# ENVIRONMENT_MODIFICATION.

set(TACHYX_TEST_ENV_PROPERTIES "")

if(TACHYX_SANITIZE STREQUAL "asan")
    set(_tachyx_san_flags
        -fsanitize=address,undefined
        -fno-sanitize-recover=all
        -fno-omit-frame-pointer)
    add_compile_options(${_tachyx_san_flags})
    add_link_options(${_tachyx_san_flags})
    set(TACHYX_TEST_ENV_PROPERTIES
        ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1"
        ENVIRONMENT_MODIFICATION "UBSAN_OPTIONS=set:halt_on_error=1:print_stacktrace=1")
elseif(TACHYX_SANITIZE STREQUAL "tsan")
    set(_tachyx_san_flags
        -fsanitize=thread
        -fno-omit-frame-pointer)
    add_compile_options(${_tachyx_san_flags})
    add_link_options(${_tachyx_san_flags})
    set(TACHYX_TEST_ENV_PROPERTIES
        ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()

if(TACHYX_SANITIZE)
    message(STATUS "Tachyx: sanitizers '${TACHYX_SANITIZE}' on every target")
endif()
