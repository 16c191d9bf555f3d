/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
// The one way in to the layer's private record, tachyx_cpu_g, for the tests,
// the fuzz targets and the benchmarks of the host build: the layer defines
// tachyx_cpu_record() there and nowhere else. Through it a test reads what the
// public functions do not report (the bucket, the template, the thread's
// handle) or puts the record in the state a case starts from. Whoever reads a
// word that another context writes reads it with READ_ONCE, as the layer does.
// Nothing outside tests/, fuzz/ and bench/ includes this header.
#ifndef TACHYX_TESTS_TACHYX_CPU_PEER_H
#define TACHYX_TESTS_TACHYX_CPU_PEER_H

#ifndef TACHYX_HOST
#error "the layer's record is reachable in host builds only"
#endif

#include "cpu/tachyx_cpu_record.h"

#endif
