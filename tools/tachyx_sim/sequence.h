// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: its own marks in the STREAM payload, behind the fields the
// layer reads. A sequence number, stamped by the sending port into each
// copy as it leaves (the layer's template stays as it is), lets the
// measuring device tell a lost frame from a duplicated or reordered one;
// a stop tells a device under test to end its run. Header-only: used by
// the ports, the device processes and the packet rings (docs/stream-format.md).
#ifndef TACHYX_SIM_SEQUENCE_H
#define TACHYX_SIM_SEQUENCE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu/tachyx_wire.h"

namespace sim {

// From the first byte of the UDP payload: the mark, then the number
// (big-endian, the first copy 0). A frame too short for both has neither.
constexpr size_t kSequenceMarkOffset = TACHYX_STREAM_START_BYTES;  // 24
constexpr size_t kSequenceMarkBytes = 4;
constexpr char kSequenceMark[kSequenceMarkBytes + 1] = "SEQ#";
constexpr size_t kSequenceNumberOffset = kSequenceMarkOffset + kSequenceMarkBytes;  // 28
constexpr size_t kSequenceEnd = kSequenceNumberOffset + 4;                          // 32

// The stop's payload begins with this instead of the STREAM signature;
// the frame is otherwise the trigger's, headers and length alike.
constexpr char kStopSignature[TACHYX_STREAM_SIGNATURE_BYTES + 1] = "STOP...........";

// The UDP payload's offset in a STREAM frame: where the signature starts,
// looked for within the headers' possible length; 0 when there is none.
inline size_t stream_payload_offset(const uint8_t *frame, size_t length, const char *signature)
{
    constexpr size_t kHeadersAtMost = 14 + 4 + TACHYX_MAX_HEADERS_BEFORE_IPV4 * 8 + 20 + 8;
    for (size_t i = 14 + 20 + 8; i + TACHYX_STREAM_SIGNATURE_BYTES <= length && i <= kHeadersAtMost; ++i)
        if (std::memcmp(frame + i, signature, TACHYX_STREAM_SIGNATURE_BYTES) == 0)
            return i;
    return 0;
}

// Adds the 16-bit words of `bytes` (an even count at an even offset from
// the UDP header) to a one's complement checksum.
inline uint16_t checksum_add(uint16_t checksum, const uint8_t *bytes, size_t count)
{
    uint32_t sum = uint16_t(~checksum);
    for (size_t i = 0; i + 1 < count; i += 2)
        sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t out = uint16_t(~sum);
    return out == 0 ? 0xFFFF : out;
}

// Stamps `number` into a frame whose mark and number bytes are zero (the
// generator's zero padding) at payload offset `payload`, amending the UDP
// checksum at `payload` - 2 unless it is 0 (none).
inline void write_sequence(uint8_t *frame, size_t payload, uint32_t number)
{
    uint8_t *mark = frame + payload + kSequenceMarkOffset;
    std::memcpy(mark, kSequenceMark, kSequenceMarkBytes);
    mark[4] = uint8_t(number >> 24);
    mark[5] = uint8_t(number >> 16);
    mark[6] = uint8_t(number >> 8);
    mark[7] = uint8_t(number);
    uint8_t *csum = frame + payload - 2;
    const uint16_t old = uint16_t(csum[0] << 8 | csum[1]);
    if (old == 0)
        return;
    const uint16_t now = checksum_add(old, mark, 8);
    csum[0] = uint8_t(now >> 8);
    csum[1] = uint8_t(now);
}

// The sequence number of a frame whose payload is at `payload`, if it has one.
inline bool read_sequence(const uint8_t *frame, size_t length, size_t payload, uint32_t &number)
{
    if (payload == 0 || payload + kSequenceEnd > length)
        return false;
    const uint8_t *mark = frame + payload + kSequenceMarkOffset;
    if (std::memcmp(mark, kSequenceMark, kSequenceMarkBytes) != 0)
        return false;
    number = uint32_t(mark[4]) << 24 | uint32_t(mark[5]) << 16 | uint32_t(mark[6]) << 8 | mark[7];
    return true;
}

}  // namespace sim

#endif
