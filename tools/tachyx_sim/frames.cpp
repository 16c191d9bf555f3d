// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the stream's frames. Runs in the device processes.
#include "tools/tachyx_sim/frames.h"

namespace sim {

namespace {

// The 4-byte switch tag that a trigger of --encap tagged carries; the layer
// does not read it.
constexpr frames::SwitchTag kSwitchTag = {0x00, 0x00, 0x10, 0x01};

}  // namespace

Bytes build_frame(const Config &cfg, bool trigger)
{
    using namespace frames;
    const Encap &e = cfg.encap;
    // The type after the addresses, and the encapsulation headers after it.
    uint16_t first = TACHYX_TYPE_IPV4;
    Bytes inner;
    switch (e.kind) {
    case EncapKind::Eth:
    case EncapKind::Tagged: break;
    case EncapKind::Vlan:
        first = TACHYX_TYPE_8021Q;
        inner = vlan(TACHYX_TYPE_IPV4, e.vid);
        break;
    case EncapKind::QinQ:
        first = TACHYX_TYPE_8021AD;
        inner = cat({vlan(TACHYX_TYPE_8021Q, e.svid), vlan(TACHYX_TYPE_IPV4, e.cvid)});
        break;
    case EncapKind::Pppoe:
        first = TACHYX_TYPE_PPPOE_SESSION;
        // The PPPoE length counts the PPP protocol field and the IPv4 packet.
        inner = pppoe(TACHYX_TYPE_PPP_IPV4, e.session, uint16_t(cfg.frame_size - e.l2_length() + 2));
        break;
    }
    const bool tagged = trigger && e.kind == EncapKind::Tagged;
    Bytes link = cat(
        {tagged ? eth_switch_tagged(first, kSwitchTag, cfg.dst_mac, cfg.src_mac) : eth(first, cfg.dst_mac, cfg.src_mac),
         inner});
    FrameStyle style;
    style.ip_id = 0x0001;
    style.ip_frag = 0x4000;  // don't fragment
    style.pad = 0x00;
    style.checksums = true;
    return stream_frame(link, cfg.flow, cfg.copies, cfg.kbps, cfg.frame_size + (tagged ? TACHYX_SWITCH_TAG_BYTES : 0),
                        style);
}

}  // namespace sim
