// tachyx-sim driven as a user drives it: command lines in, reports, JSON,
// pcaps and exit statuses out. Counts are asserted, never times: rates are
// reported, not checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string sim_path()
{
    const char *env = std::getenv("TACHYX_SIM");
    return env ? env : TACHYX_SIM_PATH;
}

std::string scratch()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/tachyx-sim-test-XXXXXX";
        const char *d = ::mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// The scratch directory goes when the run ends.
struct ScratchCleanup : testing::Environment {
    void TearDown() override { std::system(("rm -rf " + scratch()).c_str()); }
};
const auto *const kCleanup = testing::AddGlobalTestEnvironment(new ScratchCleanup);

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs a shell command line with stdout and stderr captured.
Result shell(const std::string &command)
{
    static int n = 0;
    std::string base = scratch() + "/run" + std::to_string(++n);
    std::string line = command + " >" + base + ".out 2>" + base + ".err </dev/null";
    int rc = std::system(line.c_str());
    Result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + (WIFSIGNALED(rc) ? WTERMSIG(rc) : 0), slurp(base + ".out"),
          slurp(base + ".err")};
    return r;
}

Result sim(const std::string &args) { return shell(sim_path() + " " + args); }

std::string describe(const Result &r)
{
    return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "\n--- stderr\n" + r.err;
}

// The number after "key": within the object that follows "section":.
long long field(const std::string &json, const std::string &section, const std::string &key)
{
    size_t at = section.empty() ? 0 : json.find("\"" + section + "\":");
    if (at == std::string::npos)
        return -1;
    std::regex re("\"" + key + "\": (-?[0-9]+)");
    std::smatch m;
    std::string rest = json.substr(at);
    if (!std::regex_search(rest, m, re))
        return -1;
    return std::stoll(m[1]);
}

std::string text_field(const std::string &json, const std::string &key)
{
    std::regex re("\"" + key + "\": \"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(json, m, re) ? std::string(m[1]) : std::string("<missing>");
}

bool have(const char *program)
{
    return shell(std::string("command -v ") + program).status == 0;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        if (!line.empty() && line.rfind("Running as user", 0) != 0)
            out.push_back(line);
    return out;
}

// ------------------------------------------------------------ pcap files --
struct Frame {
    uint32_t sec, nsec;
    std::string bytes;
};

std::vector<Frame> read_pcap(const std::string &path)
{
    std::string all = slurp(path);
    std::vector<Frame> out;
    size_t at = 24;
    while (at + 16 <= all.size()) {
        uint32_t h[4];
        std::memcpy(h, all.data() + at, 16);
        out.push_back({h[0], h[1], all.substr(at + 16, h[2])});
        at += 16 + h[2];
    }
    return out;
}

void write_pcap(const std::string &path, const std::vector<Frame> &frames, uint32_t linktype = 1)
{
    std::ofstream f(path, std::ios::binary);
    uint32_t magic = 0xA1B23C4D, zone = 0, sig = 0, snap = 262144;
    uint16_t major = 2, minor = 4;
    f.write(reinterpret_cast<char *>(&magic), 4);
    f.write(reinterpret_cast<char *>(&major), 2);
    f.write(reinterpret_cast<char *>(&minor), 2);
    f.write(reinterpret_cast<char *>(&zone), 4);
    f.write(reinterpret_cast<char *>(&sig), 4);
    f.write(reinterpret_cast<char *>(&snap), 4);
    f.write(reinterpret_cast<char *>(&linktype), 4);
    for (const Frame &fr : frames) {
        uint32_t h[4] = {fr.sec, fr.nsec, uint32_t(fr.bytes.size()), uint32_t(fr.bytes.size())};
        f.write(reinterpret_cast<char *>(h), 16);
        f.write(fr.bytes.data(), std::streamsize(fr.bytes.size()));
    }
}

const char *kEncaps[] = {"eth", "tagged", "vlan:100", "qinq:10,20", "pppoe:4660"};

std::string encap_name(const testing::TestParamInfo<const char *> &info)
{
    std::string s = info.param;
    for (char &c : s)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}

// A short stream that finishes in well under a second.
const std::string kShort = "--copies 2000 --frame-size 300 --kbps 200000";

// ------------------------------------------------------------------ demo --
class DemoOnTheWire : public testing::TestWithParam<const char *> {};

TEST_P(DemoOnTheWire, EveryCopyArrivesAndIsCounted)
{
    Result r = sim("demo " + kShort + " --encap " + GetParam() + " --json");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(text_field(r.out, "status"), "ok") << r.out;
    EXPECT_EQ(field(r.out, "generator", "frames_sent"), 2000) << r.out;
    EXPECT_EQ(field(r.out, "generator", "trigger_rc"), 1) << r.out;
    EXPECT_GT(field(r.out, "generator", "hz_counter"), 0) << r.out;
    EXPECT_EQ(field(r.out, "analyzer", "rx_packets"), 2000) << r.out;
    EXPECT_EQ(field(r.out, "analyzer", "rx_bytes"), 2000 * 300) << r.out;
    EXPECT_EQ(field(r.out, "analyzer", "frames_received"), 2000) << r.out;
    EXPECT_EQ(field(r.out, "", "lost"), 0) << r.out;
    EXPECT_EQ(field(r.out, "generator", "tx_discards"), 0) << r.out;
    // The trigger of --encap tagged is 4 bytes longer; the clones are not.
    EXPECT_EQ(field(r.out, "config", "trigger_length"), std::string(GetParam()) == "tagged" ? 304 : 300);
    EXPECT_EQ(field(r.out, "config", "total_length"), 324);
}

INSTANTIATE_TEST_SUITE_P(Encaps, DemoOnTheWire, testing::ValuesIn(kEncaps), encap_name);

TEST(DemoReport, ReadsAsTheTerminalShowsIt)
{
    Result r = sim("demo " + kShort);
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const char *want :
         {"joined by an in-memory wire", "summary    CPU Generator: hzCounter ", "/2500, txLoss 0",
          "result     running 0, rx_packets 2000, rx_bytes 600000, rx_time_usec ", "measured   ",
          "Mbit/s = rx_bytes 600000 x 8 / rx_time_usec", "configured 200.00 Mbit/s", "processed of ",
          "losses       none: 2000 expected, 2000 counted", "result       OK"})
        EXPECT_NE(r.out.find(want), std::string::npos) << "missing: " << want << "\n" << r.out;
    EXPECT_NE(r.err.find("sent 2000/2000  received 2000 (counted 2000)"), std::string::npos) << r.err;
}

TEST(DemoReport, OnePacketHasNoDuration)
{
    Result r = sim("demo --copies 1 --json");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(field(r.out, "analyzer", "rx_packets"), 1);
    EXPECT_NE(r.out.find("\"measurable\": false, \"throughput_mbps\": null"), std::string::npos) << r.out;
    Result t = sim("demo --copies 1");
    EXPECT_NE(t.out.find("not measurable: 1 packet(s) counted"), std::string::npos) << t.out;
    Result z = sim("demo --copies 0");
    ASSERT_EQ(z.status, 0) << describe(z);
    EXPECT_NE(z.out.find("not measurable: 0 packet(s) counted"), std::string::npos) << z.out;
}

TEST(DemoReport, LogLinesWithoutColoursOffATerminal)
{
    Result r = sim("demo " + kShort + " --log");
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const char *want : {"dut    | Allocated EXT_TIMER number ", "tester | Tachyx CPU Layer Initialized",
                             "dut    | [INF TACHYX] tachyx_cpu_generator_enable: EXT_TIMER ",
                             "dut    | CPU Generator: hzCounter ", "tester | [DBG TACHYX] tachyx_cpu_analyzer_enable: Packet Analyzer: START"})
        EXPECT_NE(r.err.find(want), std::string::npos) << "missing: " << want << "\n" << r.err;
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << "escape codes off a terminal";
}

TEST(DemoReport, SeriesCountsEveryFrameAndThePlotIsDrawnOrExplained)
{
    std::string csv = scratch() + "/series.csv", png = scratch() + "/series.png";
    Result r = sim("demo " + kShort + " --series " + csv + " --plot " + png);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> rows = lines_of(slurp(csv));
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], "time_ms,sent_packets,sent_mbps,received_packets,received_mbps");
    long sent = 0, received = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        long t, sp, rp;
        double sm, rm;
        ASSERT_EQ(std::sscanf(rows[i].c_str(), "%ld,%ld,%lf,%ld,%lf", &t, &sp, &sm, &rp, &rm), 5) << rows[i];
        EXPECT_EQ(t, long(i - 1) * 10);
        sent += sp;
        received += rp;
    }
    EXPECT_EQ(sent, 2000);
    EXPECT_EQ(received, 2000);
    struct stat st {};
    if (have("gnuplot")) {
        EXPECT_EQ(::stat(png.c_str(), &st), 0) << r.out;
        EXPECT_GT(st.st_size, 0);
    } else {
        EXPECT_NE(r.out.find("gnuplot is not installed"), std::string::npos) << r.out;
        EXPECT_NE(::stat(png.c_str(), &st), 0);
    }
}

// ---------------------------------------------------------------- netns --
int net_namespaces()
{
    Result r = shell("lsns -t net -n -o NS | sort -u | wc -l");
    return std::atoi(r.out.c_str());
}

class DemoNetns : public testing::TestWithParam<const char *> {};

TEST_P(DemoNetns, TheStreamCrossesAVethPairAndTheNamespacesGo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "--netns needs root: not running as root, skipped";
    if (!have("ip"))
        GTEST_SKIP() << "--netns needs ip (iproute2): not installed, skipped";
    const int before = net_namespaces();
    Result r = sim("demo --netns " + kShort + " --encap " + GetParam() + " --json");
    if (r.status != 0 && r.out.find("unshare") != std::string::npos)
        GTEST_SKIP() << "network namespaces are not available here: " << r.out;
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(text_field(r.out, "wire"), "netns");
    EXPECT_EQ(field(r.out, "generator", "frames_sent"), 2000) << r.out;
    EXPECT_EQ(field(r.out, "analyzer", "rx_packets"), 2000) << r.out;
    EXPECT_EQ(field(r.out, "analyzer", "rx_bytes"), 2000 * 300) << r.out;
    EXPECT_EQ(field(r.out, "", "lost"), 0) << r.out;
    EXPECT_EQ(net_namespaces(), before) << "a network namespace was left behind";
    EXPECT_NE(shell("ip link show tsim-tester").status, 0) << "a veth end was left in this namespace";
}

INSTANTIATE_TEST_SUITE_P(Encaps, DemoNetns, testing::Values("eth", "tagged", "pppoe:4660"), encap_name);

// ------------------------------------------------------------- generate --
class GenerateToPcap : public testing::TestWithParam<const char *> {};

TEST_P(GenerateToPcap, TsharkReadsValidUdpFramesOfTheFlow)
{
    ASSERT_TRUE(have("tshark")) << "tshark is missing (bash scripts/deps.sh installs it)";
    const std::string encap = GetParam();
    std::string pcap = scratch() + "/gen-" + std::to_string(::getpid()) + "-" + encap_name({GetParam(), 0}) + ".pcap";
    Result r = sim("generate pcap:" + pcap + " --copies 300 --frame-size 256 --kbps 50000 --flow 192.168.7.1:4000,192.168.9.2:4001 --encap " +
                encap + " --json");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(field(r.out, "generator", "frames_sent"), 300);

    Result t = shell("tshark -r " + pcap +
                     " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields -E 'separator=;' "
                     "-e frame.len -e eth.type -e ieee8021ad.id -e vlan.id -e vlan.etype -e pppoe.session_id "
                     "-e pppoe.payload_length -e ip.len -e ip.src -e ip.dst -e udp.srcport -e udp.dstport "
                     "-e udp.length -e ip.checksum.status -e udp.checksum.status -e data.data");
    ASSERT_EQ(t.status, 0) << describe(t);
    std::vector<std::string> rows = lines_of(t.out);
    ASSERT_EQ(rows.size(), 300u) << t.out.substr(0, 2000);
    // Per encapsulation: the link fields as tshark reads them, and the bytes
    // before the IPv4 header. The stream leaves --encap tagged without its tag.
    struct Link {
        const char *fields;
        size_t l2;
    };
    const Link link = encap == "vlan:100"     ? Link{"0x8100;;100;0x0800;;", 18}
                      : encap == "qinq:10,20" ? Link{"0x88a8;10;20;0x0800;;", 22}
                      : encap == "pppoe:4660" ? Link{"0x8864;;;;0x1234;236", 22}
                                              : Link{"0x0800;;;;;", 14};
    const std::string head = "256;" + std::string(link.fields) + ";" + std::to_string(256 - link.l2) +
                             ";192.168.7.1;192.168.9.2;4000;4001;" + std::to_string(256 - link.l2 - 20) +
                             ";1;1;";  // both checksums good
    // STREAM signature, the free byte, copies 300 and kbps 50000 in network order.
    const std::string payload = "53545245414d2e2e2e2e2e2e2e2e2e00"
                                "0000012c"
                                "0000c350";
    for (const std::string &row : rows) {
        SCOPED_TRACE(row);
        ASSERT_EQ(row.substr(0, head.size()), head);
        ASSERT_EQ(row.substr(head.size(), payload.size()), payload);
    }
}

INSTANTIATE_TEST_SUITE_P(Encaps, GenerateToPcap, testing::ValuesIn(kEncaps), encap_name);

TEST(Generate, NullCountsEveryFrame)
{
    Result r = sim("generate null " + kShort + " --json");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(field(r.out, "generator", "frames_sent"), 2000);
    EXPECT_EQ(field(r.out, "generator", "bytes_sent"), 2000 * 300);
    EXPECT_EQ(field(r.out, "result", "running"), 0);
}

// A generator and an analyzer on the loopback interface of a network
// namespace of their own: AF_PACKET out and in.
TEST(Interfaces, GenerateOnOneSocketAnalyzeOnAnother)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "iface: needs root: not running as root, skipped";
    const std::string dir = scratch(), sim_bin = sim_path();
    // The analyzer prints its plan once its socket is open; the generator
    // starts only then (up to 10 s).
    Result r = shell("unshare -n sh -c '"
                     "ip link set lo up || exit 90; " +
                     sim_bin + " analyze iface:lo --copies 300 --duration 20 --json >" + dir + "/ai.json 2>" + dir +
                     "/ai.err & a=$!; n=0; "
                     "until grep -q analyzing " + dir + "/ai.err; do "
                     "n=$((n+1)); [ $n -gt 200 ] && exit 91; sleep 0.05; done; " +
                     sim_bin + " generate iface:lo --copies 300 --frame-size 300 --json >" + dir +
                     "/gi.json || exit 92; wait $a'");
    if (r.status == 90 || r.err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no network namespace here: " << r.err;
    ASSERT_EQ(r.status, 0) << describe(r) << slurp(dir + "/ai.err");
    std::string gen = slurp(dir + "/gi.json"), ana = slurp(dir + "/ai.json");
    EXPECT_EQ(field(gen, "generator", "frames_sent"), 300) << gen;
    EXPECT_EQ(field(ana, "analyzer", "rx_packets"), 300) << ana;
    EXPECT_EQ(field(ana, "analyzer", "rx_bytes"), 300 * 300) << ana;
}

// -------------------------------------------------------------- analyze --
class AnalyzePcap : public testing::TestWithParam<const char *> {};

TEST_P(AnalyzePcap, CountsEveryStreamPacketOfAGeneratedCapture)
{
    std::string pcap = scratch() + "/ana-" + encap_name({GetParam(), 0}) + ".pcap";
    Result g = sim("generate pcap:" + pcap + " --copies 500 --frame-size 128 --kbps 80000 --encap " + GetParam());
    ASSERT_EQ(g.status, 0) << describe(g);
    Result r = sim("analyze pcap:" + pcap + " --copies 500 --json");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(field(r.out, "analyzer", "rx_packets"), 500) << r.out;
    EXPECT_EQ(field(r.out, "analyzer", "rx_bytes"), 500 * 128) << r.out;
    EXPECT_EQ(field(r.out, "", "lost"), 0);
    // The capture's own timestamps give the duration.
    std::vector<Frame> frames = read_pcap(pcap);
    ASSERT_EQ(frames.size(), 500u);
    long long span_us = (long long)(frames.back().sec - frames.front().sec) * 1000000 +
                        (long long)frames.back().nsec / 1000 - (long long)frames.front().nsec / 1000;
    EXPECT_EQ(field(r.out, "analyzer", "rx_time_usec"), span_us);
}

INSTANTIATE_TEST_SUITE_P(Encaps, AnalyzePcap, testing::ValuesIn(kEncaps), encap_name);

TEST(AnalyzeMixed, OnlyTheFlowsStreamPacketsAreCounted)
{
    std::string flow_pcap = scratch() + "/mix-flow.pcap";
    Result g = sim("generate pcap:" + flow_pcap + " --copies 200 --frame-size 100 --kbps 20000");
    ASSERT_EQ(g.status, 0) << describe(g);
    std::vector<Frame> flow = read_pcap(flow_pcap);
    ASSERT_EQ(flow.size(), 200u);
    // Offsets in the plain Ethernet frame: IPv4 protocol 23, source 26,
    // ports 34/36, payload 42.
    std::vector<Frame> mixed;
    for (size_t i = 0; i < flow.size(); ++i) {
        Frame f = flow[i];
        mixed.push_back(f);
        Frame other = f;
        switch (i % 7) {
        case 0: other.bytes[37] ^= 1; break;                       // another destination port
        case 1: std::swap(other.bytes[34], other.bytes[36]);       // ports swapped
                std::swap(other.bytes[35], other.bytes[37]); break;
        case 2: other.bytes[23] = 6; break;                        // TCP between the addresses
        case 3: other.bytes[42] = 's'; break;                      // not a STREAM payload
        case 4: other.bytes = other.bytes.substr(0, 40); break;    // cut before the payload
        case 5: other.bytes[12] = char(0x86); other.bytes[13] = char(0xDD); break;  // IPv6 type
        case 6: other.bytes[29] ^= 1; break;                       // another source address
        }
        mixed.push_back(other);
    }
    std::string pcap = scratch() + "/mixed.pcap";
    write_pcap(pcap, mixed);
    Result r = sim("analyze pcap:" + pcap + " --copies 200 --json");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(field(r.out, "analyzer", "frames_received"), 400);
    EXPECT_EQ(field(r.out, "analyzer", "rx_packets"), 200);
    EXPECT_EQ(field(r.out, "analyzer", "rx_bytes"), 200 * 100);
    // One more expected than there is: a loss, and a failed run.
    Result l = sim("analyze pcap:" + pcap + " --copies 201 --json");
    EXPECT_EQ(l.status, 1) << describe(l);
    EXPECT_EQ(field(l.out, "", "lost"), 1);
}

// --------------------------------------------------- runs that cannot end --
struct Unfinishable {
    const char *name;
    const char *args;
    const char *arithmetic;
};

class CannotFinish : public testing::TestWithParam<Unfinishable> {};

TEST_P(CannotFinish, SaysSoBeforeStartingAndEndsAtTheTimeLimit)
{
    Result r = sim(std::string(GetParam().args) + " --time-limit 0.5");
    EXPECT_EQ(r.status, 3) << describe(r);
    size_t warn = r.out.find("WARNING   this run cannot finish: ");
    size_t end = r.out.find("device under test");
    ASSERT_NE(warn, std::string::npos) << r.out;
    EXPECT_LT(warn, end) << "the warning comes before the run";
    EXPECT_NE(r.out.find(GetParam().arithmetic), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("did not finish within its time limit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result       UNFINISHED"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CannotFinish,
    testing::Values(
        Unfinishable{"NoTokens", "generate --kbps 10 --copies 100",
                     "tokens = 10 x 125 / 2500 = 0 bytes per tick, so only the first bucket of 2000 bytes is "
                     "spent: it pays for 1 of 100 frames"},
        Unfinishable{"ProductWraps", "generate --kbps 34359739 --copies 100000",
                     "34359739 x 125 = 4294967375 wraps at 2^32 to 79, and 79 / 2500 = 0"},
        Unfinishable{"FrameAboveBucket", "generate --kbps 1000 --frame-size 9000 --copies 5",
                     "a frame costs total_length 9024 = frame 9000 + PHY overhead 24 bytes, but the bucket holds "
                     "only 2050"},
        Unfinishable{"DemoNoTokens", "demo --kbps 0 --copies 10", "it pays for 1 of 10 frames"}),
    [](const testing::TestParamInfo<Unfinishable> &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ bad input --
struct BadInput {
    const char *name;
    std::string args;  // after the program; PCAP_DIR stands for the scratch directory
    const char *message;  // a regular expression the one line must match
};

class BadInputs : public testing::TestWithParam<BadInput> {
protected:
    static void SetUpTestSuite()
    {
        std::ofstream(scratch() + "/garbage.pcap") << "this is not a capture at all, just text\n";
        write_pcap(scratch() + "/rawip.pcap", {{1, 0, std::string(40, '\x45')}}, 101);
        write_pcap(scratch() + "/cut.pcap", {{1, 0, std::string(60, 'x')}});
        std::string cut = slurp(scratch() + "/cut.pcap");
        std::ofstream(scratch() + "/cut.pcap", std::ios::binary) << cut.substr(0, cut.size() - 20);
        std::ofstream(scratch() + "/ng.pcap", std::ios::binary) << std::string("\x0a\x0d\x0d\x0a", 4)
                                                                << std::string(40, '\0');
    }
};

TEST_P(BadInputs, OneLineAndExitStatusTwo)
{
    std::string args = GetParam().args;
    size_t at = args.find("PCAP_DIR");
    if (at != std::string::npos)
        args.replace(at, 8, scratch());
    Result r = sim(args);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.out, "") << describe(r);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << describe(r);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(GetParam().message))) << lines[0];
    EXPECT_EQ(lines[0].rfind("tachyx-sim: error: ", 0), 0u) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadInputs,
    testing::Values(
        BadInput{"NoCommand", "", "subcommand is required"},
        BadInput{"UnknownOption", "demo --bogus", "--bogus"},
        BadInput{"UnknownCommand", "simulate", "simulate"},
        BadInput{"FlowOneEndpoint", "demo --flow 10.0.0.1:5000", "expected SRC:PORT,DST:PORT"},
        BadInput{"FlowNoPort", "demo --flow 10.0.0.1,10.0.0.2:6000", "has no :PORT"},
        BadInput{"FlowBadAddress", "demo --flow 10.0.0.300:1,10.0.0.2:2", "not an IPv4 address"},
        BadInput{"FlowPortRange", "demo --flow 10.0.0.1:70000,10.0.0.2:6000", "out of range 1\\.\\.65535"},
        BadInput{"FlowPortZero", "demo --flow 10.0.0.1:0,10.0.0.2:6000", "out of range"},
        BadInput{"VlanNoId", "demo --encap vlan", "vlan needs an ID"},
        BadInput{"VlanRange", "demo --encap vlan:5000", "out of range 1\\.\\.4094"},
        BadInput{"QinqOneId", "demo --encap qinq:10", "qinq needs two IDs"},
        BadInput{"PppoeNotNumber", "demo --encap pppoe:abc", "is not a number"},
        BadInput{"EncapUnknown", "demo --encap mpls", "unknown encapsulation 'mpls'"},
        BadInput{"EthWithArgument", "generate --encap eth:1", "takes no argument"},
        BadInput{"FrameTooSmall", "demo --frame-size 40", "--frame-size: 40 is out of range 66\\.\\.9000"},
        BadInput{"FrameTooSmallForQinq", "demo --frame-size 70 --encap qinq:1,2", "out of range 74\\.\\."},
        BadInput{"FrameTooLarge", "demo --frame-size 20000", "out of range"},
        BadInput{"NegativeRate", "demo --kbps -5", "--kbps"},
        BadInput{"RateNotNumber", "generate --kbps fast", "--kbps"},
        BadInput{"Output", "generate bogus:thing", "expected null, pcap:FILE or iface:NAME"},
        BadInput{"OutputUnwritable", "generate pcap:/nonexistent-dir/x.pcap", "cannot write"},
        BadInput{"InputMissing", "analyze", "input is required"},
        BadInput{"InputKind", "analyze file.pcap", "expected pcap:FILE or iface:NAME"},
        BadInput{"PcapMissing", "analyze pcap:/nonexistent.pcap", "cannot read"},
        BadInput{"PcapGarbage", "analyze pcap:PCAP_DIR/garbage.pcap", "not a pcap file"},
        BadInput{"PcapNotEthernet", "analyze pcap:PCAP_DIR/rawip.pcap", "not an Ethernet capture \\(link type 101\\)"},
        BadInput{"PcapTruncated", "analyze pcap:PCAP_DIR/cut.pcap", "truncated frame 1"},
        BadInput{"PcapNg", "analyze pcap:PCAP_DIR/ng.pcap", "pcapng"},
        BadInput{"InterfaceMissing", "analyze iface:nosuchif0", "no such interface|need root"},
        BadInput{"GenerateInterfaceMissing", "generate iface:nosuchif0", "no such interface|need root"},
        BadInput{"NegativeTimeLimit", "demo --time-limit -1", "--time-limit"}),
    [](const testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

// Without privileges: what needs root says so. As root the program runs as
// nobody for these cases.
class NoPrivileges : public testing::TestWithParam<BadInput> {};

TEST_P(NoPrivileges, SaysWhatNeedsRoot)
{
    std::string prefix;
    if (::geteuid() == 0) {
        if (!have("setpriv"))
            GTEST_SKIP() << "setpriv is missing: cannot drop privileges, skipped";
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all ";
    }
    Result r = shell(prefix + sim_path() + " " + GetParam().args);
    if (r.err.find("Permission denied") != std::string::npos && r.err.find("tachyx-sim:") == std::string::npos)
        GTEST_SKIP() << "nobody cannot run the program from this build directory: " << r.err;
    EXPECT_EQ(r.status, 2) << describe(r);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << describe(r);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(GetParam().message))) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoPrivileges,
    testing::Values(BadInput{"Netns", "demo --netns", "--netns: .*needs root"},
                    BadInput{"GenerateInterface", "generate iface:lo", "iface:lo: raw sockets need root"},
                    BadInput{"AnalyzeInterface", "analyze iface:lo", "iface:lo: raw sockets need root"}),
    [](const testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

}  // namespace
