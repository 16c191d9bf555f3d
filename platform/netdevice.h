/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* Network devices as the layer sees them: the name, the operations table with
 * the transmit entry, and the per-CPU reference count behind dev_hold and
 * dev_put. Two layouts exist; they differ only in where the reference-count
 * pointer sits (TACHYX_NETDEV_LAYOUT 1 or 2, fixed per build). */
#ifndef TACHYX_PLATFORM_NETDEVICE_H
#define TACHYX_PLATFORM_NETDEVICE_H

#include "arch.h"
#include "kernel_profile.h"
#include "nbuff.h"
#include "types.h"
#include "wait.h"

#ifndef TACHYX_NETDEV_LAYOUT
#define TACHYX_NETDEV_LAYOUT 1
#endif
#if TACHYX_NETDEV_LAYOUT != 1 && TACHYX_NETDEV_LAYOUT != 2
#error "TACHYX_NETDEV_LAYOUT must be 1 or 2"
#endif

TACHYX_EXTERN_C_BEGIN

typedef int netdev_tx_t;

struct net_device;

#ifdef TACHYX_KERNEL_PROFILE
/* The profiled kernel's device and operations table, seen through the
 * members the layer uses, each at that kernel's offset. The layer never
 * allocates one; TACHYX_NETDEV_LAYOUT does not apply. */
#define IFNAMSIZ TACHYX_KP_IFNAMSIZ
#define NETDEV_TX_OK TACHYX_KP_NETDEV_TX_OK
#define NETDEV_TX_BUSY TACHYX_KP_NETDEV_TX_BUSY

struct net_device_ops {
    union {
        struct {
            unsigned char tachyx_at_start_xmit_[TACHYX_KP_NETDEV_OPS_START_XMIT];
            /* As below: 0 accepted, NETDEV_TX_BUSY not taken, else refused. */
            netdev_tx_t (*ndo_start_xmit)(nbuff_t nbuff, struct net_device *dev);
        };
    };
};

struct net_device {
    union {
        /* First up to 6.7; from 6.8 on the members the fast paths read come
         * first, grouped by cache line, and the name lies further in. */
        struct {
            unsigned char tachyx_at_name_[TACHYX_KP_NETDEV_NAME];
            char name[IFNAMSIZ];
        };
        struct {
            unsigned char tachyx_at_ops_[TACHYX_KP_NETDEV_OPS];
            const struct net_device_ops *netdev_ops;
        };
        struct {
            unsigned char tachyx_at_refcnt_[TACHYX_KP_NETDEV_PCPU_REFCNT];
            int *pcpu_refcnt;
        };
    };
};

static_assert(__builtin_offsetof(struct net_device, name) == TACHYX_KP_NETDEV_NAME, "profile: name");
static_assert(__builtin_offsetof(struct net_device, netdev_ops) == TACHYX_KP_NETDEV_OPS, "profile: ops");
static_assert(__builtin_offsetof(struct net_device, pcpu_refcnt) == TACHYX_KP_NETDEV_PCPU_REFCNT, "profile: refcnt");
static_assert(__builtin_offsetof(struct net_device_ops, ndo_start_xmit) == TACHYX_KP_NETDEV_OPS_START_XMIT,
              "profile: start_xmit");
#else
#define IFNAMSIZ 16
#define NETDEV_TX_OK 0x00
#define NETDEV_TX_BUSY 0x10

struct net_device_ops {
    int (*ndo_init)(struct net_device *dev);
    void (*ndo_uninit)(struct net_device *dev);
    int (*ndo_open)(struct net_device *dev);
    int (*ndo_stop)(struct net_device *dev);
    /* 0: accepted. NETDEV_TX_BUSY: not taken, the buffer stays the caller's.
     * Any other value: refused, and the device has taken the buffer. */
    netdev_tx_t (*ndo_start_xmit)(nbuff_t nbuff, struct net_device *dev);
};

struct net_device {
    char name[IFNAMSIZ];
#if TACHYX_NETDEV_LAYOUT == 2
    int *pcpu_refcnt;
#endif
    unsigned long mem_end;
    unsigned long mem_start;
    unsigned long base_addr;
    unsigned long state;
    struct list_head dev_list;
    unsigned long features;
    unsigned long hw_features;
    const struct net_device_ops *netdev_ops;
    unsigned int flags;
    unsigned int priv_flags;
    unsigned short type;
    unsigned short hard_header_len;
    unsigned int mtu;
    unsigned char perm_addr[32];
#if TACHYX_NETDEV_LAYOUT == 1
    int *pcpu_refcnt;
#endif
    void *platform_priv;
};

#if TACHYX_NETDEV_LAYOUT == 1
static_assert(__builtin_offsetof(struct net_device, netdev_ops) == (sizeof(void *) == 4 ? 48 : 80), "layout 1 ops");
static_assert(__builtin_offsetof(struct net_device, pcpu_refcnt) == (sizeof(void *) == 4 ? 100 : 136),
              "layout 1 refcnt");
#else
static_assert(__builtin_offsetof(struct net_device, pcpu_refcnt) == 16, "layout 2 refcnt");
static_assert(__builtin_offsetof(struct net_device, netdev_ops) == (sizeof(void *) == 4 ? 52 : 88), "layout 2 ops");
#endif
static_assert(__builtin_offsetof(struct net_device, name) == 0, "name first");
#endif /* TACHYX_KERNEL_PROFILE */

#ifndef TACHYX_ARCH_NO_PERCPU
/* The kernel's device reference: this CPU's count, changed with local
 * interrupts off. */
static inline void dev_hold(struct net_device *dev)
{
    unsigned long flags = arch_local_irq_save();
    arch_this_cpu_add_int(dev->pcpu_refcnt, 1);
    arch_local_irq_restore(flags);
}

static inline void dev_put(struct net_device *dev)
{
    unsigned long flags = arch_local_irq_save();
    arch_this_cpu_add_int(dev->pcpu_refcnt, -1);
    arch_local_irq_restore(flags);
}
#endif

TACHYX_EXTERN_C_END

#endif
