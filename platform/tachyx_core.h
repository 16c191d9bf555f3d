/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* The service core's side of the contract: its record tachyx_g (only the
 * fields the layer uses are named; the core's own lie around them), the flow
 * key, the service states and the hardware generator entry. They are
 * declared once, in the public header, which the service core's own C code
 * includes as well. */
#ifndef TACHYX_PLATFORM_TACHYX_CORE_H
#define TACHYX_PLATFORM_TACHYX_CORE_H

#include "../cpu/tachyx_cpu.h"

#endif
