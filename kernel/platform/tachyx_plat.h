/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/*
 * What the platform module gives the service module beyond the interfaces the
 * layer calls: fast buffers made from received frames, and counts that show
 * whether every buffer and timer came back.
 */
#ifndef TACHYX_PLAT_H
#define TACHYX_PLAT_H

#include <linux/types.h>

/* The platform's fast-buffer descriptor: six words. Word 0 is a master's user
 * count or, in a clone, the master's address (kernel addresses are far above
 * TACHYX_FKB_MASTER_MIN); word 1 the data pointer; the low 24 bits of word 2
 * the length. A master made here keeps its data block in word 5. */
struct tachyx_fkb {
    unsigned long users_or_master;
    unsigned char *data;
    unsigned long len_word;
    unsigned long mark;
    unsigned long priority;
    unsigned long recycle_context;
};

#define TACHYX_FKB_MASTER_MIN 0x10000000UL
#define TACHYX_FKB_LEN_MASK 0x00FFFFFFUL
#define TACHYX_NBUFF_TAG_MASK 3UL
#define TACHYX_NBUFF_TAG_FKB 3UL

/* A master holding a copy of len bytes (user count 1), or NULL. */
struct tachyx_fkb *tachyx_fkb_from_bytes(const void *bytes, unsigned int len, gfp_t gfp);
/* Descriptors and data blocks currently allocated. */
long tachyx_fkb_live(void);
/* Timers currently allocated, and ticks delivered since load. */
int tachyx_ext_timers_allocated(void);
unsigned long tachyx_ext_timer_ticks(void);

/* The platform interfaces the layer calls (exported by the platform module). */
struct tachyx_fkb *fkb_alloc(int pool);
void fkb_free(struct tachyx_fkb *fkb);

#endif
