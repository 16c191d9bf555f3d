// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The measured flow's key, analyzer configuration and text (kit/flow.h);
// user space only.
#include "kit/flow.h"

#include <cstring>

#include "kit/frames.h"

namespace frames {

// Converts a host-order Flow into the forms its users take. The key is serialized in network byte
// order as source, destination, source port, destination port, while the analyzer configuration
// keeps host order, so the two are not interchangeable. The text functions print an address from
// its top byte down.
tachyx_flow_key_t key_of(const Flow &f)
{
    Bytes b;
    put32(b, f.src);
    put32(b, f.dst);
    put16(b, f.sport);
    put16(b, f.dport);
    tachyx_flow_key_t k;
    static_assert(sizeof k == 12, "flow key: two addresses, two ports");
    std::memcpy(&k, b.data(), sizeof k);
    return k;
}

tachyx_analyzer_cfg_t analyzer_cfg_of(const Flow &f, uint32_t dst_family, uint32_t src_family)
{
    tachyx_analyzer_cfg_t cfg{};
    cfg.dst.family = dst_family;
    // Copies the word as it lies in host memory; any addr bytes past it stay zero from cfg{}.
    std::memcpy(cfg.dst.addr, &f.dst, sizeof f.dst);
    cfg.dst.port = f.dport;
    cfg.src.family = src_family;
    std::memcpy(cfg.src.addr, &f.src, sizeof f.src);
    cfg.src.port = f.sport;
    return cfg;
}

std::string ipv4_text(uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

std::string flow_text(const Flow &f)
{
    return ipv4_text(f.src) + ":" + std::to_string(f.sport) + " -> " + ipv4_text(f.dst) + ":" + std::to_string(f.dport);
}

}  // namespace frames
