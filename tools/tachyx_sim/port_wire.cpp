// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the in-memory wire between two device processes, and the
// null port. Run in the device processes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tools/tachyx_sim/port.h"

namespace sim {

namespace {

constexpr size_t kMaxRecv = 65536;

class WirePort : public Port {
  public:
    explicit WirePort(int fd) : fd_(fd)
    {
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
            for (;;) {
                ssize_t n = ::send(fd_, frames[i].data, frames[i].length, MSG_NOSIGNAL);
                if (n == ssize_t(frames[i].length))
                    break;
                if (n < 0 && errno == EINTR)
                    continue;
                errno_.store(n < 0 ? errno : EMSGSIZE);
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
        if (r <= 0)
            return r < 0 && errno != EINTR ? -1 : 0;
        frame.data.resize(kMaxRecv);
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
    PortStats stats() const override
    {
        PortStats s;
        s.sent = sent_.load();
        s.send_failed = failed_.load();
        s.last_errno = errno_.load();
        s.received = received_.load();
        return s;
    }

  private:
    int fd_;
    std::atomic<int> errno_{0};
    std::atomic<uint64_t> sent_{0}, failed_{0}, received_{0};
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

int SendOnlyPort::receive(RxFrame &, int timeout_ms)
{
    ::usleep(useconds_t(timeout_ms) * 1000);
    return 0;
}

std::unique_ptr<Port> open_wire_port(int fd) { return std::make_unique<WirePort>(fd); }
std::unique_ptr<Port> open_null_port() { return std::make_unique<NullPort>(); }

}  // namespace sim
