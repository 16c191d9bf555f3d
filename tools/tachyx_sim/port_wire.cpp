// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the in-memory wire between two device processes, and the
// null port. Run in the device processes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tools/tachyx_sim/clock.h"
#include "tools/tachyx_sim/port.h"
#include "tools/tachyx_sim/sequence.h"

namespace sim {

namespace {

// Carries frames between two processes over a socket, one send and one receive per frame, and
// provides the port that discards what it is given. The wire sender waits when the buffer is full
// and can stamp a running sequence number into each frame long enough to hold one. The receiver
// polls, reads one frame and takes its time from the clock afterwards. Ports that only send share
// the receive defined here, which just sleeps.
constexpr size_t kMaxRecv = 65536;

class WirePort : public Port {
  public:
    explicit WirePort(int fd) : fd_(fd)
    {
        // Asks for 4 MiB each way; the results are not checked, so the kernel may grant less.
        int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~WirePort() override { ::close(fd_); }
    std::string name() const override { return "wire"; }
    size_t send_batch(const FrameView *frames, size_t count) override
    {
        // The wire is lossless: a full buffer makes the sender wait.
        for (size_t i = 0; i < count; ++i) {
            const uint8_t *data = frames[i].data;
            // Offset 0 means stamping is off. A frame too short for the number goes out unchanged
            // and uses none up.
            if (seq_payload_ && seq_payload_ + kSequenceEnd <= frames[i].length) {
                // The number is written into a copy, because the caller's frame is const and may
                // be sent again.
                stamped_.assign(data, data + frames[i].length);
                write_sequence(stamped_.data(), seq_payload_, seq_++);
                data = stamped_.data();
            }
            for (;;) {
                ssize_t n = ::send(fd_, data, frames[i].length, MSG_NOSIGNAL);
                if (n == ssize_t(frames[i].length))
                    break;
                if (n < 0 && errno == EINTR)
                    continue;
                // A short send has no errno of its own and is recorded as EMSGSIZE.
                last_errno_.store(n < 0 ? errno : EMSGSIZE);
                // The failing frame and all after it count as failed: with 32 frames and a failure
                // at index 5, 27 are added and 5 is returned.
                failed_.fetch_add(count - i, std::memory_order_relaxed);
                return i;
            }
            sent_.fetch_add(1, std::memory_order_relaxed);
        }
        return count;
    }
    int receive(RxFrame &frame, int timeout_ms) override
    {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        // A timeout and an interrupting signal both give 0, so the caller can look at its stop
        // flag and call again.
        if (r <= 0)
            return r < 0 && errno != EINTR ? -1 : 0;
        frame.data.resize(kMaxRecv);
        // Does not block even if the data poll() announced is gone; that case gives 0 as well.
        ssize_t n = ::recv(fd_, frame.data.data(), frame.data.size(), MSG_DONTWAIT);
        if (n < 0)
            return errno == EINTR || errno == EAGAIN ? 0 : -1;
        if (n == 0)
            return -1;  // the other end closed
        frame.data.resize(size_t(n));
        frame.realtime_ns = realtime_ns();
        frame.kernel_timestamp = false;
        received_.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    void stamp_sequence(size_t payload, size_t) override
    {
        // Numbering restarts at 0 with each call.
        seq_payload_ = payload;
        seq_ = 0;
    }
    bool stamps_sequence() const override { return seq_payload_ != 0; }

  private:
    int fd_;
    size_t seq_payload_ = 0;  // the payload's offset in the stream's frames, 0: no sequence numbers
    uint32_t seq_ = 0;
    Bytes stamped_;
};

class NullPort : public SendOnlyPort {
  public:
    std::string name() const override { return "null"; }
    size_t send_batch(const FrameView *, size_t count) override
    {
        sent_.fetch_add(count, std::memory_order_relaxed);
        return count;
    }
};

}  // namespace

// Sleeping for the timeout keeps a caller that polls in a loop from spinning.
int SendOnlyPort::receive(RxFrame &, int timeout_ms)
{
    ::usleep(useconds_t(timeout_ms) * 1000);
    return 0;
}

std::unique_ptr<Port> open_wire_port(int fd) { return std::make_unique<WirePort>(fd); }
std::unique_ptr<Port> open_null_port() { return std::make_unique<NullPort>(); }

}  // namespace sim
