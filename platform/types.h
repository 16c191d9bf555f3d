/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* Basic types and compiler helpers shared by the layer and the platform.
 * Freestanding: nothing here includes a libc header. */
#ifndef TACHYX_PLATFORM_TYPES_H
#define TACHYX_PLATFORM_TYPES_H

#ifndef TACHYX_FIXED_WIDTH_TYPES
#define TACHYX_FIXED_WIDTH_TYPES /* as cpu/tachyx_cpu.h defines them */
typedef __UINT8_TYPE__ u8;
typedef __UINT16_TYPE__ u16;
typedef __UINT32_TYPE__ u32;
#endif
typedef signed int s32;
typedef unsigned long long u64;
typedef __SIZE_TYPE__ size_t;
typedef unsigned int gfp_t;

/* The declarations read as C too: scripts/check/abi.sh takes the prototypes
 * of the kernel functions the layer calls from them. */
#ifndef __cplusplus
#define bool _Bool
#define true 1
#define false 0
#define static_assert _Static_assert
#endif

static_assert(sizeof(u16) == 2, "u16");
static_assert(sizeof(u32) == 4, "u32");
static_assert(sizeof(unsigned long) == sizeof(void *), "unsigned long holds a pointer");

#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void *)0)
#endif
#endif

#ifdef __cplusplus
#define TACHYX_EXTERN_C_BEGIN extern "C" {
#define TACHYX_EXTERN_C_END }
#else
#define TACHYX_EXTERN_C_BEGIN
#define TACHYX_EXTERN_C_END
#endif

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

/* Kernel init/exit sections for the module's initialisation and exit code. */
#define TACHYX_INIT_TEXT __attribute__((__section__(".init.text"), __cold__))
#define TACHYX_EXIT_TEXT __attribute__((__section__(".exit.text"), __cold__))

#endif
