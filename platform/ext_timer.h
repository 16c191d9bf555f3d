/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* The platform's hardware timer service. A timer is allocated with its tick
 * callback, programmed, then started and stopped; the service calls the
 * callback with its argument, in interrupt context, on every tick while the
 * timer runs. Results: 0 (or a timer number) on success, negative errors. */
#ifndef TACHYX_PLATFORM_EXT_TIMER_H
#define TACHYX_PLATFORM_EXT_TIMER_H

#include "types.h"

TACHYX_EXTERN_C_BEGIN

typedef void (*ext_timer_callback_t)(void *param);

#define EXT_TIMER_NUM_ANY (-1)
#define EXT_TIMER_MODE_PERIODIC 0
#define EXT_TIMER_MODE_ONESHOT 1

/* Returns the number of the allocated timer (0 or more), or a negative error. */
int ext_timer_alloc_only(int timer_num, ext_timer_callback_t callback, void *param);
int ext_timer_set_period(int timer_num, unsigned int period_usec);
int ext_timer_set_mode(int timer_num, int mode);
int ext_timer_start(int timer_num);
int ext_timer_stop(int timer_num);
int ext_timer_free(int timer_num);

TACHYX_EXTERN_C_END

#endif
