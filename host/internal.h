/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
// Internal seams between the host platform's own files. Not for tests.
#ifndef TACHYX_HOST_INTERNAL_H
#define TACHYX_HOST_INTERNAL_H

#include <cstddef>
#include <string>

namespace host_internal {

// Recorded calls (faults.cpp): appends one line in the formats of
// tachyx_host.h when recording is on.
void record_call(const std::string &text);
// The same for a fixed text: nothing is built when recording is off.
void record_call(const char *text);

// Fault injection (faults.cpp): true when this call of `call` is to fail;
// *result then holds the injected result.
bool should_fail(const char *call, int *result);

// Threads (threads.cpp).
size_t live_task_count();
// Timer service (timer.cpp): back to manual mode; stops the real-time
// threads of timers still started and frees every timer, so that each test
// starts with timer 0 free.
void timer_reset();

// Report a contract violation (buffers.cpp keeps the list); also printed
// to stderr.
void violation(const std::string &what);

// Recorded calls (faults.cpp): whether recording is on, so that a hot path
// can skip formatting a line that would not be kept.
bool calls_recording();

// Service core and time of day (time_core.cpp): tachyx_g zeroed, the
// hardware-generator record cleared and its result 0, time back to 1000 s.
void core_reset();

}  // namespace host_internal

#endif
