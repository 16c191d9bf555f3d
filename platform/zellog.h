/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* The platform's log registry. Before each message a module asks whether the
 * level is on; the answer is the module's entry (whose name the message
 * prints first) or NULL, and then the message is skipped. */
#ifndef TACHYX_PLATFORM_ZELLOG_H
#define TACHYX_PLATFORM_ZELLOG_H

#include "types.h"

TACHYX_EXTERN_C_BEGIN

typedef enum {
    ZELLOG_LEVEL_ERROR = 0,
    ZELLOG_LEVEL_NOTICE = 1,
    ZELLOG_LEVEL_INFO = 2,
    ZELLOG_LEVEL_DEBUG = 3,
} zelLog_level_t;

typedef struct zelLog_entry {
    const char *name;       /* the module's name, printed as the message's first field */
    unsigned int levelMask; /* bit n set: level n is on; kept by the registry, not read by the layer */
} zelLog_entry_t;

#define TACHYX_LOG_ID 28u

const zelLog_entry_t *zelLog_logIsEnabled(unsigned int module_id, unsigned int level);

TACHYX_EXTERN_C_END

#endif
