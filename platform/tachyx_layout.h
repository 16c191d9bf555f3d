/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* The layout record of a kernel object of the layer: every offset, size,
 * constant and kernel convention the compiled code depends on, as text in a
 * section of its own, ".note.tachyx.layout" (an ELF note, name "Tachyx",
 * type 1, whose descriptor is the text), with a digest over the values. It is
 * what a module build and the kit's checks set against a kernel (the record
 * is read from the object itself, so a copied, stale or swapped object is
 * told apart from the one a kernel was built for).
 *
 * The section is neither allocated nor loaded: the module loader copies only
 * allocated sections, so the record stays in the .ko file and costs the
 * running kernel nothing. Nothing needs it at load time: the module build
 * reads it from the object before it links (tachyx_layer.kbuild), and modpost
 * does not look at it (its checks leave .note sections alone, where any other
 * non-allocated section would draw a warning). `readelf -n` shows it.
 *
 * Format, one line each, '\n'-terminated:
 *     tachyx-layout 1
 *     config full|reduced
 *     build kernel-profile|device-layout-1|device-layout-2
 *     NAME VALUE LABEL        (NAME upper case, VALUE a decimal integer)
 *     ...
 *     digest VALUE
 * The digest is FNV-1a (32-bit, top bit cleared) over "NAME VALUE\n" of every
 * field line, in order. Each NAME is a field of the kernel profile
 * (kernel/profile/tachyx_layout_kernel.h gives its expression against a
 * kernel's headers); the fields recorded are those this build depends on.
 *
 * Kernel objects only (C++); the host builds carry no record. The code that
 * writes it runs nowhere: a never-called function in .init.text whose
 * inline assembly puts the text into the section. */
#ifndef TACHYX_PLATFORM_TACHYX_LAYOUT_H
#define TACHYX_PLATFORM_TACHYX_LAYOUT_H

#if defined(__cplusplus) && !defined(TACHYX_HOST)
#include "kernel.h"
#include "kernel_profile.h"
#include "nbuff.h"
#include "netdevice.h"
#include "sched.h"
#include "types.h"
#include "wait.h"

/* Fields of both configurations: the parser's socket buffer and device. */
#define TACHYX_LAYOUT_COMMON(X)                                                                                        \
    X(BIG_ENDIAN, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__, "big-endian byte order")                                     \
    X(POINTER_SIZE, sizeof(void *), "sizeof(void *)")                                                                  \
    X(SKB_NEXT, __builtin_offsetof(struct sk_buff, next), "sk_buff.next")                                              \
    X(SKB_DATA, __builtin_offsetof(struct sk_buff, data), "sk_buff.data")                                              \
    X(SKB_LEN, __builtin_offsetof(struct sk_buff, len), "sk_buff.len")                                                 \
    X(SKB_LEN_SIZE, sizeof(((struct sk_buff *)0)->len), "sizeof(sk_buff.len)")                                         \
    X(NETDEV_NAME, __builtin_offsetof(struct net_device, name), "net_device.name")

#ifdef TACHYX_KERNEL_PROFILE
#define TACHYX_LAYOUT_WAIT_ENTRY_BY_OWNER 1
#define TACHYX_LAYOUT_SMP TACHYX_KP_SMP
#else
#define TACHYX_LAYOUT_WAIT_ENTRY_BY_OWNER 0
#define TACHYX_LAYOUT_SMP 1
#endif

/* The generator and the analyzer: the device's transmit entry and
 * reference, the wait queue, the constants passed to the kernel. */
#ifndef TACHYX_CPU_REDUCED
#define TACHYX_LAYOUT_FULL(X)                                                                                          \
    X(IFNAMSIZ, IFNAMSIZ, "IFNAMSIZ")                                                                                  \
    X(NETDEV_OPS, __builtin_offsetof(struct net_device, netdev_ops), "net_device.netdev_ops")                          \
    X(NETDEV_OPS_START_XMIT, __builtin_offsetof(struct net_device_ops, ndo_start_xmit),                                \
      "net_device_ops.ndo_start_xmit")                                                                                 \
    X(NETDEV_PCPU_REFCNT, __builtin_offsetof(struct net_device, pcpu_refcnt), "net_device.pcpu_refcnt")                \
    X(PCPU_DEV_REFCNT, 1, "CONFIG_PCPU_DEV_REFCNT")                                                                    \
    X(DEV_REFCNT_TRACKER, 0, "CONFIG_NET_DEV_REFCNT_TRACKER")                                                          \
    X(NETDEV_TX_OK, NETDEV_TX_OK, "NETDEV_TX_OK")                                                                      \
    X(NETDEV_TX_BUSY, NETDEV_TX_BUSY, "NETDEV_TX_BUSY")                                                                \
    X(WQH_SIZE, sizeof(struct wait_queue_head), "sizeof(struct wait_queue_head)")                                      \
    X(WQH_LOCK, __builtin_offsetof(struct wait_queue_head, lock), "wait_queue_head.lock")                              \
    X(WQH_HEAD, __builtin_offsetof(struct wait_queue_head, head), "wait_queue_head.head")                              \
    X(WQE_SIZE, sizeof(struct wait_queue_entry), "sizeof(struct wait_queue_entry)")                                    \
    X(WQE_FLAGS, __builtin_offsetof(struct wait_queue_entry, flags), "wait_queue_entry.flags")                         \
    X(WQE_PRIVATE, __builtin_offsetof(struct wait_queue_entry, task), "wait_queue_entry.private")                      \
    X(WQE_FUNC, __builtin_offsetof(struct wait_queue_entry, func), "wait_queue_entry.func")                            \
    X(WQE_ENTRY, __builtin_offsetof(struct wait_queue_entry, entry), "wait_queue_entry.entry")                         \
    X(WQ_FLAG_EXCLUSIVE, WQ_FLAG_EXCLUSIVE, "WQ_FLAG_EXCLUSIVE")                                                       \
    X(WAIT_ENTRY_BY_OWNER, TACHYX_LAYOUT_WAIT_ENTRY_BY_OWNER, "wait entries set up by their owner (4.13 on)")          \
    X(GFP_ATOMIC, GFP_ATOMIC, "GFP_ATOMIC")                                                                            \
    X(TASK_RUNNING, TASK_RUNNING, "TASK_RUNNING")                                                                      \
    X(TASK_INTERRUPTIBLE, TASK_INTERRUPTIBLE, "TASK_INTERRUPTIBLE")                                                    \
    X(NUMA_NO_NODE, NUMA_NO_NODE, "NUMA_NO_NODE")                                                                      \
    X(MAX_ERRNO, MAX_ERRNO, "MAX_ERRNO")                                                                               \
    X(ERESTARTSYS, ERESTARTSYS, "ERESTARTSYS")                                                                         \
    X(SMP, TACHYX_LAYOUT_SMP, "CONFIG_SMP")
#else
#define TACHYX_LAYOUT_FULL(X)
#endif

/* Where the running task and the per-CPU offset are found: the ARMv7
 * primitives read TPIDRPRW (an SMP ARMv7 kernel); a kernel-profile build
 * also takes the current task from where that kernel keeps it. */
#if defined(TACHYX_CPU_REDUCED)
#define TACHYX_LAYOUT_ARCH(X)
#elif defined(__arm__) && defined(TACHYX_KERNEL_PROFILE)
#define TACHYX_LAYOUT_ARCH(X)                                                                                          \
    X(CPU_V6, 0, "CONFIG_CPU_V6") X(CURRENT_IN_TPIDRURO, 1, "CONFIG_CURRENT_POINTER_IN_TPIDRURO")
#elif defined(__arm__)
#define TACHYX_LAYOUT_ARCH(X) X(CPU_V6, 0, "CONFIG_CPU_V6")
#elif defined(__mips__) && defined(TACHYX_KERNEL_PROFILE)
#define TACHYX_LAYOUT_ARCH(X)                                                                                          \
    X(THREAD_INFO_IN_TASK, 0, "CONFIG_THREAD_INFO_IN_TASK")                                                            \
    X(MIPS_TI_TASK, TACHYX_KP_MIPS_TI_TASK, "thread_info.task")                                                        \
    X(MIPS_TI_CPU, TACHYX_KP_MIPS_TI_CPU, "thread_info.cpu")                                                           \
    X(MIPS_TI_CPU_SIZE, TACHYX_KP_MIPS_TI_CPU_SIZE, "sizeof(thread_info.cpu)")                                         \
    X(MIPS_R2, 1, "MIPS32r2 or later")
#elif defined(__x86_64__) && defined(TACHYX_KERNEL_PROFILE) && TACHYX_KP_X86_PCPU_HOT
#define TACHYX_LAYOUT_ARCH(X)                                                                                          \
    X(X86_PCPU_HOT, 1, "current task in pcpu_hot (6.2 on)")                                                            \
    X(X86_PCPU_HOT_CURRENT_TASK, TACHYX_KP_X86_PCPU_HOT_CURRENT_TASK, "pcpu_hot.current_task")                         \
    X(X86_RETPOLINE, TACHYX_KP_X86_RETPOLINE, "CONFIG_RETPOLINE")                                                      \
    X(X86_RETHUNK, TACHYX_KP_X86_RETHUNK, "CONFIG_RETHUNK")                                                            \
    X(X86_KERNEL_IBT, TACHYX_KP_X86_KERNEL_IBT, "CONFIG_X86_KERNEL_IBT")
#elif defined(__x86_64__) && defined(TACHYX_KERNEL_PROFILE)
#define TACHYX_LAYOUT_ARCH(X)                                                                                          \
    X(X86_PCPU_HOT, 0, "current task in pcpu_hot (6.2 on)")                                                            \
    X(X86_RETPOLINE, TACHYX_KP_X86_RETPOLINE, "CONFIG_RETPOLINE")                                                      \
    X(X86_RETHUNK, TACHYX_KP_X86_RETHUNK, "CONFIG_RETHUNK")                                                            \
    X(X86_KERNEL_IBT, TACHYX_KP_X86_KERNEL_IBT, "CONFIG_X86_KERNEL_IBT")
#else
#define TACHYX_LAYOUT_ARCH(X)
#endif

#define TACHYX_LAYOUT_FIELDS(X) TACHYX_LAYOUT_COMMON(X) TACHYX_LAYOUT_FULL(X) TACHYX_LAYOUT_ARCH(X)

/* FNV-1a over the field lines, as the kit's readers recompute it. */
constexpr u32 tachyx_layout_fnv(u32 h, char c) { return (h ^ static_cast<u8>(c)) * 16777619u; }

constexpr u32 tachyx_layout_fnv_line(u32 h, const char *name, long value)
{
    while (*name != '\0')
        h = tachyx_layout_fnv(h, *name++);
    h = tachyx_layout_fnv(h, ' ');
    char digits[24] = {};
    int n = 0;
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10UL));
        magnitude /= 10UL;
    } while (magnitude != 0UL);
    if (value < 0)
        h = tachyx_layout_fnv(h, '-');
    while (n > 0)
        h = tachyx_layout_fnv(h, digits[--n]);
    return tachyx_layout_fnv(h, '\n');
}

#define TACHYX_LAYOUT_HASH(name, value, label) h = tachyx_layout_fnv_line(h, #name, static_cast<long>(value));

constexpr long tachyx_layout_digest()
{
    u32 h = 2166136261u;
    TACHYX_LAYOUT_FIELDS(TACHYX_LAYOUT_HASH)
    return static_cast<long>(h & 0x7fffffffu);
}

/* An immediate printed bare: MIPS prints constants without punctuation,
 * the other targets take the generic 'c' modifier. */
#ifdef __mips__
#define TACHYX_LAYOUT_IMM "%0"
#else
#define TACHYX_LAYOUT_IMM "%c0"
#endif
#define TACHYX_LAYOUT_LINE(text)                                                                                       \
    __asm__ volatile(".pushsection .note.tachyx.layout,\"\",%%note\n\t.ascii \"" text "\\n\"\n\t.popsection" : :)
#define TACHYX_LAYOUT_VALUE(text, value)                                                                               \
    __asm__ volatile(".pushsection .note.tachyx.layout,\"\",%%note\n\t.ascii \"" text " " TACHYX_LAYOUT_IMM            \
                     "\\n\"\n\t.popsection"                                                                            \
                     :                                                                                                 \
                     : "i"(value))
#define TACHYX_LAYOUT_EMIT(name, value, label)                                                                         \
    __asm__ volatile(".pushsection .note.tachyx.layout,\"\",%%note\n\t.ascii \"" #name " " TACHYX_LAYOUT_IMM " " label \
                     "\\n\"\n\t.popsection"                                                                            \
                     :                                                                                                 \
                     : "i"(static_cast<long>(value)));

#ifdef TACHYX_CPU_REDUCED
#define TACHYX_LAYOUT_CONFIG "reduced"
#else
#define TACHYX_LAYOUT_CONFIG "full"
#endif
#define TACHYX_LAYOUT_STR_(x) #x
#define TACHYX_LAYOUT_STR(x) TACHYX_LAYOUT_STR_(x)
#ifdef TACHYX_KERNEL_PROFILE
#define TACHYX_LAYOUT_BUILD "kernel-profile"
#else
#define TACHYX_LAYOUT_BUILD "device-layout-" TACHYX_LAYOUT_STR(TACHYX_NETDEV_LAYOUT)
#endif

/* Never called: its only effect is the section's text. */
__attribute__((used, __section__(".init.text"), __cold__)) static void tachyx_layout_record(void)
{
    /* An ELF note: name "Tachyx", type 1, the text as its descriptor. */
    __asm__ volatile(".pushsection .note.tachyx.layout,\"\",%%note\n\t.balign 4\n\t.long 7\n\t"
                     ".long .Ltachyx_layout_end - .Ltachyx_layout_start\n\t.long 1\n\t.asciz \"Tachyx\"\n\t"
                     ".balign 4\n.Ltachyx_layout_start:\n\t.popsection"
                     :
                     :);
    TACHYX_LAYOUT_LINE("tachyx-layout 1");
    TACHYX_LAYOUT_LINE("config " TACHYX_LAYOUT_CONFIG);
    TACHYX_LAYOUT_LINE("build " TACHYX_LAYOUT_BUILD);
    TACHYX_LAYOUT_FIELDS(TACHYX_LAYOUT_EMIT)
    TACHYX_LAYOUT_VALUE("digest", tachyx_layout_digest());
    __asm__ volatile(".pushsection .note.tachyx.layout,\"\",%%note\n.Ltachyx_layout_end:\n\t.balign 4\n\t"
                     ".popsection"
                     :
                     :);
}
#endif

#endif
