// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim's packet rings: the flow filter run by a small classic BPF
// interpreter over a table of frames (any user), and, as root, the rings on
// a veth pair between two network namespaces made for the test: the filter
// in the kernel, the transmit ring's exact count, a receive ring too small
// on purpose and the kernel's drops. Counts are asserted, never times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/tachyx_sim/packet_ring.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::RingFlow;

const RingFlow kFlow{0x0A000001, 0x0A000002, 5000, 6000};

void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}

// What goes between the addresses and the IPv4 header.
struct Frame {
    std::vector<uint16_t> tags;  // TPID, TCI pairs
    bool pppoe = false;
    uint16_t ethertype = 0x0800;
    uint8_t pppoe_code = 0;
    uint16_t ppp_protocol = 0x0021;
    uint8_t ip_version = 4;
    uint8_t ihl = 5;
    uint8_t protocol = 17;
    uint16_t fragment = 0x4000;  // don't fragment, offset 0
    RingFlow flow = kFlow;
    size_t length = 64;
    uint32_t sequence = 0;  // in the payload
};

Bytes build(const Frame &f)
{
    Bytes b = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
    for (uint16_t t : f.tags)
        put16(b, t);
    const size_t l2 = b.size() + 2 + (f.pppoe ? 8 : 0);
    const size_t ip_length = f.length > l2 ? f.length - l2 : 0;
    if (f.pppoe) {
        put16(b, 0x8864);
        b.push_back(0x11);
        b.push_back(f.pppoe_code);
        put16(b, 0x1234);
        put16(b, uint16_t(ip_length + 2));
        put16(b, f.ppp_protocol);
    } else {
        put16(b, f.ethertype);
    }
    b.push_back(uint8_t(f.ip_version << 4 | f.ihl));
    b.push_back(0);
    put16(b, uint16_t(ip_length));
    put16(b, 1);
    put16(b, f.fragment);
    b.push_back(64);
    b.push_back(f.protocol);
    put16(b, 0);
    put32(b, f.flow.src);
    put32(b, f.flow.dst);
    for (int i = 5; i < f.ihl; ++i)
        put32(b, 0x01010101);  // no-operation options
    put16(b, f.flow.sport);
    put16(b, f.flow.dport);
    put16(b, 8 + 4);
    put16(b, 0);
    put32(b, f.sequence);
    if (b.size() < f.length)
        b.resize(f.length, 0);
    return b;
}

// The classic BPF the filter is made of, as the kernel runs it over a
// frame; `tag_taken`: the kernel took the outer VLAN tag out of the frame.
uint32_t run_filter(const std::vector<sock_filter> &code, const Bytes &frame, bool tag_taken)
{
    uint32_t a = 0, x = 0;
    auto load = [&](uint32_t at, size_t size, uint32_t &out) {
        if (at > frame.size() || frame.size() - at < size)
            return false;
        out = 0;
        for (size_t i = 0; i < size; ++i)
            out = out << 8 | frame[at + i];
        return true;
    };
    for (size_t pc = 0; pc < code.size(); ++pc) {
        const sock_filter &i = code[pc];
        switch (i.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            if (i.k == uint32_t(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT)) {
                a = tag_taken;
                break;
            }
            if (!load(i.k, 4, a))
                return 0;
            break;
        case BPF_LD | BPF_H | BPF_ABS:
            if (!load(i.k, 2, a))
                return 0;
            break;
        case BPF_LD | BPF_B | BPF_ABS:
            if (!load(i.k, 1, a))
                return 0;
            break;
        case BPF_LD | BPF_H | BPF_IND:
            if (!load(x + i.k, 2, a))
                return 0;
            break;
        case BPF_LDX | BPF_B | BPF_MSH:
            if (!load(i.k, 1, x))
                return 0;
            x = (x & 0xF) * 4;
            break;
        case BPF_ALU | BPF_AND | BPF_K: a &= i.k; break;
        case BPF_JMP | BPF_JEQ | BPF_K: pc += a == i.k ? i.jt : i.jf; break;
        case BPF_JMP | BPF_JSET | BPF_K: pc += (a & i.k) ? i.jt : i.jf; break;
        case BPF_RET | BPF_K: return i.k;
        default: ADD_FAILURE() << "instruction " << pc << ": code 0x" << std::hex << i.code; return 0;
        }
    }
    ADD_FAILURE() << "the program ran off its end";
    return 0;
}

struct FilterCase {
    const char *name;
    Frame frame;
    bool passes;
};

Frame with(void (*change)(Frame &))
{
    Frame f;
    change(f);
    return f;
}

const FilterCase kFilterCases[] = {
    {"Plain", Frame{}, true},
    {"Vlan", with([](Frame &f) {
         f.tags = {0x8100, 100};
     }),
     true},
    {"QinQ", with([](Frame &f) {
         f.tags = {0x88A8, 200, 0x8100, 100};
     }),
     true},
    {"DoubleVlan", with([](Frame &f) {
         f.tags = {0x8100, 200, 0x8100, 100};
     }),
     true},
    {"OldQinQ", with([](Frame &f) {
         f.tags = {0x9100, 200, 0x8100, 100};
     }),
     true},
    {"Pppoe", with([](Frame &f) { f.pppoe = true; }), true},
    {"PppoeInVlan", with([](Frame &f) {
         f.pppoe = true, f.tags = {0x8100, 7};
     }),
     true},
    {"PppoeInQinQ", with([](Frame &f) {
         f.pppoe = true, f.tags = {0x88A8, 8, 0x8100, 7};
     }),
     true},
    {"IpOptions", with([](Frame &f) { f.ihl = 7; }), true},
    {"VlanIpOptions", with([](Frame &f) {
         f.ihl = 6, f.tags = {0x8100, 1};
     }),
     true},
    {"Jumbo", with([](Frame &f) { f.length = 9000; }), true},
    {"OtherSource", with([](Frame &f) { f.flow.src = 0x0A000003; }), false},
    {"OtherDestination", with([](Frame &f) { f.flow.dst = 0x0A000003; }), false},
    {"OtherSourcePort", with([](Frame &f) { f.flow.sport = 5001; }), false},
    {"OtherDestinationPort", with([](Frame &f) { f.flow.dport = 6001; }), false},
    {"Reversed", with([](Frame &f) {
         f.flow = RingFlow{kFlow.dst, kFlow.src, kFlow.dport, kFlow.sport};
     }),
     false},
    {"Tcp", with([](Frame &f) { f.protocol = 6; }), false},
    {"VlanTcp", with([](Frame &f) {
         f.protocol = 6, f.tags = {0x8100, 100};
     }),
     false},
    {"IpVersion6", with([](Frame &f) { f.ip_version = 6; }), false},
    {"LaterFragment", with([](Frame &f) { f.fragment = 0x00B9; }), false},
    {"Arp", with([](Frame &f) { f.ethertype = 0x0806; }), false},
    {"Ipv6Type", with([](Frame &f) { f.ethertype = 0x86DD; }), false},
    {"PppoeDiscovery", with([](Frame &f) { f.pppoe = true, f.pppoe_code = 0x09; }), false},
    {"PppNotIpv4", with([](Frame &f) { f.pppoe = true, f.ppp_protocol = 0x0057; }), false},
    {"ThreeTags", with([](Frame &f) { f.tags = {0x88A8, 1, 0x8100, 2, 0x8100, 3}; }), false},
    {"PppoeBehindThreeTags", with([](Frame &f) { f.pppoe = true, f.tags = {0x88A8, 1, 0x8100, 2, 0x8100, 3}; }), false},
};

class FlowFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(FlowFilter, PassesOnlyTheFlow)
{
    const FilterCase &c = GetParam();
    const auto code = sim::flow_filter(kFlow);
    ASSERT_LE(code.size(), size_t(BPF_MAXINSNS));
    const Bytes frame = build(c.frame);
    EXPECT_EQ(run_filter(code, frame, false) != 0, c.passes);
    // The same frame with the outer tag taken out by the kernel.
    if (!c.frame.tags.empty() && (c.frame.tags[0] == 0x8100 || c.frame.tags[0] == 0x88A8)) {
        Bytes taken = frame;
        taken.erase(taken.begin() + 12, taken.begin() + 16);
        EXPECT_EQ(run_filter(code, taken, true) != 0, c.passes) << "outer tag taken out";
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, FlowFilter, testing::ValuesIn(kFilterCases),
                         [](const testing::TestParamInfo<FilterCase> &i) { return std::string(i.param.name); });

TEST(FlowFilterEdges, TruncatedFramesAreRefused)
{
    // A frame cut anywhere before its ports end is refused, not read past.
    const auto code = sim::flow_filter(kFlow);
    for (const Frame &f : {Frame{}, with([](Frame &g) {
                               g.tags = {0x88A8, 1, 0x8100, 2};
                           }),
                           with([](Frame &g) { g.pppoe = true; })}) {
        Bytes whole = build(f);
        const size_t ports_end = 12 + 2 * f.tags.size() + 2 + (f.pppoe ? 8 : 0) + 20 + 4;
        ASSERT_NE(run_filter(code, whole, false), 0u);
        for (size_t cut = 0; cut < ports_end; ++cut) {
            Bytes part(whole.begin(), whole.begin() + long(cut));
            EXPECT_EQ(run_filter(code, part, false), 0u) << "cut at " << cut;
        }
    }
}

TEST(FlowFilterEdges, WholeFrameIsKept)
{
    // What the filter passes is not cut short, jumbo frames included.
    Frame f;
    f.length = 9000;
    EXPECT_GE(run_filter(sim::flow_filter(kFlow), build(f), false), 9000u);
}

// ---------------------------------------------------------------- veth --

bool is_root() { return ::geteuid() == 0; }

int run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Two network namespaces joined by a veth pair, made for the test suite;
// a socket opened while the thread is in one of them stays there.
class Veth : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (!is_root() || run("ip -V") != 0)
            return;
        const std::string tag = std::to_string(::getpid());
        ns_[0] = "tachyx-ring-" + tag + "-a";
        ns_[1] = "tachyx-ring-" + tag + "-b";
        const bool made =
            run("ip netns add " + ns_[0]) == 0 && run("ip netns add " + ns_[1]) == 0 &&
            run("ip link add ring0 netns " + ns_[0] + " type veth peer name ring1 netns " + ns_[1]) == 0 &&
            run("ip -n " + ns_[0] + " link set ring0 up") == 0 && run("ip -n " + ns_[1] + " link set ring1 up") == 0;
        if (!made) {
            TearDownTestSuite();
            return;
        }
        ready_ = true;
    }
    static void TearDownTestSuite()
    {
        for (std::string &n : ns_)
            if (!n.empty())
                run("ip netns del " + n);
        ns_[0].clear();
        ns_[1].clear();
        ready_ = false;
    }
    void SetUp() override
    {
        if (!is_root())
            GTEST_SKIP() << "the veth cases need root (network namespaces, raw sockets): not root, skipped";
        if (!ready_)
            GTEST_SKIP() << "the veth cases need ip (iproute2) and network namespaces: not "
                            "available, skipped";
    }

    // Runs `make` with the calling thread in namespace `side` (0 sends on
    // ring0, 1 receives on ring1), then comes back.
    template <typename F> static auto in_namespace(int side, F make)
    {
        int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int there = ::open(("/run/netns/" + ns_[side]).c_str(), O_RDONLY | O_CLOEXEC);
        if (home < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter the test's network namespace");
        struct Back {
            int home, there;
            ~Back()
            {
                ::setns(home, CLONE_NEWNET);
                ::close(home);
                ::close(there);
            }
        } back{home, there};
        return make();
    }
    static std::unique_ptr<sim::TxRing> sender(const sim::TxRingOptions &o = {})
    {
        return in_namespace(0, [&] { return std::make_unique<sim::TxRing>("ring0", o); });
    }
    static std::unique_ptr<sim::RxRing> receiver(const sim::RxRingOptions &o)
    {
        return in_namespace(1, [&] { return std::make_unique<sim::RxRing>("ring1", o); });
    }

    // Every frame waiting in the ring, until none comes for 300 ms.
    static std::vector<Bytes> collect(sim::RxRing &rx, std::vector<sim::RxView> *views = nullptr)
    {
        std::vector<Bytes> out;
        sim::RxView v{};
        while (rx.next(v, 300) == 1) {
            out.emplace_back();
            sim::RxRing::copy_frame(v, out.back());
            if (views)
                views->push_back(v);
        }
        return out;
    }

    static std::string ns_[2];
    static bool ready_;
};
std::string Veth::ns_[2];
bool Veth::ready_ = false;

int64_t realtime_now()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The index of the first frame that differs, or -1 when all are equal.
long first_difference(const std::vector<Bytes> &got, const std::vector<Bytes> &want)
{
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (got[i] != want[i])
            return long(i);
    return got.size() == want.size() ? -1 : long(std::min(got.size(), want.size()));
}

TEST_F(Veth, KernelFilterPassesTheFlowInEveryEncapsulationAndKeepsItsBytes)
{
    auto rx = receiver(sim::rx_ring_for_rate(kFlow, 1000, 1514));
    auto tx = sender();
    std::vector<Bytes> flow_frames, others;
    for (const FilterCase &c : kFilterCases) {
        if (c.frame.length > 1514)
            continue;  // above the veth's MTU
        (c.passes ? flow_frames : others).push_back(build(c.frame));
    }
    const int64_t before = realtime_now();
    // Interleaved: each flow frame behind every other kind once.
    for (size_t i = 0; i < flow_frames.size(); ++i) {
        for (const Bytes &o : others)
            ASSERT_TRUE(tx->queue(o.data(), o.size()));
        ASSERT_TRUE(tx->queue(flow_frames[i].data(), flow_frames[i].size()));
    }
    ASSERT_TRUE(tx->flush());
    ASSERT_TRUE(tx->drain(2000));
    std::vector<sim::RxView> views;
    std::vector<Bytes> got = collect(*rx, &views);
    const int64_t after = realtime_now();
    // The kernel took the outer tag out of the frame; the copy puts it back.
    EXPECT_EQ(got.size(), flow_frames.size());
    EXPECT_EQ(first_difference(got, flow_frames), -1) << "the frames received are not the flow's, in order";
    for (const sim::RxView &v : views) {
        EXPECT_GE(v.realtime_ns, before);
        EXPECT_LE(v.realtime_ns, after);
        EXPECT_FALSE(v.hardware_time);
    }
    sim::RxRingStats st = rx->statistics();
    EXPECT_EQ(st.packets, flow_frames.size());
    EXPECT_EQ(st.drops, 0u);
    EXPECT_EQ(tx->stats().queued, flow_frames.size() * (others.size() + 1));
    EXPECT_EQ(tx->stats().rejected, 0u);
}

// Reads frames on its own thread until `want` arrived or none came for
// two seconds.
class Reader {
  public:
    Reader(sim::RxRing &rx, size_t want)
        : thread_([this, &rx, want] {
              sim::RxView v{};
              while (frames.size() < want && rx.next(v, 2000) == 1) {
                  frames.emplace_back();
                  sim::RxRing::copy_frame(v, frames.back());
              }
          })
    {
    }
    void join() { thread_.join(); }
    std::vector<Bytes> frames;

  private:
    std::thread thread_;
};

TEST_F(Veth, TransmitRingSendsExactlyTheFramesInOrder)
{
    // In batches like a tick's, around the ring's end several times.
    constexpr uint32_t kFrames = 30000;
    auto rx = receiver(sim::rx_ring_for_rate(kFlow, kFrames, 64, 1.0));
    for (bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "qdisc bypass" : "queueing path");
        sim::TxRingOptions o;
        o.max_frame = 128;
        o.ring_bytes = 1u << 20;  // a few thousand slots
        o.qdisc_bypass = bypass;
        auto tx = sender(o);
        ASSERT_LT(tx->slots(), kFrames / 4);
        Frame f;
        std::vector<Bytes> want;
        for (uint32_t i = 0; i < kFrames; ++i) {
            f.sequence = i;
            want.push_back(build(f));
        }
        Reader reader(*rx, kFrames);
        std::vector<sim::FrameRef> refs;
        for (uint32_t i = 0; i < kFrames;) {
            refs.clear();
            for (uint32_t k = 0; k < 700 && i < kFrames; ++k, ++i)
                refs.push_back(sim::FrameRef{want[i].data(), want[i].size()});
            ASSERT_EQ(tx->send_batch(refs.data(), refs.size()), refs.size());
        }
        EXPECT_TRUE(tx->drain(5000));
        reader.join();
        EXPECT_EQ(tx->stats().queued, kFrames);
        EXPECT_EQ(tx->stats().rejected, 0u);
        EXPECT_LE(tx->stats().kicks, kFrames / 50) << "a kick per batch, not per frame";
        // What the kernel counted for the receiving socket: every frame
        // once, whether the reader kept up or not.
        sim::RxRingStats st = rx->statistics();
        EXPECT_EQ(st.packets, uint64_t(kFrames) * (bypass ? 2 : 1));
        EXPECT_EQ(st.drops, 0u);
        EXPECT_EQ(reader.frames.size(), kFrames);
        EXPECT_EQ(first_difference(reader.frames, want), -1) << "not the frames sent, in order";
    }
}

TEST_F(Veth, TransmitRingRefusesFramesTheInterfaceCannotTake)
{
    sim::TxRingOptions o;
    o.max_frame = 9000;
    auto tx = sender(o);
    ASSERT_EQ(tx->mtu(), 1500u);
    Frame big;
    big.length = 1515;
    Bytes b = build(big);
    EXPECT_FALSE(tx->queue(b.data(), b.size()));
    big.tags = {0x8100, 5};
    big.length = 1518;  // a tagged frame may be 4 bytes longer
    b = build(big);
    EXPECT_TRUE(tx->queue(b.data(), b.size()));
    EXPECT_FALSE(tx->queue(b.data(), 10));
    EXPECT_TRUE(tx->flush());
    EXPECT_TRUE(tx->drain(2000));
    EXPECT_EQ(tx->stats().queued, 1u);
    EXPECT_EQ(tx->stats().rejected, 2u);
}

TEST_F(Veth, ReceiveRingTooSmallShowsTheKernelsDrops)
{
    // Two 64 KiB blocks hold about a hundred 1000-byte frames; nothing is
    // read while the frames arrive.
    sim::RxRingOptions ro;
    ro.flow = kFlow;
    ro.block_size = 1u << 16;
    ro.blocks = 2;
    auto rx = receiver(ro);
    auto tx = sender();
    constexpr uint32_t kFrames = 3000;
    Frame f;
    f.length = 1000;
    for (uint32_t i = 0; i < kFrames; ++i) {
        f.sequence = i;
        Bytes b = build(f);
        ASSERT_TRUE(tx->queue(b.data(), b.size()));
        if (i % 100 == 99) {
            ASSERT_TRUE(tx->flush());
        }
    }
    ASSERT_TRUE(tx->flush());
    ASSERT_TRUE(tx->drain(5000));
    // The frames reach the receiving socket from the backlog of the
    // sender's CPU: wait until the kernel has counted each of them.
    for (int i = 0; i < 2000 && rx->statistics().packets < kFrames; ++i)
        ::usleep(1000);
    const size_t got = collect(*rx).size();
    const sim::RxRingStats st = rx->statistics();
    EXPECT_EQ(st.packets, kFrames);
    EXPECT_GT(st.drops, 0u);
    EXPECT_EQ(got + st.drops, kFrames) << "every frame either read or counted as dropped";
    EXPECT_GT(st.freezes, 0u);
}

// ------------------------------------------------ tachyx-sim over veth --

// tachyx-sim run in one of the namespaces, its output in files.
class SimProcess {
  public:
    SimProcess(const std::string &ns, const std::vector<std::string> &args, const std::string &dir,
               const std::string &name)
        : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err")
    {
        const char *env = std::getenv("TACHYX_SIM");
        const std::string path = env ? env : TACHYX_SIM_PATH;
        const std::string netns = "/run/netns/" + ns;
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
            int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // A process group of its own: its device processes stop with it.
            if (fd < 0 || o < 0 || e < 0 || ::setns(fd, CLONE_NEWNET) != 0 || ::setpgid(0, 0) != 0)
                ::_exit(90);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char *> argv{const_cast<char *>(path.c_str())};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(91);
        }
    }
    ~SimProcess()
    {
        if (pid_ > 0 && status_ < 0) {
            ::kill(-pid_, SIGKILL);
            wait();
        }
    }
    int wait()
    {
        if (status_ >= 0 || pid_ <= 0)
            return status_;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    // True once the process holds a packet socket bound for every protocol
    // and running (the kernel's table of its namespace).
    bool listening() const
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/net/packet");
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sk, refs, type, proto, iface, running;
            f >> sk >> refs >> type >> proto >> iface >> running;
            if (proto == "0003" && running == "1")
                return true;
        }
        return false;
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

  private:
    static std::string slurp(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

long long json_number(const std::string &json, const std::string &key)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\": *(-?[0-9]+)")))
        return -1;
    return std::stoll(m[1]);
}

class SimOverVeth : public Veth {
  protected:
    void SetUp() override
    {
        Veth::SetUp();
        if (IsSkipped())
            return;
        char tmpl[] = "/tmp/tachyx-ring-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        if (!dir_.empty())
            run("rm -rf " + dir_);
    }
    // generate -> analyze with `frames` frames of `size` bytes at `kbps`;
    // `stopped`: the analyzer, its ring made small (256 KiB), is stopped
    // (SIGSTOP) while the frames arrive.
    struct Outcome {
        int generate, analyze;
        std::string json, err;
    };
    Outcome across(uint32_t frames, uint32_t size, uint32_t kbps, bool stopped)
    {
        const std::string n = std::to_string(frames), sz = std::to_string(size), k = std::to_string(kbps);
        std::vector<std::string> args{"analyze", "--copies", n, "--frame-size", sz, "--kbps", k, "--json"};
        if (stopped) {
            for (const char *a : {"--duration", "3", "--rx-ring", "256"})
                args.push_back(a);
        } else {
            args.push_back("--duration");
            args.push_back("20");
        }
        args.push_back("iface:ring1");
        SimProcess analyze(ns_[1], args, dir_, "analyze");
        for (int i = 0; i < 5000 && !analyze.listening(); ++i)
            ::usleep(1000);
        EXPECT_TRUE(analyze.listening()) << analyze.err();
        if (stopped)
            ::kill(-analyze.pid(), SIGSTOP);
        SimProcess generate(ns_[0], {"generate", "--copies", n, "--frame-size", sz, "--kbps", k, "iface:ring0"}, dir_,
                            "generate");
        Outcome o{generate.wait(), 0, "", ""};
        if (stopped)
            ::kill(-analyze.pid(), SIGCONT);
        o.analyze = analyze.wait();
        o.json = analyze.out();
        o.err = analyze.err() + generate.err() + generate.out();
        return o;
    }
    std::string dir_;
};

TEST_F(SimOverVeth, GigabitOf1514ByteFramesIsCountedWhole)
{
    // 0.5 s at 1 Gbit/s.
    const uint32_t frames = 40000;
    Outcome o = across(frames, 1514, 1000000, false);
    EXPECT_EQ(json_number(o.json, "frames_received"), frames) << o.json << o.err;
    EXPECT_EQ(json_number(o.json, "kernel_packets"), frames) << o.json;
    EXPECT_EQ(json_number(o.json, "kernel_drops"), 0) << o.json;
    EXPECT_EQ(json_number(o.json, "lost"), 0) << o.json;
    EXPECT_NE(o.json.find("\"clock\": \"the kernel's receive time of each frame"), std::string::npos) << o.json;
    // Counted whole; a generator that fell behind its ticks on a busy
    // machine is SHORT of the rate, which is no loss.
    if (o.analyze != 0) {
        EXPECT_NE(o.json.find("\"verdict\": \"SHORT\""), std::string::npos) << o.json;
    }
}

TEST_F(SimOverVeth, FramesTheSocketDroppedFailTheRun)
{
    // The analyzer does not read while 5000 frames arrive: its ring holds
    // about 160 of them; the rest the kernel drops for it, and says so.
    const uint32_t frames = 5000;
    Outcome o = across(frames, 1514, 1000000, true);
    EXPECT_EQ(o.analyze, 1) << o.json << o.err;
    const long long drops = json_number(o.json, "kernel_drops");
    EXPECT_GT(drops, 0) << o.json;
    EXPECT_EQ(json_number(o.json, "kernel_packets"), frames) << o.json;
    EXPECT_EQ(json_number(o.json, "lost"), drops) << "every frame not counted was dropped by the kernel\n" << o.json;
    EXPECT_NE(o.json.find("socket dropped " + std::to_string(drops)), std::string::npos) << o.json;
}

}  // namespace
