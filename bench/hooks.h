/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
// Cheap forms of three platform calls, for measured loops only.
//
// The benchmark programs link with fkb_alloc, fkb_free and do_gettimeofday
// wrapped (see bench/CMakeLists.txt): every call the layer or the host makes
// goes to a wrapper here, which passes it on to the host platform unless a
// benchmark has switched that call over:
//  - counted release: fkb_free only counts (the buffer stays live, so the
//    same buffer can be handed to the parser again); for the analyzer path,
//    whose per-frame release is not the layer's own work;
//  - stub clock: do_gettimeofday returns a bench-own time that moves one
//    microsecond per call, instead of the host's clock (which takes a mutex);
//  - clone pool: fkb_alloc/fkb_free of clone descriptors use a free list,
//    the way a kernel's fast-buffer pool shared with the receive path does
//    (a pop and a push, each under a spinlock taken with interrupts saved,
//    and the master's user count dropped on release), instead of the host's
//    accounting (a mutex and a hash map per call).
// Switch them only around a loop on one thread, and back off before the
// host platform is used again; the host's accounting never sees what the
// cheap forms did, so a counted release must be given back with
// bench::release_for_real.
#ifndef TACHYX_BENCH_HOOKS_H
#define TACHYX_BENCH_HOOKS_H

#include <cstdint>

#include "platform/nbuff.h"

namespace bench {

void counted_release(bool on);
uint64_t releases_counted();

void stub_clock(bool on);
uint64_t clock_reads();

void clone_pool(bool on);
uint64_t pool_clones();  // clones taken from the pool so far

// Releases through the host platform whatever the switches say.
void release_for_real(nbuff_t n);

}  // namespace bench

#endif
