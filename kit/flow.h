// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The measured flow on the host side: its IPv4 endpoints and UDP ports, the
// flow key the service core holds for it and the analyzer configuration
// that names it. Used by the tests, the benchmarks, the fuzz harnesses and
// the tools; user space only.
#ifndef TACHYX_KIT_FLOW_H
#define TACHYX_KIT_FLOW_H

#include <cstdint>
#include <string>

#include "cpu/tachyx_cpu.h"

namespace frames {

// An IPv4 address as a host-order word: ip(10, 0, 0, 1) is 10.0.0.1.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

// A UDP flow, addresses and ports in host order. The default flow is
// 10.0.0.1:5000 -> 10.0.0.2:6000.
struct Flow {
    uint32_t src = ip(10, 0, 0, 1);
    uint32_t dst = ip(10, 0, 0, 2);
    uint16_t sport = 5000;
    uint16_t dport = 6000;
};

// The flow key as the service core holds it: network byte order in memory.
tachyx_flow_key_t key_of(const Flow &f);

// The analyzer configuration naming the flow: IPv4 endpoints whose address is
// a host-order word at the start of addr, ports in host order. The families
// may be set otherwise, for the cases that the analyzer refuses.
tachyx_analyzer_cfg_t analyzer_cfg_of(const Flow &f, uint32_t dst_family = TACHYX_FAMILY_IPV4,
                                      uint32_t src_family = TACHYX_FAMILY_IPV4);

// "10.0.0.1" for ip(10, 0, 0, 1).
std::string ipv4_text(uint32_t host_order);
// "10.0.0.1:5000 -> 10.0.0.2:6000".
std::string flow_text(const Flow &f);

}  // namespace frames

#endif
