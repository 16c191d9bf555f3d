-- SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
-- Wireshark/tshark dissector for the Tachyx STREAM payload: the UDP payload
-- that starts a CPU generator run (the trigger) and that every packet of
-- the stream repeats. Runs inside Wireshark or tshark:
--   tshark -X lua_script:tools/wireshark/tachyx.lua -r FILE -Y tachyx \
--          -T fields -e tachyx.kbps -e tachyx.copies
-- The format is described in docs/stream-format.md: a 15-byte signature,
-- one byte the layer does not read, then the copies and the rate in kbit/s
-- as 32-bit words in network byte order; zero padding to the frame size.
-- Behind the fields, a copy sent by a tachyx-sim device under test carries
-- the mark "SEQ#" and its sequence number; a stop from tachyx-sim's
-- measuring device has the signature "STOP..........." instead.

local tachyx = Proto("tachyx", "Tachyx STREAM")

local f_signature = ProtoField.string("tachyx.signature", "Signature")
local f_free = ProtoField.uint8("tachyx.free", "Unread byte", base.HEX)
local f_copies = ProtoField.uint32("tachyx.copies", "Copies", base.DEC)
local f_kbps = ProtoField.uint32("tachyx.kbps", "Rate (kbit/s)", base.DEC)
local f_padding = ProtoField.bytes("tachyx.padding", "Padding")
local f_sequence = ProtoField.uint32("tachyx.sequence", "Sequence number", base.DEC)
local f_stop = ProtoField.bool("tachyx.stop", "Stop (tachyx-sim)")
tachyx.fields = { f_signature, f_free, f_copies, f_kbps, f_padding, f_sequence, f_stop }

local SIGNATURE = "STREAM........."
local SIGNATURE_BYTES = 15
local COPIES_OFFSET = 16
local KBPS_OFFSET = 20
local START_BYTES = 24
local SEQUENCE_MARK = "SEQ#"
local SEQUENCE_END = 32
local STOP_SIGNATURE = "STOP..........."

local function dissect(buffer, pinfo, tree)
    if buffer:len() < SIGNATURE_BYTES then
        return 0
    end
    if buffer(0, SIGNATURE_BYTES):string() == STOP_SIGNATURE then
        pinfo.cols.protocol = "TACHYX"
        pinfo.cols.info = "STOP: the measuring device ends the run"
        local t = tree:add(tachyx, buffer(), "Tachyx stop")
        t:add(f_stop, buffer(0, SIGNATURE_BYTES), true)
        return buffer:len()
    end
    if buffer(0, SIGNATURE_BYTES):string() ~= SIGNATURE then
        return 0
    end
    pinfo.cols.protocol = "TACHYX"
    local t = tree:add(tachyx, buffer(), "Tachyx STREAM")
    t:add(f_signature, buffer(0, SIGNATURE_BYTES))
    if buffer:len() < START_BYTES then
        -- Counted by an analyzer, but too short to start a generator.
        pinfo.cols.info = "STREAM (no copies and rate: too short to start a generator)"
        return buffer:len()
    end
    local copies = buffer(COPIES_OFFSET, 4):uint()
    local kbps = buffer(KBPS_OFFSET, 4):uint()
    pinfo.cols.info = string.format("STREAM: %u copies at %u kbit/s", copies, kbps)
    t:add(f_free, buffer(SIGNATURE_BYTES, 1))
    t:add(f_copies, buffer(COPIES_OFFSET, 4))
    t:add(f_kbps, buffer(KBPS_OFFSET, 4))
    local rest = START_BYTES
    if buffer:len() >= SEQUENCE_END and buffer(START_BYTES, 4):string() == SEQUENCE_MARK then
        local sequence = buffer(START_BYTES + 4, 4):uint()
        t:add(f_sequence, buffer(START_BYTES + 4, 4))
        pinfo.cols.info = string.format("STREAM: %u copies at %u kbit/s, copy %u", copies, kbps, sequence)
        rest = SEQUENCE_END
    end
    if buffer:len() > rest then
        t:add(f_padding, buffer(rest))
    end
    return buffer:len()
end

function tachyx.dissector(buffer, pinfo, tree)
    return dissect(buffer, pinfo, tree)
end

-- Any UDP payload that starts with the signature, whatever its ports.
local function heuristic(buffer, pinfo, tree)
    return dissect(buffer, pinfo, tree) > 0
end
tachyx:register_heuristic("udp", heuristic)
-- A port that another dissector claims: Decode As... TACHYX, or
-- -o udp.try_heuristic_first:TRUE.
DissectorTable.get("udp.port"):add_for_decode_as(tachyx)
