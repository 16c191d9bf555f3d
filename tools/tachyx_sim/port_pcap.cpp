// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: pcap files: a nanosecond Ethernet capture written by the
// device under test of `generate pcap:`, and captures read (in the
// supervisor, before the run) for `analyze pcap:`.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "tools/tachyx_sim/clock.h"
#include "tools/tachyx_sim/port.h"

namespace sim {

namespace {

// Writes and reads classic pcap files behind the Port interface. The writer puts one file header
// out at construction and then appends a record header and the bytes of each frame; write failures
// are only remembered until close() throws for them, so close() has to be called to learn of them.
// Reading happens in two steps: read_pcap() checks and loads the whole capture into memory in host
// byte order, and the reader port then hands those records out one by one. The two header structs
// are copied to and from the file as raw memory, so their layout is the file format.
struct FileHeader {
    uint32_t magic;
    uint16_t major;
    uint16_t minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};
struct RecordHeader {
    uint32_t sec;
    uint32_t frac;
    uint32_t incl;
    uint32_t orig;
};
static_assert(sizeof(FileHeader) == 24 && sizeof(RecordHeader) == 16, "pcap headers");

constexpr uint32_t kMagicUsec = 0xA1B2C3D4;
constexpr uint32_t kMagicNsec = 0xA1B23C4D;
// This value reads the same in both byte orders, so read_pcap() needs no swapped test for it.
constexpr uint32_t kPcapNg = 0x0A0D0D0A;
constexpr uint32_t kLinkEthernet = 1;
// Announced in written headers, and also the largest record read_pcap() accepts.
constexpr uint32_t kSnapLen = 262144;

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }

class PcapWriter : public SendOnlyPort {
  public:
    PcapWriter(int fd, std::string shown) : shown_(std::move(shown))
    {
        file_ = ::fdopen(fd, "wb");
        // The port owns the descriptor from here on. A throwing constructor runs no destructor, so
        // the descriptor is closed by hand.
        if (!file_) {
            ::close(fd);
            throw RunError(fmt::format("pcap:{}: {}", shown_, errno_text(errno)));
        }
        FileHeader h{kMagicNsec, 2, 4, 0, 0, kSnapLen, kLinkEthernet};
        failed_ = std::fwrite(&h, sizeof h, 1, file_) != 1;
    }
    // Closes the stream without reporting when close() was not called; after close() the pointer
    // is null and nothing happens.
    ~PcapWriter() override
    {
        if (file_)
            std::fclose(file_);
    }
    std::string name() const override { return shown_; }
    size_t send_batch(const FrameView *frames, size_t count) override
    {
        // Shared with close(), so the stream cannot be closed in the middle of a batch.
        std::lock_guard<std::mutex> g(lock_);
        // One clock reading serves the whole batch, so its frames carry equal timestamps.
        const int64_t t = realtime_ns();
        for (size_t i = 0; i < count; ++i) {
            RecordHeader r{uint32_t(t / 1'000'000'000), uint32_t(t % 1'000'000'000), uint32_t(frames[i].length),
                           uint32_t(frames[i].length)};
            // A failed write does not end the batch; the flag makes close() throw later.
            if (!file_ || std::fwrite(&r, sizeof r, 1, file_) != 1 ||
                std::fwrite(frames[i].data, 1, frames[i].length, file_) != frames[i].length) {
                failed_ = true;
                errno_ = errno;
            }
        }
        sent_ += count;
        return count;
    }
    void close() override
    {
        std::lock_guard<std::mutex> g(lock_);
        // A second call returns here, since the first one cleared the pointer.
        if (!file_)
            return;
        // A pipe or a device (pcap:-, /dev/null) cannot be synced.
        bool bad = std::fflush(file_) != 0 || (::fsync(fileno(file_)) != 0 && errno != EINVAL && errno != EROFS);
        if (bad)
            errno_ = errno;
        // fclose() stands first so that it runs even when an earlier step failed; the stream must
        // not be used or closed again after it.
        bad = std::fclose(file_) != 0 || bad || failed_;
        file_ = nullptr;
        if (bad)
            throw RunError(fmt::format("pcap:{}: writing failed: {}", shown_, errno_text(errno_)));
    }

  private:
    std::string shown_;
    std::mutex lock_;
    FILE *file_ = nullptr;
    bool failed_ = false;
    int errno_ = 0;
};

class PcapReader : public Port {
  public:
    PcapReader(std::vector<PcapRecord> records, std::string shown)
        : records_(std::move(records)), shown_(std::move(shown))
    {
    }
    std::string name() const override { return shown_; }
    size_t send_batch(const FrameView *, size_t) override { return 0; }
    int receive(RxFrame &frame, int) override
    {
        // The end of the capture is reported as -1, not as a timeout; the timeout argument is not
        // used because nothing is waited for.
        if (next_ >= records_.size())
            return -1;
        PcapRecord &r = records_[next_++];
        // The bytes are moved out of the record, so a reader can play its capture only once.
        frame.data = std::move(r.data);
        frame.realtime_ns = r.realtime_ns;
        frame.kernel_timestamp = false;
        received_.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }

  private:
    std::vector<PcapRecord> records_;
    std::string shown_;
    size_t next_ = 0;
};

}  // namespace

std::unique_ptr<Port> open_pcap_writer(int fd, const std::string &shown)
{
    return std::make_unique<PcapWriter>(fd, shown);
}

std::unique_ptr<Port> open_pcap_reader(std::vector<PcapRecord> records, const std::string &shown)
{
    return std::make_unique<PcapReader>(std::move(records), shown);
}

std::vector<PcapRecord> read_pcap(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw UsageError(fmt::format("pcap:{}: cannot read: {}", path, errno_text(errno)));
    // Closes the file on each return and throw below.
    std::unique_ptr<FILE, int (*)(FILE *)> guard(f, std::fclose);
    FileHeader h{};
    if (std::fread(&h, sizeof h, 1, f) != 1)
        throw UsageError(fmt::format("pcap:{}: not a pcap file (too short)", path));
    bool swapped = false, nano = false;
    // The magic gives both the byte order and the unit of the fraction field: 0xA1B2C3D4 read as
    // 0xD4C3B2A1 means microseconds from a machine of the other byte order.
    if (h.magic == kMagicUsec || h.magic == kMagicNsec) {
        nano = h.magic == kMagicNsec;
    } else if (swap32(h.magic) == kMagicUsec || swap32(h.magic) == kMagicNsec) {
        swapped = true;
        nano = swap32(h.magic) == kMagicNsec;
    } else if (h.magic == kPcapNg) {
        throw UsageError(fmt::format("pcap:{}: a pcapng file; convert it first (editcap -F pcap IN OUT)", path));
    } else {
        throw UsageError(fmt::format("pcap:{}: not a pcap file (magic 0x{:08x})", path, h.magic));
    }
    uint32_t link = swapped ? swap32(h.linktype) : h.linktype;
    uint16_t major = swapped ? swap16(h.major) : h.major;
    if (major != 2)
        throw UsageError(fmt::format("pcap:{}: unsupported pcap version {}", path, major));
    // Only the low 16 bits are compared, so 0x10000001 still counts as Ethernet.
    if ((link & 0xFFFF) != kLinkEthernet)
        throw UsageError(fmt::format("pcap:{}: not an Ethernet capture (link type {})", path, link & 0xFFFF));
    std::vector<PcapRecord> out;
    for (;;) {
        RecordHeader r{};
        size_t got = std::fread(&r, 1, sizeof r, f);
        // No bytes at a record boundary is the normal end; 1 to 15 bytes are a header cut short.
        if (got == 0)
            break;
        if (got != sizeof r)
            throw UsageError(fmt::format("pcap:{}: truncated record header after {} frames", path, out.size()));
        if (swapped) {
            r.sec = swap32(r.sec);
            r.frac = swap32(r.frac);
            r.incl = swap32(r.incl);
        }
        // Checked after swapping and before the buffer is allocated, so a corrupt length cannot
        // ask for gigabytes.
        if (r.incl > kSnapLen)
            throw UsageError(fmt::format("pcap:{}: record {} claims {} bytes", path, out.size() + 1, r.incl));
        // Widened to 64 bits before multiplying. In a microsecond file, 10 s and 250000 give
        // 10,250,000,000 ns.
        const int64_t ns = int64_t(r.sec) * 1'000'000'000 + (nano ? int64_t(r.frac) : int64_t(r.frac) * 1000);
        PcapRecord rec{ns, Bytes(r.incl)};
        if (r.incl && std::fread(rec.data.data(), 1, r.incl, f) != r.incl)
            throw UsageError(fmt::format("pcap:{}: truncated frame {}", path, out.size() + 1));
        out.push_back(std::move(rec));
    }
    return out;
}

}  // namespace sim
