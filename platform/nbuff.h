/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* Network buffers of the platform kernel: socket buffers, fast buffers and the
 * tagged reference (nbuff_t) that names either. The two low bits of a
 * reference are its tag: 0 a socket buffer, any other value a fast buffer
 * (clones made here carry 3). Every inline helper here is safe in interrupt
 * context; the clone allocates atomically and never sleeps. */
#ifndef TACHYX_PLATFORM_NBUFF_H
#define TACHYX_PLATFORM_NBUFF_H

#include "compiler.h"
#include "kernel.h"
#include "kernel_profile.h"
#include "types.h"

TACHYX_EXTERN_C_BEGIN

struct net_device;

typedef void *nbuff_t;

#define NBUFF_TAG_MASK 3UL
#define NBUFF_TAG_SKB 0UL
#define NBUFF_TAG_FKB 3UL

/* The socket buffer: the layer uses the next-buffer link (first field), the
 * data pointer and the 32-bit length. */
#ifdef TACHYX_KERNEL_PROFILE
/* The profiled kernel's socket buffer, seen through its three members, each
 * at that kernel's offset; the layer never allocates or copies one. */
struct sk_buff {
    union {
        struct sk_buff *next;
        struct {
            unsigned char tachyx_at_data_[TACHYX_KP_SKB_DATA];
            unsigned char *data;
        };
        struct {
            unsigned char tachyx_at_len_[TACHYX_KP_SKB_LEN];
            unsigned int len;
        };
    };
};
static_assert(TACHYX_KP_SKB_NEXT == 0, "profile: skb next-buffer link first");
static_assert(__builtin_offsetof(struct sk_buff, data) == TACHYX_KP_SKB_DATA, "profile: skb data");
static_assert(__builtin_offsetof(struct sk_buff, len) == TACHYX_KP_SKB_LEN, "profile: skb len");
#else
struct sk_buff {
    struct sk_buff *next;
    struct sk_buff *prev;
    void *sk;
    struct net_device *dev;
    unsigned char *head;
    unsigned char *data;
    unsigned int len;
    unsigned int data_len;
};
#endif

/* The fast buffer descriptor. Word 0 is the user count of a master or, in a
 * clone, the master's address; addresses of descriptors are at least
 * FKB_MASTER_MIN, so the two are told apart by value. Words are pointer-sized.
 * The low 24 bits of the length word are the length; the top 8 belong to the
 * platform. */
#define FKB_MASTER_MIN 0x10000000UL
#define FKB_LEN_MASK 0x00FFFFFFu
#define FKB_CLONE_POOL 1

typedef struct fkbuff {
    unsigned long users_or_master; /* word 0 */
    unsigned char *data;           /* word 1 */
    union {                        /* word 2 */
        u32 len_word;
        unsigned long len_slot;
    };
    unsigned long mark; /* words 3 to 5: platform fields */
    unsigned long priority;
    unsigned long recycle_context;
} FkBuff_t;

static_assert(__builtin_offsetof(FkBuff_t, data) == sizeof(unsigned long), "fkb data is word 1");
static_assert(__builtin_offsetof(FkBuff_t, len_word) == 2 * sizeof(unsigned long), "fkb length is word 2");
static_assert(sizeof(FkBuff_t) == 6 * sizeof(unsigned long), "fkb descriptor is six words");
static_assert(__builtin_offsetof(struct sk_buff, next) == 0, "skb next-buffer link is the first field");

/* Platform services behind the inline helpers. */
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask);
/* The new start of the data (the layer never reads it). */
void *skb_pull(struct sk_buff *skb, unsigned int len);
void dev_kfree_skb_thread(struct sk_buff *skb);
FkBuff_t *fkb_alloc(int pool);
void fkb_free(FkBuff_t *fkb);
/* Prepares a received socket buffer for the hardware path; 0 on success. */
int skb_bypass_hw_features(nbuff_t nbuff);

static inline unsigned long nbuff_tag(nbuff_t n) { return (unsigned long)n & NBUFF_TAG_MASK; }
static inline int nbuff_is_skb(nbuff_t n) { return nbuff_tag(n) == NBUFF_TAG_SKB; }
static inline struct sk_buff *nbuff_skb(nbuff_t n) { return (struct sk_buff *)n; }
static inline FkBuff_t *nbuff_fkb(nbuff_t n) { return (FkBuff_t *)((unsigned long)n & ~NBUFF_TAG_MASK); }
static inline nbuff_t fkb_to_nbuff(FkBuff_t *fkb) { return (nbuff_t)((unsigned long)fkb | NBUFF_TAG_FKB); }

/* Data pointer and length of either kind. */
static inline void nbuff_get_data_len(nbuff_t n, const u8 **data, u32 *len)
{
    if (nbuff_is_skb(n)) {
        struct sk_buff *skb = nbuff_skb(n);
        *data = skb->data;
        *len = skb->len;
    } else {
        FkBuff_t *fkb = nbuff_fkb(n);
        *data = fkb->data;
        *len = fkb->len_word & FKB_LEN_MASK;
    }
}

/* Moves the start of the data n bytes on. */
static inline void nbuff_pull(nbuff_t n, u32 len)
{
    if (nbuff_is_skb(n)) {
        (void)skb_pull(nbuff_skb(n), len);
    } else {
        FkBuff_t *fkb = nbuff_fkb(n);
        fkb->data += len;
        fkb->len_word = (fkb->len_word & ~FKB_LEN_MASK) | ((fkb->len_word - len) & FKB_LEN_MASK);
    }
}

/* Release by kind: the buffer is gone afterwards. */
static inline void nbuff_free(nbuff_t n)
{
    if (nbuff_is_skb(n))
        dev_kfree_skb_thread(nbuff_skb(n));
    else
        fkb_free(nbuff_fkb(n));
}

/* The socket buffer's next-buffer link; NULL when it is in no list. */
static inline struct sk_buff *nbuff_skb_next(nbuff_t n) { return nbuff_skb(n)->next; }

/* A new reference to the same data, or NULL. A fast buffer clone refers to
 * the master (the buffer itself, or the master a clone names) and raises the
 * master's user count once. Its data pointer, length and platform words are
 * those of the buffer cloned: a clone that has been pulled (a stripped
 * switch tag) passes its own view of the data on, not the master's. */
static inline nbuff_t __nbuff_clone(nbuff_t n)
{
    if (nbuff_is_skb(n))
        return (nbuff_t)skb_clone(nbuff_skb(n), GFP_ATOMIC);

    FkBuff_t *fkb = nbuff_fkb(n);
    unsigned long first = READ_ONCE(fkb->users_or_master); /* a master's count changes under us */
    FkBuff_t *master = first >= FKB_MASTER_MIN ? (FkBuff_t *)first : fkb;
    FkBuff_t *clone = fkb_alloc(FKB_CLONE_POOL);
    if (clone == NULL)
        return NULL;
    atomic_long_inc(&master->users_or_master);
    clone->users_or_master = (unsigned long)master;
    clone->data = fkb->data;
    clone->len_slot = fkb->len_slot;
    clone->mark = fkb->mark;
    clone->priority = fkb->priority;
    clone->recycle_context = fkb->recycle_context;
    return fkb_to_nbuff(clone);
}

TACHYX_EXTERN_C_END

#endif
