// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim driven as a user drives it: command lines in, reports, JSON,
// pcaps and exit statuses out. Counts are asserted, never times: rates are
// reported, not checked, except where a run is made to fall short on
// purpose (TACHYX_SIM_TEST_DROP_TICKS leaves ticks out).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The environment variable wins over the path compiled in, so one test binary can drive another
// build of the program. The result is pasted without quotes into shell lines by sim() and by many
// tests, so it must hold no spaces or shell characters.
std::string sim_path()
{
    const char *env = std::getenv("TACHYX_SIM");
    return env ? env : TACHYX_SIM_PATH;
}

// The static's initialiser runs once, so every call in this process gives the same directory: a
// file written in one step is found again by the next under the same name. Tests therefore share
// it, and each must choose file names of its own.
std::string scratch()
{
    static std::string dir = [] {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal. The result points into that array and is
        // copied to a string before the lambda returns.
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
// The registration runs as the initialiser of a global, before any test starts, so no main() is
// needed here. GoogleTest takes ownership of the object, which is why nothing deletes it.
const auto *const kCleanup = testing::AddGlobalTestEnvironment(new ScratchCleanup);

// Reads in binary mode, so captures and images come back byte for byte. A file that is missing
// gives an empty string and not an error; callers then fail on the content they look for.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat looks at the name itself and does not follow a link, so a symbolic link whose target is
// gone still counts as existing.
bool exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// One finished run. shell() fills it, but tests that send output to files of their own build one
// by hand from those files, so that at(), describe() and expect_complete() work on it too. In such
// a Result the status and the seconds are whatever the test put there, not always measured values.
struct Result {
    // The exit status, or 128 plus the signal number when the shell was ended by a signal: 137 for
    // signal 9.
    int status;
    std::string out;
    std::string err;
    json doc;  // stdout as JSON, when it is JSON
    // Wall time of the whole shell line, including any waiting loops in it.
    double seconds;
};

// Runs a shell command line with stdout and stderr captured.
Result shell(const std::string &command, const std::string &redirect_out = "")
{
    // Numbers the captured files, so the third call writes run3.out and run3.err and no earlier
    // output is overwritten. The counter is a plain int: calls must not overlap in several
    // threads.
    static int n = 0;
    std::string base = scratch() + "/run" + std::to_string(++n);
    // With redirect_out the caller says where stdout goes; no .out file is made, so out stays
    // empty and doc is discarded. The redirections bind to the last command of the line, so a
    // script of several commands is captured as a whole only when wrapped in sh -c '...'. Input
    // comes from /dev/null so that no program can wait for the terminal.
    std::string line =
        command + (redirect_out.empty() ? " >" + base + ".out" : " " + redirect_out) + " 2>" + base + ".err </dev/null";
    // The steady clock is not moved by changes of the system time, which matters to the tests that
    // put an upper bound on seconds.
    const auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(line.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // std::system returns a wait status, not an exit code, so it is taken apart here. A shell may
    // report its child's death as 128 plus the signal or, having replaced itself with the child,
    // die of the signal; both ways end in the same number.
    Result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + (WIFSIGNALED(rc) ? WTERMSIG(rc) : 0), slurp(base + ".out"),
             slurp(base + ".err"), json(), s};
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw. That is the normal case for text reports, and at() and expect_complete() test for it.
    r.doc = json::parse(r.out, nullptr, false);
    return r;
}

// The arguments pass through a shell, so quotes, semicolons and redirections in them take effect.
// A path with such characters needs another way in, as the test with quotes in the plot path
// shows.
Result sim(const std::string &args) { return shell(sim_path() + " " + args); }

std::string describe(const Result &r)
{
    return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "\n--- stderr\n" + r.err;
}

// A value at a JSON pointer ("/end/analyzer/packets/total"), or null.
json at(const Result &r, const std::string &pointer)
{
    // Null stands for three cases alike: output that is not JSON, a member that is absent, and a
    // member that is null. Where a test needs to tell an absent member from a null one, it uses
    // json::at on the object, which throws when the key is absent.
    if (r.doc.is_discarded())
        return json();
    // A JSON pointer starts with a slash, and a number selects an array element: "/end/reasons/0"
    // is the first reason. A string without the leading slash makes the constructor throw.
    const json::json_pointer p(pointer);
    return r.doc.contains(p) ? r.doc.at(p) : json();
}

// A run that did all its work: OK, or SHORT with the measured reason
// (the machine's load can make a real-time run fall short; the verdict
// itself is tested with ticks left out on purpose).
void expect_complete(const Result &r)
{
    if (r.doc.is_discarded()) {  // the text report
        ASSERT_TRUE(r.status == 0 || (r.status == 1 && r.out.find("result       SHORT") != std::string::npos))
            << describe(r);
        return;
    }
    // A failed ASSERT returns from this helper only. The calling test goes on with its own checks,
    // so those must cope with a report that is not complete.
    ASSERT_TRUE(r.status == 0 || (r.status == 1 && at(r, "/end/verdict") == "SHORT")) << describe(r);
    if (r.status == 1) {
        // The shortfall in rate has to be the sole reason. A run that was short and also lost
        // frames would list a second one and is not excused as the effect of a busy machine.
        ASSERT_EQ(at(r, "/end/reasons").size(), 1u) << describe(r);
        EXPECT_NE(at(r, "/end/reasons/0").get<std::string>().find("below the achievable"), std::string::npos) << r.out;
    }
}

// Asks the shell itself, so the answer follows the same PATH that the later command lines use.
bool have(const char *program) { return shell(std::string("command -v ") + program).status == 0; }

// Splits output into rows that can be counted. Blank lines are dropped, and so are lines that
// begin with the user notice, which are no data; rfind with position 0 matches at the start of the
// line only. A size of 1 thus means one line with content, not one newline.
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
    // The two time words of a record, with the second one taken as nanoseconds. Neither the reader
    // nor the writer scales it, so a frame read and written again keeps its time exactly.
    uint32_t sec, nsec;
    std::string bytes;
};

std::vector<Frame> read_pcap(const std::string &path)
{
    // Loads the file whole and does not look at the global header: it relies on captures in the
    // byte order of this machine with nanosecond times. Since nothing stays open, a test may write
    // the changed frames back to the same path.
    std::string all = slurp(path);
    std::vector<Frame> out;
    // The global header of a pcap file is 24 bytes long; the first record follows it.
    size_t at = 24;
    // Each record is a header of 16 bytes and then h[2] captured bytes. A file with a single frame
    // of 60 bytes has 24 + 16 + 60 = 100 bytes: the first record starts at 24, the next would
    // start at 100, and 100 + 16 is beyond the end, so the loop stops. An empty or missing file
    // gives no frames.
    while (at + 16 <= all.size()) {
        uint32_t h[4];
        // memcpy is used because a record can start at any offset, where reading through a cast
        // pointer to uint32_t might be misaligned.
        std::memcpy(h, all.data() + at, 16);
        out.push_back({h[0], h[1], all.substr(at + 16, h[2])});
        at += 16 + h[2];
    }
    return out;
}

// Builds a capture from scratch, field by field, in this machine's byte order; a reader finds the
// order and the time unit from the magic number. The link type defaults to 1, Ethernet, and a test
// passes another one to get a capture that the program must turn down.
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
        // The captured and the original length are both the size of the bytes, so a frame
        // shortened by a test looks like a short frame and not like one cut by the snap length.
        uint32_t h[4] = {fr.sec, fr.nsec, uint32_t(fr.bytes.size()), uint32_t(fr.bytes.size())};
        f.write(reinterpret_cast<char *>(h), 16);
        f.write(fr.bytes.data(), std::streamsize(fr.bytes.size()));
    }
}

// Shared by the demo, generate and analyze suites. The test that reads captures with tshark
// compares these strings letter for letter to choose the link fields it expects, and takes any
// other string for plain Ethernet, so a changed ID here needs a change there. 4660 appears there
// as 0x1234.
const char *kEncaps[] = {"eth", "tagged", "vlan:100", "qinq:10,20", "pppoe:4660"};

std::string encap_name(const testing::TestParamInfo<const char *> &info)
{
    // GoogleTest allows only letters, digits and underscores in a parameter name, so "qinq:10,20"
    // becomes "qinq_10_20". The same form serves in file names, where tests build the
    // TestParamInfo themselves with index 0. Negative char values are undefined for isalnum, hence
    // the cast.
    std::string s = info.param;
    for (char &c : s)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}

// A short stream that finishes in well under a second.
const std::string kShort = "--copies 2000 --frame-size 300 --kbps 200000";
// Real-time priority where it can be had (as root), for runs whose rate counts.
std::string realtime() { return ::geteuid() == 0 ? " --realtime" : ""; }

// ------------------------------------------------------------------ demo --
class DemoOnTheWire : public testing::TestWithParam<const char *> {};

TEST_P(DemoOnTheWire, EveryCopyArrivesAndIsCounted)
{
    // The numbers expected below come from kShort: 2000 copies of 300 bytes, 600000 bytes in all.
    // Changing kShort means changing them here, in the text report test, in the series test, in
    // the namespace demo and in the test of the null output.
    Result r = sim("demo " + kShort + " --encap " + GetParam() + realtime() + " --json");
    expect_complete(r);
    EXPECT_EQ(at(r, "/end/generator/frames_sent"), 2000) << r.out;
    EXPECT_EQ(at(r, "/end/generator/trigger_rc"), 1) << r.out;
    EXPECT_GT(at(r, "/end/generator/ticks/processed").get<int>(), 0) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/packets/total"), 2000) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/bytes/total"), 2000 * 300) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/frames_received"), 2000) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/lost"), 0) << r.out;
    EXPECT_EQ(at(r, "/end/generator/refused"), 0) << r.out;
    // The trigger of --encap tagged is 4 bytes longer; the clones are not.
    EXPECT_EQ(at(r, "/start/config/trigger_length"), std::string(GetParam()) == "tagged" ? 304 : 300);
    // The length that is paid for is the frame and 24 bytes of PHY overhead, 300 + 24 = 324. It is
    // the same for every encapsulation, tagged included, because it describes the clones and not
    // the trigger.
    EXPECT_EQ(at(r, "/start/plan/total_length"), 324);
}

INSTANTIATE_TEST_SUITE_P(Encaps, DemoOnTheWire, testing::ValuesIn(kEncaps), encap_name);

TEST(DemoReport, ReadsAsTheTerminalShowsIt)
{
    Result r = sim("demo " + kShort + realtime());
    ASSERT_TRUE(r.status == 0 || r.out.find("result       SHORT") != std::string::npos) << describe(r);
    // The fragments pin the arithmetic as well as the words: 600000 frame bytes and 2000 x 24 =
    // 48000 PHY bytes make the 648000 bytes behind the rate with overhead. The configured 200.00
    // and the achievable 202.50 Mbit/s are separate figures, and both have to appear.
    for (const char *want :
         {"joined by an in-memory wire", "  achievable 202.50 Mbit/s", "trigger    taken by the parser",
          "sent       2000 frames, 600000 bytes", "processed by the generator of ",
          "counted    2000 packets, 600000 bytes",
          "Mbit/s with PHY overhead = (600000 + 2000 packets x 24 PHY bytes) x 8 / ",
          "Mbit/s of frame bytes alone = 600000 bytes x 8 / ", "configured 200.00 Mbit/s, --kbps 200000",
          "losses       0 lost, 0 duplicated, 0 reordered, by sequence number: 2000 expected, 2000 counted",
          "refused    0 transmissions refused by the device"})
        EXPECT_NE(r.out.find(want), std::string::npos) << "missing: " << want << "\n" << r.out;
    // The layer's field names appear only with their meaning.
    EXPECT_EQ(r.out.find("tx_packets"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hzCounter"), std::string::npos) << r.out;
    // Progress goes to stderr, apart from the report on stdout, so it is looked for in err. The
    // line has to show both ends complete.
    EXPECT_NE(r.err.find("sent 2000/2000 received 2000 (counted 2000)"), std::string::npos) << r.err;
}

TEST(DemoReport, OnePacketHasNoDuration)
{
    Result r = sim("demo --copies 1 --json");
    // A status of 0 is demanded outright, without the allowance of expect_complete: a single
    // packet spans no time, so there is no rate that a slow machine could fall short of. For the
    // same reason the rates are null and not 0.
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(at(r, "/end/analyzer/packets/total"), 1);
    EXPECT_EQ(at(r, "/end/analyzer/measurable"), false);
    EXPECT_TRUE(at(r, "/end/analyzer/mbps").is_null());
    EXPECT_TRUE(at(r, "/start/plan/achievable_mbps").is_null());
    // Run a second time because --json replaces the text report, whose wording for the missing
    // rate is checked too.
    Result t = sim("demo --copies 1");
    EXPECT_NE(t.out.find("not measurable: 1 packet(s) counted"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("achievable not a rate: one packet has no rate"), std::string::npos) << t.out;
}

TEST(DemoReport, LogLinesWithoutColoursOffATerminal)
{
    // shell() sends stderr to a file, so the program finds no terminal there; that is the
    // condition this test needs. Each log line carries the name of the device it came from, and
    // the fragments cover both.
    Result r = sim("demo " + kShort + " --log");
    expect_complete(r);
    for (const char *want :
         {"dut    | Allocated EXT_TIMER number ", "tester | Tachyx CPU Layer Initialized",
          "dut    | [INF TACHYX] tachyx_cpu_generator_enable: EXT_TIMER ", "dut    | CPU Generator: hzCounter ",
          "tester | [DBG TACHYX] tachyx_cpu_analyzer_enable: Packet Analyzer: START"})
        EXPECT_NE(r.err.find(want), std::string::npos) << "missing: " << want << "\n" << r.err;
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << "escape codes off a terminal";
}

TEST(DemoReport, SeriesCountsEveryFrameAndThePlotIsDrawn)
{
    std::string csv = scratch() + "/series.csv", png = scratch() + "/series.png";
    Result r = sim("demo " + kShort + realtime() + " --series " + csv + " --plot " + png + " --json");
    expect_complete(r);
    std::vector<std::string> rows = lines_of(slurp(csv));
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], "time_ms,sent_packets,sent_mbps,received_packets,received_mbps");
    long sent = 0, received = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        long t, sp, rp;
        double sm, rm;
        ASSERT_EQ(std::sscanf(rows[i].c_str(), "%ld,%ld,%lf,%ld,%lf", &t, &sp, &sm, &rp, &rm), 5) << rows[i];
        // Each row stands for 10 ms and no step may be left out, even one without traffic: row 1
        // is time 0, row 2 is 10 and row 3 is 20. Row 0 is the header, hence i - 1.
        EXPECT_EQ(t, long(i - 1) * 10);
        sent += sp;
        received += rp;
    }
    // The sums match the number of copies only if every frame falls into exactly one row, the
    // last, partly filled one included.
    EXPECT_EQ(sent, 2000);
    EXPECT_EQ(received, 2000);
    // A missing gnuplot fails the test instead of skipping it, so a machine without it cannot pass
    // for one where the plot was tested.
    ASSERT_TRUE(have("gnuplot")) << "gnuplot is missing (bash scripts/deps.sh installs it)";
    // A PNG file starts with one byte outside ASCII and then these three letters, hence the offset
    // of 1.
    EXPECT_EQ(slurp(png).substr(1, 3), "PNG") << r.out;
    // Nothing but the outputs themselves is left beside them.
    EXPECT_EQ(shell("ls -A " + scratch() + " | grep -c '\\.tmp-'").out, "0\n");
}

// ---------------------------------------------------------------- verdicts --
// The verdict from what was measured: OK, SHORT with its reason, a wrapped
// counter, nothing counted.
struct VerdictCase {
    const char *name;
    // Assignments placed in front of the program in the shell line, so they reach this one run
    // only; empty for none.
    std::string env;
    // DIR in the arguments stands for the scratch directory and is put in when the test runs, just
    // before the command line is built.
    std::string args;
    int status;
    const char *verdict;
    const char *reason;  // a regular expression one of the reasons matches ("" none)
};

class Verdicts : public testing::TestWithParam<VerdictCase> {
  protected:
    static void SetUpTestSuite()
    {
        // Two captures of 50 frames, made once for the whole suite: one of another flow and one of
        // the default flow. Their status is not looked at here; a capture that could not be made
        // shows up in the case that reads it.
        shell(sim_path() + " generate pcap:" + scratch() + "/other-flow.pcap --copies 50 --flow 10.9.9.9:1,10.9.9.8:2");
        shell(sim_path() + " generate pcap:" + scratch() + "/flow.pcap --copies 50");
    }
};

TEST_P(Verdicts, FromWhatWasMeasured)
{
    std::string args = GetParam().args;
    for (size_t at_ = args.find("DIR"); at_ != std::string::npos; at_ = args.find("DIR"))
        args.replace(at_, 3, scratch());
    Result r = shell(GetParam().env + " " + sim_path() + " " + args + " --json");
    // Only this case rests on the machine keeping up, so it may end as SHORT. Every other case
    // brings about its verdict on purpose and must give the exact status.
    if (std::string(GetParam().name) == "Ok") {
        expect_complete(r);
    } else {
        ASSERT_EQ(r.status, GetParam().status) << describe(r);
    }
    // The verdict is compared only when the status is the one in the table, because the "Ok" case
    // may rightly have ended SHORT with status 1.
    if (r.status == GetParam().status) {
        EXPECT_EQ(at(r, "/end/verdict"), GetParam().verdict) << r.out;
    }
    // Holds for every outcome: the status written in the report is the one the process ends with.
    EXPECT_EQ(at(r, "/end/exit"), r.status);
    // An empty pattern means that no reason is expected. Otherwise one match among the reasons is
    // enough, since a run may list several, and a run that went wrong must also carry the error
    // message.
    if (GetParam().reason[0]) {
        bool found = false;
        for (const json &why : at(r, "/end/reasons"))
            found = found || std::regex_search(why.get<std::string>(), std::regex(GetParam().reason));
        EXPECT_TRUE(found) << r.out;
        EXPECT_TRUE(at(r, "/error/message").is_string()) << r.out;
    }
}

// Leaving out ticks makes a run fall short whatever the load of the machine. The second such case
// also turns real-time priority off, so that the reason has to name it as the remedy. The last
// case asks for 60 packets of a capture that holds 50, which gives the 10 missing.
INSTANTIATE_TEST_SUITE_P(
    Table, Verdicts,
    testing::Values(
        VerdictCase{"Ok", "", "demo --copies 3000 --frame-size 1000 --kbps 50000" + realtime(), 0, "OK", ""},
        VerdictCase{"ShortWhenTicksAreLeftOut", "TACHYX_SIM_TEST_DROP_TICKS=2", "demo " + kShort, 1, "SHORT",
                    "% below the achievable 202.50 Mbit/s: the generator processed [0-9]+ of the "
                    "[0-9]+ ticks .* "
                    "left out on purpose by TACHYX_SIM_TEST_DROP_TICKS"},
        VerdictCase{"ShortNamesTheRemedy", "TACHYX_SIM_TEST_DROP_TICKS=2", "generate --no-realtime " + kShort, 1,
                    "SHORT", "real-time priority: off.*real-time priority \\(root or CAP_SYS_NICE\\) and an idle"},
        VerdictCase{"NothingCountedInACaptureWithoutTheFlow", "", "analyze pcap:DIR/other-flow.pcap", 1, "FAILED",
                    "nothing counted: none of the 50 frames received"},
        VerdictCase{"FewerThanTheCopiesGiven", "", "analyze pcap:DIR/flow.pcap --copies 60", 1, "FAILED",
                    "10 of 60 expected packets not counted"}),
    [](const testing::TestParamInfo<VerdictCase> &info) { return std::string(info.param.name); });

// More than 2^32 bytes through the in-memory wire: the analyzer's 32-bit
// byte count wraps; the report gives the layer's value, the wraps and the
// true total, and the rate comes from the true total.
TEST(VerdictsWrapped, TheTrueTotalAndTheWrapsAreReported)
{
    // 480000 frames of 9000 bytes are 4320000000 bytes, just above 2^32 = 4294967296. The 32-bit
    // count wraps once and is left at 25032704.
    Result r = sim("demo --kbps 5000000 --frame-size 9000 --copies 480000 --time-limit 300 --json");
    // Only bad input is ruled out. The run may be SHORT, as the counts checked here do not depend
    // on the rate reached.
    ASSERT_NE(r.status, 2) << describe(r);
    EXPECT_EQ(at(r, "/end/analyzer/packets/total"), 480000) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/bytes/total"), 4320000000ull) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/bytes/wraps"), 1) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/bytes/layer"), 4320000000ull - (1ull << 32)) << r.out;
    const double usec = at(r, "/end/analyzer/time_usec").get<double>();
    ASSERT_GT(usec, 0);
    // Bits per microsecond are Mbit/s, so no further factor is needed. This is the rate of frame
    // bytes alone, without PHY overhead. Had the wrapped count been used, the result would be less
    // than a hundredth of this.
    EXPECT_NEAR(at(r, "/end/analyzer/mbps").get<double>(), 4320000000.0 * 8 / usec, 0.01) << r.out;
}

// Two packets 5000 s apart in a capture: the layer's 32-bit count of
// microseconds (71 minutes) wraps; the true span is reported and used.
TEST(VerdictsWrapped, TheTimeOfALongCaptureWrapsToo)
{
    const std::string pcap = scratch() + "/long.pcap";
    ASSERT_NE(sim("generate pcap:" + pcap + " --copies 2 --frame-size 100").status, 2);
    // The generated frames are kept and only their times are replaced, so the packets are still
    // true stream packets. Moving the second one from 1000 s to 6000 s gives the long span without
    // a long run.
    std::vector<Frame> frames = read_pcap(pcap);
    ASSERT_EQ(frames.size(), 2u);
    frames[0].sec = 1000;
    frames[0].nsec = 0;
    frames[1].sec = 6000;
    frames[1].nsec = 0;
    write_pcap(pcap, frames);
    Result r = sim("analyze pcap:" + pcap + " --copies 2 --json");
    EXPECT_EQ(r.status, 0) << describe(r);
    // 5000 s are 5000000000 microseconds; one wrap of 2^32 leaves 705032704 for the layer's own
    // value.
    EXPECT_EQ(at(r, "/end/analyzer/time/total"), 5000000000ull) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/time/wraps"), 1) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/time/layer"), 5000000000ull - (1ull << 32)) << r.out;
    // 200 bytes over 5000 s are 0.00000032 Mbit/s. The tolerance has to be far below that, or a
    // rate of 0 would pass.
    EXPECT_NEAR(at(r, "/end/analyzer/mbps").get<double>(), 200.0 * 8 / 5e9, 1e-12) << r.out;
}

// ------------------------------------------------------------------ JSON --
TEST(Json, OneObjectWithStartIntervalsAndEnd)
{
    // 5000 frames of 524 bytes with overhead take a little over 0.2 s at 100 Mbit/s, so intervals
    // of 0.05 s give several. The check below asks for two only, which leaves room for a run that
    // goes differently.
    Result r = sim("demo --copies 5000 --frame-size 500 --kbps 100000 --interval 0.05 --json" + realtime());
    expect_complete(r);
    ASSERT_FALSE(r.doc.is_discarded()) << r.out;
    for (const char *key : {"/start/version", "/start/time", "/start/command_line", "/start/config/kbps",
                            "/start/plan/achievable_mbps", "/start/plan/ticks", "/end/verdict", "/end/reasons",
                            "/end/generator/ticks/elapsed", "/end/analyzer/mbps_phy"})
        EXPECT_FALSE(at(r, key).is_null()) << key << "\n" << r.out;
    EXPECT_EQ(at(r, "/start/command_line/1"), "demo");
    const json iv = at(r, "/intervals");
    ASSERT_GE(iv.size(), 2u) << r.out;
    uint64_t sent = 0, received = 0;
    for (const json &i : iv) {
        // Here json::at on the object is used, which throws when a key is missing, so an interval
        // without its counts cannot add up as zero unnoticed.
        sent += i.at("sent").get<uint64_t>();
        received += i.at("received").get<uint64_t>();
        EXPECT_TRUE(i.at("received_mbps").is_number());
    }
    // The intervals must add up to the whole stream: no frame between two intervals, none in both,
    // and the short last interval reported as well.
    EXPECT_EQ(sent, 5000u);
    EXPECT_EQ(received, 5000u);
}

TEST(Json, BadInputIsAnErrorObject)
{
    // The --json option must be honoured even when the rest of the line is wrong, before or after
    // the bad part and without any command. A program reading the output then gets an object in
    // the error case too, with the same status as the process.
    for (const char *args :
         {"demo --json --bogus", "demo --json --kbps fast", "--json", "analyze --json pcap:/nonexistent.pcap"}) {
        Result r = sim(args);
        EXPECT_EQ(r.status, 2) << args << "\n" << describe(r);
        ASSERT_FALSE(r.doc.is_discarded()) << args << "\n" << r.out;
        EXPECT_EQ(at(r, "/error/exit"), 2) << r.out;
        EXPECT_TRUE(at(r, "/error/message").is_string()) << r.out;
    }
}

// What a run does not see is null in JSON and empty in the series, never 0.
TEST(Json, UnknownsAreNullNeverZero)
{
    const std::string pcap = scratch() + "/nulls.pcap", csv = scratch() + "/nulls.csv";
    ASSERT_EQ(sim("generate pcap:" + pcap + " --copies 200 --frame-size 200 --kbps 20000").status, 0);
    Result a = sim("analyze pcap:" + pcap + " --copies 200 --series " + csv + " --json");
    ASSERT_EQ(a.status, 0) << describe(a);
    ASSERT_FALSE(at(a, "/intervals").empty()) << a.out;
    // Analyzing a capture involves no sender, so both sent fields are null while the received ones
    // are numbers. The generate run below is the mirror case. A 0 would claim that something had
    // been watched and nothing seen.
    for (const json &i : at(a, "/intervals")) {
        EXPECT_TRUE(i.at("sent").is_null()) << i;
        EXPECT_TRUE(i.at("sent_mbps").is_null()) << i;
        EXPECT_TRUE(i.at("received").is_number()) << i;
    }
    std::vector<std::string> rows = lines_of(slurp(csv));
    ASSERT_GE(rows.size(), 2u);
    // The three commas in a row are the empty sent_packets and sent_mbps columns: the row keeps
    // its five fields, so a reader that goes by position still finds the received columns.
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_TRUE(std::regex_match(rows[i], std::regex("[0-9]+,,,[0-9]+,[0-9.]+"))) << rows[i];
    Result g = sim("generate --copies 200 --json");
    for (const json &i : at(g, "/intervals"))
        EXPECT_TRUE(i.at("received").is_null()) << i;
    // Without sequence numbers (a capture of plain clones) duplicates are
    // not known: null, and the text says why.
    EXPECT_TRUE(at(a, "/end/analyzer/duplicated").is_null()) << a.out;
    Result t = sim("analyze pcap:" + pcap + " --copies 200");
    EXPECT_NE(t.out.find("a duplicate cannot be told from the count"), std::string::npos) << t.out;
}

// --interval prints the intervals in the text too, with PHY overhead, as
// every rate of the report counts it.
TEST(DemoReport, IntervalLinesInTheText)
{
    Result r = sim("demo --copies 5000 --frame-size 500 --kbps 100000 --interval 0.05");
    expect_complete(r);
    const size_t at_ = r.out.find("intervals    seconds");
    ASSERT_NE(at_, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Mbit/s (PHY)", at_), std::string::npos) << r.out;
    uint64_t sent = 0, received = 0;
    std::stringstream ss(r.out.substr(at_));
    std::string line;
    // Drops the heading line. The loop then stops at the first line that does not have the form of
    // an interval, so later lines of the report with numbers in them are not added.
    std::getline(ss, line);
    // The matches point into the string line and are valid only until the next getline, so the
    // counts are taken out at once. Group 1 is the sent and group 2 the received count; the times
    // and rates are matched but not captured.
    std::smatch m;
    while (std::getline(ss, line) &&
           std::regex_match(line, m, std::regex(" +[0-9.]+- *[0-9.]+ +([0-9]+) +[0-9.]+ +([0-9]+) +[0-9.]+"))) {
        sent += std::stoull(m[1]);
        received += std::stoull(m[2]);
    }
    EXPECT_EQ(sent, 5000u) << r.out;
    EXPECT_EQ(received, 5000u) << r.out;
    EXPECT_NE(r.err.find("Mbit/s with PHY overhead"), std::string::npos) << r.err;
}

// ----------------------------------------------------------- outputs ---
// A capture goes where it is asked to without destroying what is there: a
// device, a FIFO, a link to either, or standard output (pcap:-, then the
// report goes to stderr).
TEST(Outputs, WhatIsNotARegularFileIsWrittenInPlace)
{
    const std::string dir = scratch() + "/inplace";
    // As root a device of the test's own stands for /dev/null (a fault
    // would replace that one, not the host's).
    const std::string null = ::geteuid() == 0 ? dir + "/null" : "/dev/null";
    // Sets up a FIFO and two links, and as root a character device as well. The link is made
    // before the device it names, which is fine because a symbolic link need not have a target
    // when it is created.
    ASSERT_EQ(shell("rm -rf " + dir + " && mkdir " + dir + " && mkfifo " + dir + "/fifo && ln -s " + null + " " + dir +
                    "/null-link && ln -s " + dir + "/fifo " + dir + "/fifo-link" +
                    (::geteuid() == 0 ? " && mknod " + null + " c 1 3" : ""))
                  .status,
              0);
    struct stat before {};
    ASSERT_EQ(::stat(null.c_str(), &before), 0);
    for (const std::string &target : {null, dir + "/null-link"}) {
        Result r = sim("generate pcap:" + target + " --copies 20");
        EXPECT_EQ(r.status, 0) << target << "\n" << describe(r);
        struct stat after {};
        ASSERT_EQ(::stat(null.c_str(), &after), 0);
        // Writing to a temporary file and renaming it over the target would leave a regular file
        // under this name. The type and the device number after the run show that the device
        // itself is still there, also when it was reached through the link.
        EXPECT_TRUE(S_ISCHR(after.st_mode)) << target << " replaced the device";
        EXPECT_EQ(after.st_rdev, before.st_rdev);
    }
    for (const std::string &target : {dir + "/fifo", dir + "/fifo-link"}) {
        // Opening a FIFO for writing blocks until someone reads it, so cat is started first, in
        // the background. The status of the program is saved in s because wait would overwrite it.
        // The reader always uses the FIFO's own name, even when the writer goes through the link.
        Result r = shell("sh -c 'cat " + dir + "/fifo >" + dir + "/got.pcap & " + sim_path() +
                         " generate pcap:" + target + " --copies 20 >/dev/null; s=$?; wait; exit $s'");
        EXPECT_EQ(r.status, 0) << target << "\n" << describe(r);
        struct stat st {};
        ASSERT_EQ(::stat((dir + "/fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << target << ": the FIFO was replaced";
        EXPECT_EQ(read_pcap(dir + "/got.pcap").size(), 20u) << target;
    }
    for (const std::string &target : {std::string("-"), std::string("/dev/stdout")}) {
        // Stdout holds the capture here, so it goes to a file named by the test and the report is
        // read from err.
        Result r = shell(sim_path() + " generate pcap:" + target + " --copies 20", ">" + dir + "/stdout.pcap");
        EXPECT_EQ(r.status, 0) << target << "\n" << describe(r);
        EXPECT_EQ(read_pcap(dir + "/stdout.pcap").size(), 20u) << target;
        EXPECT_NE(r.err.find("result       OK"), std::string::npos) << "the report goes to stderr: " << r.err;
        // Reading the result back with the program shows that no report text got into the capture:
        // stray bytes would break the records.
        Result a = sim("analyze pcap:" + dir + "/stdout.pcap --copies 20");
        EXPECT_EQ(a.status, 0) << target << "\n" << describe(a);
    }
    // A listening stream socket: connected to and written.
    const std::string sock = dir + "/sock";
    // The socket is bound and listening before the program starts, so a connection is queued by
    // the kernel even if the reader thread has not reached accept yet.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::string got;
    // The reading has to happen in a thread of its own, because sim() returns only when the
    // program has ended, and the program could block once the socket's buffer is full. The string
    // got belongs to the thread until join(); only after that may the test look at it.
    std::thread reader([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        char buf[65536];
        // A read of 0 is the end of the stream: the program has closed its side. A failed accept
        // gives a negative descriptor, and the loop is then not entered.
        for (ssize_t n; c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0;)
            got.append(buf, size_t(n));
        if (c >= 0)
            ::close(c);
    });
    Result r = sim("generate pcap:" + sock + " --copies 20");
    reader.join();
    ::close(listener);
    EXPECT_EQ(r.status, 0) << describe(r);
    std::ofstream(dir + "/sock.pcap", std::ios::binary) << got;
    EXPECT_EQ(read_pcap(dir + "/sock.pcap").size(), 20u);
    struct stat link {};
    ASSERT_EQ(::lstat(sock.c_str(), &link), 0);
    EXPECT_TRUE(S_ISSOCK(link.st_mode)) << "the socket was replaced";
    // Checked because /dev/stdout was itself a target above. It is a link on Linux and must still
    // be one, not a capture file put in its place.
    ASSERT_EQ(::lstat("/dev/stdout", &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "/dev/stdout was replaced";
}

// ------------------------------------------------------- the interface --
TEST(Interface, VersionRateSuffixesAndTime)
{
    Result v = sim("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("tachyx-sim ", 0), 0u) << v.out;
    Result h = sim("--help");
    // The statuses listed here are the ones the tests compare with throughout: 0 OK, 1 a run that
    // went wrong, 2 bad input, 3 the time limit, 4 interrupted.
    for (const char *want : {"0 OK", "1 the run went wrong", "2 bad input", "3 the time", "4 interrupted"})
        EXPECT_NE(h.out.find(want), std::string::npos) << want << "\n" << h.out;
    // --rate in bit/s with a suffix is --kbps; --time gives the copies.
    Result r = sim("generate --rate 20M --time 0.2 --frame-size 1000 --json");
    EXPECT_EQ(at(r, "/start/config/kbps"), 20000) << r.out;
    // 20 Mbit/s for 0.2 s are 4000000 bits, and a frame with its overhead takes 1024 x 8 = 8192
    // bits. The quotient is 488.28 and the result 489, so the count is rounded up and the stream
    // lasts at least as long as asked.
    EXPECT_EQ(at(r, "/start/config/copies"), 489) << r.out;  // 20 Mbit/s of 1024-byte frames for 0.2 s
    EXPECT_EQ(at(r, "/end/generator/frames_sent"), 489) << r.out;
    Result g = sim("generate --rate 1.5G --copies 10 --json");
    EXPECT_EQ(at(g, "/start/config/kbps"), 1500000) << g.out;
}

// --realtime says whether it took effect: as root it does; without the
// privilege (nobody) the report says what was refused.
TEST(Interface, RealtimeSaysWhetherItTookEffect)
{
    Result r = sim("generate --copies 50 --realtime --json");
    const bool root = ::geteuid() == 0;
    EXPECT_EQ(at(r, "/end/generator/realtime/requested"), true) << r.out;
    // The same test serves both users: what was requested is true for either, and whether it took
    // effect must equal being root.
    EXPECT_EQ(at(r, "/end/generator/realtime/in_effect"), root) << r.out;
    if (root) {
        EXPECT_NE(at(r, "/end/generator/realtime/note").get<std::string>().find("SCHED_FIFO priority"),
                  std::string::npos)
            << r.out;
    }
    // By default where it is allowed; --no-realtime does without.
    Result d = sim("generate --copies 50 --json");
    EXPECT_EQ(at(d, "/end/generator/realtime/requested"), root) << d.out;
    Result off = sim("generate --copies 50 --no-realtime");
    EXPECT_NE(off.out.find("real time  off"), std::string::npos) << off.out;
    if (!root || !have("setpriv"))
        return;
    // Gives up user, groups and inheritable capabilities, so the program runs without the right to
    // real-time priority even though the test itself is root.
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all ";
    Result quiet = shell(nobody + sim_path() + " generate --copies 50 --json");
    // Another user may be unable even to start the program when the build directory is closed to
    // it. Then the shell's complaint is the only output, and there is no report to check. After
    // the second run the same condition becomes a visible skip.
    if (quiet.err.find("Permission denied") == std::string::npos || !quiet.out.empty()) {
        EXPECT_EQ(at(quiet, "/end/generator/realtime/requested"), false) << quiet.out;
        EXPECT_NE(at(quiet, "/end/generator/realtime/note").get<std::string>().find("needs root or CAP_SYS_NICE"),
                  std::string::npos)
            << quiet.out;
    }
    // Asking for the priority without the right to it must be reported as requested but not in
    // effect, with the refused call named. The run before, without the option, must show that
    // nothing was requested.
    Result n = shell(nobody + sim_path() + " generate --copies 50 --realtime --json");
    if (n.err.find("Permission denied") != std::string::npos && n.out.empty())
        GTEST_SKIP() << "nobody cannot run the program from this build directory";
    EXPECT_EQ(at(n, "/end/generator/realtime/in_effect"), false) << n.out;
    EXPECT_NE(at(n, "/end/generator/realtime/note").get<std::string>().find("NOT in effect: SCHED_FIFO: "),
              std::string::npos)
        << n.out;
}

// Two devices started apart on one host never pin to the same CPU: each
// claims its CPUs (a generating device two: its timer clock and its
// generator) for as long as it runs. Where the test may use fewer than four
// CPUs, one of the two must say that it is not pinned because the others are
// held, rather than share them.
TEST(Interface, DevicesStartedApartPinToCpusOfTheirOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "real-time priority needs root here: not root, skipped";
    cpu_set_t allowed;
    // Counts the CPUs this process may use, not those of the machine; the programs started from
    // here inherit the same limit. In a container or under taskset the two numbers can differ, and
    // it is this one that decides how many devices can pin.
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const bool room_for_both = CPU_COUNT(&allowed) >= 4;
    const std::string dir = scratch();
    // The first device runs in the background and the second in the foreground, so they overlap
    // for about a second. The status is that of the closing wait, so the devices are judged by the
    // JSON files they leave.
    Result r =
        shell("sh -c '" + sim_path() + " generate -t 1 --rate 100M --json >" + dir + "/cpu1.json 2>/dev/null & " +
              sim_path() + " generate -t 1 --rate 100M --json >" + dir + "/cpu2.json 2>/dev/null; wait'");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> cpus;
    int held_elsewhere = 0;
    for (const char *name : {"/cpu1.json", "/cpu2.json"}) {
        Result g{0, slurp(dir + name), "", json::parse(slurp(dir + name), nullptr, false), 0};
        const std::string note = at(g, "/end/generator/realtime/note").get<std::string>();
        std::smatch m;
        // This way out is accepted only where there are fewer than four CPUs. With enough of them,
        // a device that is not pinned fails at the search below.
        if (!room_for_both &&
            note.find("not pinned (the CPUs it may use are held by other devices)") != std::string::npos) {
            ++held_elsewhere;
            continue;
        }
        ASSERT_TRUE(std::regex_search(note, m,
                                      std::regex("timer clock on CPU ([0-9]+), generator and receive "
                                                 "threads on CPU ([0-9]+)")))
            << note;
        cpus.push_back(m[1]);
        cpus.push_back(m[2]);
    }
    if (!room_for_both) {
        EXPECT_EQ(held_elsewhere, 1) << "with " << CPU_COUNT(&allowed)
                                     << " CPUs one device pins and the other does not";
        return;
    }
    // Entries 0 and 1 belong to the first device, 2 and 3 to the second. Only pairs across the two
    // devices are compared, so the test says nothing about how one device divides its own pair.
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 2; j < 4; ++j)
            EXPECT_NE(cpus[i], cpus[j]) << "both devices on CPU " << cpus[i];
}

TEST(Interface, AnalyzeDescribesWhatItFound)
{
    const std::string pcap = scratch() + "/found.pcap";
    ASSERT_EQ(sim("generate pcap:" + pcap + " --copies 40 --encap vlan:7").status, 0);
    Result r = sim("analyze pcap:" + pcap);
    EXPECT_NE(r.out.find("40 frames over "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(40 802.1Q VLAN)"), std::string::npos) << r.out;
    // Tokens belong to a stream that is generated. For a capture the program knows no configured
    // rate, so the text must not speak of them, and the plan, the rate and the generator are null
    // in the JSON report below.
    EXPECT_EQ(r.out.find("tokens"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("capture at "), std::string::npos) << r.err;
    Result j = sim("analyze pcap:" + pcap + " --json");
    EXPECT_TRUE(at(j, "/start/plan").is_null()) << j.out;
    EXPECT_TRUE(at(j, "/start/config/kbps").is_null()) << j.out;
    EXPECT_TRUE(at(j, "/end/generator").is_null()) << j.out;
}

// ---------------------------------------------------------------- faults --
// A device killed mid-run ends the run at once, named; SIGTERM to any of
// the processes ends them all with a partial report.
struct FaultCase {
    const char *name;
    // Given to kill after the dash, so a number or a name without SIG will do.
    const char *signal;
    const char *target;  // main, dut (the first child), tester (the second)
    int status;
    // Text that must be in the report: for a killed device which one it was and the signal, for an
    // interrupted run its result line.
    const char *says;
};

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, EndTheRunAtOnce)
{
    const FaultCase &c = GetParam();
    const std::string dir = scratch() + "/" + c.name;
    ASSERT_EQ(shell("rm -rf " + dir + " && mkdir " + dir).status, 0);
    // The supervisor names the processes on stderr.
    const std::string pick = std::string(c.target) == "main" ? "$p"
                             : std::string(c.target) == "dut"
                                 ? "$(sed -n \"s/.*device under test \\([0-9]*\\).*/\\1/p\" " + dir + "/f.err)"
                                 : "$(sed -n \"s/.*measuring device \\([0-9]*\\).*/\\1/p\" " + dir + "/f.err)";
    // 100000 copies at 100 Mbit/s: a run of 12 s, ended after about 0.5 s.
    // The series path (in this run's own scratch directory) makes the
    // command line this case's alone: other cases and other copies of the
    // suite may be running the same demo at the same time.
    const std::string command = "demo --copies 100000 --series " + dir + "/f.csv";
    // Runs the program in the background and waits until its progress shows a first frame sent, at
    // most 300 x 0.02 = 6 s, else the script gives up with 90. Only then is the signal sent, so it
    // falls into the running stream. The sed commands for the device processes are expanded at
    // that moment, when their numbers are already in f.err.
    Result r = shell("sh -c '" + sim_path() + " " + command + " >" + dir + "/f.out 2>" + dir +
                     "/f.err & p=$!; n=0; until grep -q \"sent [1-9]\" " + dir +
                     "/f.err; do n=$((n+1)); "
                     "[ $n -gt 300 ] && exit 90; sleep 0.02; done; kill -" +
                     c.signal + " " + pick + "; wait $p; echo $? >" + dir + "/f.rc'");
    // This is the status of the script. The status of the run itself is written to f.rc, because
    // the echo would otherwise hide it.
    ASSERT_EQ(r.status, 0) << describe(r) << slurp(dir + "/f.err");
    const std::string out = slurp(dir + "/f.out");
    EXPECT_EQ(std::atoi(slurp(dir + "/f.rc").c_str()), c.status) << out << slurp(dir + "/f.err");
    // The bound lies between the fraction of a second an early end takes and the 12 s of a full
    // run, so passing it shows that the stream was not played to its end.
    EXPECT_LT(r.seconds, 6.0) << "the run went on after the fault";
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_FALSE(exists(dir + "/f.csv")) << "the series of an interrupted run was written";
    // The brackets keep pgrep from finding the shell that runs it: that command line holds
    // "si[m]", which the pattern does not match, while a real process name does. Status 1 from
    // pgrep means that no process matched.
    EXPECT_EQ(shell("pgrep -f 'tachyx-si[m] " + command + "'").status, 1) << "a device process is left";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    testing::Values(FaultCase{"DeviceUnderTestKilled", "9", "dut", 1,
                              "the device under test ended: killed by signal 9 (SIGKILL)"},
                    FaultCase{"MeasuringDeviceKilled", "9", "tester", 1,
                              "the measuring device ended: killed by signal 9 (SIGKILL)"},
                    FaultCase{"SigtermToTheMain", "TERM", "main", 4, "result       INTERRUPTED"},
                    FaultCase{"SigtermToTheDeviceUnderTest", "TERM", "dut", 4, "result       INTERRUPTED"},
                    FaultCase{"SigtermToTheMeasuringDevice", "TERM", "tester", 4, "result       INTERRUPTED"}),
    [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// SIGTERM that reaches a device before its own handling is in place (here
// sent by the device to itself at once after the fork) still ends the run
// as interrupted: it is neither lost nor the device's death.
class EarlySigterm : public testing::TestWithParam<const char *> {};

TEST_P(EarlySigterm, EndsTheRunAsInterrupted)
{
    Result r =
        shell(std::string("TACHYX_SIM_TEST_SIGTERM_AT_START=") + GetParam() + " " + sim_path() + " demo --copies 3000");
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_NE(r.out.find("result       INTERRUPTED"), std::string::npos) << r.out;
    // "ended: " is the wording for a device that died. It must be absent, as the signal is to be
    // taken as a request to stop and not as the cause of a failure.
    EXPECT_EQ(r.out.find("ended: "), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Table, EarlySigterm, testing::Values("dut", "tester"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param) == "dut" ? "DeviceUnderTest" : "MeasuringDevice";
                         });

TEST(FaultsReport, AReportThatCannotBeWrittenFails)
{
    // Every write to /dev/full fails as if the disk were full, so the run itself can succeed and
    // only the report is lost. The second case starts the program with stdout closed. Both must
    // end with status 1, since a caller would otherwise take a missing report for success.
    Result full = shell(sim_path() + " generate --copies 10 --json", ">/dev/full");
    EXPECT_EQ(full.status, 1) << describe(full);
    EXPECT_NE(full.err.find("cannot write the report"), std::string::npos) << full.err;
    Result closed = shell(sim_path() + " generate --copies 10", ">&-");
    EXPECT_EQ(closed.status, 1) << describe(closed);
}

// ------------------------------------------------------------ safe files --
// The old temporary name of the series (/tmp/tachyx-sim-series-PID.csv)
// with a symlink planted at it: nothing is written through it.
TEST(SafeFiles, APlantedSymlinkIsNotFollowed)
{
    const std::string victim = scratch() + "/victim";
    std::ofstream(victim) << "precious\n";
    const std::string png = scratch() + "/planted.png";
    // $$ is the process number of the shell, and exec keeps that number when the program takes the
    // shell's place. The planted link therefore carries exactly the number the program runs under.
    Result r = shell("sh -c 'ln -sf " + victim + " /tmp/tachyx-sim-series-$$.csv; exec " + sim_path() + " demo " +
                     kShort + " --plot " + png + "'; rm -f /tmp/tachyx-sim-series-*.csv");
    EXPECT_NE(r.status, 2) << describe(r);
    EXPECT_EQ(slurp(victim), "precious\n");
}

TEST(SafeFiles, AQuoteOrANewlineInThePlotPathIsAName)
{
    ASSERT_TRUE(have("gnuplot"));
    const std::string dir = scratch();
    // The first name closes a single quote and the second a double quote and a line, each followed
    // by a command that would create a file. If any part of the path were run as plot commands,
    // that file would appear.
    for (const std::string &name : std::vector<std::string>{"x.png'; system 'touch " + dir + "/PWNED'; #",
                                                            "y.png\"\nsystem \"touch " + dir + "/PWNED2\"\n#"}) {
        const std::string path = dir + "/" + name;
        // The path reaches the program as one argument, without a shell.
        std::ofstream(dir + "/args") << path;
        // With -0 only a zero byte separates arguments, and the file has none, so quotes and the
        // newline stay part of one argument. xargs puts it at the end of the line, right after
        // --plot.
        Result r = shell("xargs -0 -a " + dir + "/args " + sim_path() + " generate --copies 100 --plot");
        EXPECT_NE(r.status, 2) << describe(r);
        EXPECT_FALSE(exists(dir + "/PWNED")) << "gnuplot ran text from the path";
        EXPECT_FALSE(exists(dir + "/PWNED2")) << "gnuplot ran text from the path";
        // A run that fell short ends with another status, so the image is looked at only after a
        // full success.
        if (r.status == 0) {
            EXPECT_EQ(slurp(path).substr(1, 3), "PNG") << describe(r);
        }
    }
}

TEST(SafeFiles, OutputsAreCheckedBeforeTheRun)
{
    const std::string dir = scratch();
    std::ofstream(dir + "/in.pcap") << "";
    ASSERT_EQ(sim("generate pcap:" + dir + "/in.pcap --copies 5").status, 0);
    // Each case names an output that cannot work. The second spells the input's path with "/./",
    // so comparing the two strings would not be enough to see that they are one file.
    struct Case {
        std::string args, message;
    } cases[] = {
        {"generate pcap:" + dir + "/same.pcap --series " + dir + "/same.pcap", "name the same file"},
        {"analyze pcap:" + dir + "/in.pcap --series " + dir + "/./in.pcap", "name the same file"},
        {"demo --series " + dir + "/s.csv --plot " + dir + "/s.csv", "name the same file"},
        {"demo --plot /nonexistent-dir/p.png", "does not exist"},
        {"demo --series " + dir, "is a directory"},
    };
    for (const Case &c : cases) {
        Result r = sim(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        // Empty stdout is the sign that the check came before the run: no report was begun and
        // nothing was sent.
        EXPECT_EQ(r.out, "") << "the run started: " << c.args;
    }
    // A run that does not complete leaves no output claiming success.
    Result t = sim("generate pcap:" + dir + "/cut.pcap --kbps 1000 --copies 100 --time-limit 0.3");
    // Status 3 is the time limit. The capture was started but never completed, so its name must
    // not exist afterwards; a file there would look like a full stream.
    EXPECT_EQ(t.status, 3) << describe(t);
    EXPECT_FALSE(exists(dir + "/cut.pcap"));
}

// ---------------------------------------------------------------- netns --
int net_namespaces()
{
    // Prints one namespace number for each line without a heading, removes repeats and counts the
    // rest. The figure covers all that lsns sees on the host, so it means something only as a
    // comparison before and after a run.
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
    Result r = sim("demo --netns " + kShort + " --encap " + GetParam() + realtime() + " --json");
    // Skips only when the output speaks of unshare, that is, when namespaces cannot be made here.
    // Any other failure goes on to expect_complete and is reported.
    if (r.status != 0 && r.out.find("unshare") != std::string::npos)
        GTEST_SKIP() << "network namespaces are not available here: " << r.out;
    expect_complete(r);
    EXPECT_EQ(at(r, "/end/wire"), "netns");
    EXPECT_EQ(at(r, "/end/generator/frames_sent"), 2000) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/packets/total"), 2000) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/bytes/total"), 2000 * 300) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/lost"), 0) << r.out;
    EXPECT_EQ(net_namespaces(), before) << "a network namespace was left behind";
    EXPECT_NE(shell("ip link show tsim-tester").status, 0) << "a veth end was left in this namespace";
}

INSTANTIATE_TEST_SUITE_P(Encaps, DemoNetns, testing::Values("eth", "tagged", "pppoe:4660"), encap_name);

// dut and measure on the two ends of a veth pair between two network
// namespaces: the measuring device's trigger starts the device under test,
// whose stream comes back and is counted. Addresses of a real pair.
class TwoNamespaces : public testing::Test {
  protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "dut/measure across namespaces need root: not running as root, skipped";
        if (!have("ip"))
            GTEST_SKIP() << "ip (iproute2) is missing, skipped";
        // The process number in the names keeps apart two copies of the suite running on one host.
        a_ = "tsimA" + std::to_string(::getpid());
        b_ = "tsimB" + std::to_string(::getpid());
        // A single command creates the pair with each end directly in its own namespace, as va and
        // vb. Both ends must be brought up before frames can pass.
        Result r = shell("ip netns add " + a_ + " && ip netns add " + b_ + " && ip link add va netns " + a_ +
                         " type veth peer name vb netns " + b_ + " && ip -n " + a_ + " link set va up && ip -n " + b_ +
                         " link set vb up");
        if (r.status != 0)
            GTEST_SKIP() << "no network namespaces here: " << describe(r);
        made_ = true;
    }
    void TearDown() override
    {
        // Deleting a namespace takes its end of the pair with it, and the other end goes too.
        // TearDown also runs after a skip in SetUp, so the flag tells whether there is anything to
        // remove.
        if (made_)
            shell("ip netns del " + a_ + "; ip netns del " + b_);
    }
    std::string a_, b_;
    bool made_ = false;
};

TEST_F(TwoNamespaces, MeasureCountsTheStreamOfDut)
{
    const std::string dir = scratch();
    const std::string macs = " --src-mac 02:11:22:33:44:01 --dst-mac 02:11:22:33:44:02";
    // The dut runs in the background, and measure is started only when "armed" shows up in its
    // output, with a wait of at most 100 x 0.05 = 5 s: a trigger sent earlier would find no one
    // listening. The script keeps measure's status in m, writes the dut's to a file and exits with
    // m, so both can be judged.
    Result r = shell("sh -c 'ip netns exec " + a_ + " " + sim_path() + " dut iface:va --one-off --wait 20" +
                     realtime() + " --json >" + dir + "/dut.json 2>" + dir +
                     "/dut.err & d=$!; n=0; until grep -q armed " + dir + "/dut.json " + dir +
                     "/dut.err 2>/dev/null || [ $n -gt 100 ]; do n=$((n+1)); sleep 0.05; done; "
                     "sleep 0.2; ip netns exec " +
                     b_ + " " + sim_path() +
                     " measure iface:vb --copies 3000 "
                     "--frame-size 600 --rate 50M --encap vlan:12" +
                     macs + realtime() + " --json >" + dir + "/measure.json; m=$?; wait $d; echo $? >" + dir +
                     "/dut.rc; exit $m'");
    const std::string dut_text = slurp(dir + "/dut.json");
    // Both reports are put together from files: the dut's status comes from dut.rc, and measure's
    // is the exit status of the script.
    Result dut{std::atoi(slurp(dir + "/dut.rc").c_str()), dut_text, slurp(dir + "/dut.err"),
               json::parse(dut_text, nullptr, false), 0};
    Result m{r.status, slurp(dir + "/measure.json"), r.err, json::parse(slurp(dir + "/measure.json"), nullptr, false),
             0};
    expect_complete(m);
    EXPECT_EQ(at(m, "/end/analyzer/packets/total"), 3000) << m.out;
    EXPECT_EQ(at(m, "/end/analyzer/bytes/total"), 3000 * 600) << m.out;
    EXPECT_EQ(at(m, "/end/analyzer/lost"), 0) << m.out;
    expect_complete(dut);
    // The dut's command line gave no copies, rate or frame size. These numbers were given to
    // measure alone, so finding them in the dut's report shows that they travelled in the trigger.
    EXPECT_EQ(at(dut, "/end/generator/frames_sent"), 3000) << dut.out;
    EXPECT_EQ(at(dut, "/end/generator/copies"), 3000) << dut.out;
    EXPECT_EQ(at(dut, "/end/generator/kbps"), 50000) << dut.out;
    // The dut judges itself by its trigger's frame, not its own defaults.
    EXPECT_EQ(at(dut, "/end/generator/frame_size"), 600) << dut.out;
    EXPECT_EQ(at(dut, "/end/rate/achievable_mbps"), at(m, "/end/rate/achievable_mbps")) << dut.out << m.out;
}

TEST_F(TwoNamespaces, TheMtuIsCheckedBeforeTheRun)
{
    // A veth interface has an MTU of 1500 by default, so frames of 3000 bytes cannot leave it.
    // This must be said as bad input before anything is sent, hence the empty stdout.
    Result r = shell("ip netns exec " + b_ + " " + sim_path() + " measure iface:vb --frame-size 3000");
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find("MTU 1500"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(TwoNamespaces, AnalyzeIsPromiscuousAndCountsNothingElse)
{
    // A stream to a MAC address that is not the interface's own.
    const std::string dir = scratch();
    // The analyzer starts first and the generator waits for its "analyzing" line, or the first
    // frames could pass before the socket is open. The script ends with wait, so its status is the
    // analyzer's own.
    Result r = shell("sh -c 'ip netns exec " + b_ + " " + sim_path() +
                     " analyze iface:vb --copies 200 --duration 10 "
                     "--json >" +
                     dir + "/an.json 2>" + dir + "/an.err & a=$!; n=0; until grep -q analyzing " + dir +
                     "/an.err || [ $n -gt 100 ]; do n=$((n+1)); sleep 0.05; done; sleep 0.2; ip netns exec " + a_ +
                     " " + sim_path() +
                     " generate iface:va --copies 200 --frame-size 200 --dst-mac 02:99:99:99:99:99 "
                     ">/dev/null; wait $a'");
    Result a{r.status, slurp(dir + "/an.json"), "", json::parse(slurp(dir + "/an.json"), nullptr, false), 0};
    EXPECT_EQ(r.status, 0) << describe(r) << a.out << slurp(dir + "/an.err");
    EXPECT_EQ(at(a, "/end/analyzer/packets/total"), 200) << a.out;
    // With nothing to count the run is not OK.
    Result none = shell("ip netns exec " + b_ + " " + sim_path() + " analyze iface:vb --duration 0.3 --json");
    EXPECT_EQ(none.status, 1) << describe(none);
    EXPECT_EQ(at(none, "/end/verdict"), "FAILED");
}

// dut and measure on two namespaces joined through a third, a bridge: the
// middle hop where a network drops and duplicates frames (nftables, with
// counters that say exactly how many), and the dut's own interface where
// a queue refuses them (tbf).
class ThreeNamespaces : public testing::Test {
  protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "three namespaces need root: not running as root, skipped";
        if (!have("ip") || !have("nft") || !have("tc"))
            GTEST_SKIP() << "ip, nft or tc is missing, skipped";
        const std::string id = std::to_string(::getpid());
        a_ = "tsimDa" + id;
        m_ = "tsimMa" + id;
        b_ = "tsimMe" + id;
        // The tests of one process share its number, so the counter gives each its own directory,
        // and no report of an earlier test is mistaken for a new one.
        dir_ = scratch() + "/three-" + std::to_string(++n_);
        // The chain is va, side-a, br0, side-b, vb: the dut's end, the bridge in the middle
        // namespace, and the measuring end. All five interfaces have to be up before a frame gets
        // across.
        Result r = shell(
            "mkdir -p " + dir_ + " && ip netns add " + a_ + " && ip netns add " + m_ + " && ip netns add " + b_ +
            " && ip link add va netns " + a_ + " type veth peer name side-a netns " + m_ + " && ip link add vb netns " +
            b_ + " type veth peer name side-b netns " + m_ + " && ip -n " + m_ + " link add br0 type bridge && ip -n " +
            m_ + " link set dev side-a master br0 && ip -n " + m_ + " link set dev side-b master br0 && ip -n " + m_ +
            " link set br0 up && ip -n " + m_ + " link set side-a up && ip -n " + m_ + " link set side-b up && ip -n " +
            a_ + " link set va up && ip -n " + b_ + " link set vb up");
        // Set before the status is looked at, so that a chain built only in part is still taken
        // down by TearDown.
        made_ = true;
        if (r.status != 0)
            GTEST_SKIP() << "no bridged namespaces here: " << describe(r);
    }
    void TearDown() override
    {
        // A dut that a failed test left running is stopped first. A process inside a namespace
        // keeps it alive even after its name has been deleted.
        if (made_)
            shell("kill $(cat " + dir_ + "/dut.pid 2>/dev/null) 2>/dev/null; ip netns del " + a_ + "; ip netns del " +
                  m_ + "; ip netns del " + b_);
    }
    // In the middle namespace.
    Result middle(const std::string &command) { return shell("ip netns exec " + m_ + " " + command); }
    // Starts the dut and waits until it is armed.
    void start_dut(const std::string &args)
    {
        // The script returns while the dut goes on in the background, with its process number kept
        // in dut.pid. ip replaces itself with the program it runs, so the number is that of the
        // dut. The wait for "armed" lasts at most 200 x 0.05 = 10 s and then gives 90.
        Result r = shell("sh -c 'ip netns exec " + a_ + " " + sim_path() + " dut iface:va " + args + " >" + dir_ +
                         "/dut.out 2>" + dir_ + "/dut.err & echo $! >" + dir_ + "/dut.pid; n=0; until grep -q armed " +
                         dir_ + "/dut.err; do n=$((n+1)); [ $n -gt 200 ] && exit 90; sleep 0.05; done'");
        // A failed ASSERT leaves only this helper, so the test that called it goes on, and its
        // later checks will fail as well.
        ASSERT_EQ(r.status, 0) << describe(r) << slurp(dir_ + "/dut.err");
    }
    // Waits for the dut to end; its exit status.
    int wait_dut()
    {
        // The dut is not a child of this shell, so wait cannot be used; kill -0 asks again and
        // again whether the process is still there. The result is 0 once it has gone and 90 if it
        // is still running after about 400 x 0.05 = 20 s. How the run went is read from
        // dut_report().
        Result r = shell("sh -c 'p=$(cat " + dir_ +
                         "/dut.pid); n=0; while kill -0 $p 2>/dev/null; do n=$((n+1)); "
                         "[ $n -gt 400 ] && exit 90; sleep 0.05; done'");
        return r.status;
    }
    Result measure(const std::string &args)
    {
        return shell("ip netns exec " + b_ + " " + sim_path() + " measure iface:vb " + args);
    }
    Result dut_report()
    {
        const std::string out = slurp(dir_ + "/dut.out");
        // The status is filled in as 0 and not measured, so only the texts and the JSON of this
        // Result carry information.
        return Result{0, out, slurp(dir_ + "/dut.err"), json::parse(out, nullptr, false), 0};
    }
    uint64_t nft_counter(const std::string &rule_comment)
    {
        Result r = middle("nft list ruleset");
        std::smatch m;
        // Finds the rule by its comment and takes the packet count from the same line; the class
        // without the newline keeps the match from running into another rule. No match gives the
        // largest 64-bit value, which cannot be taken for a real count or for zero.
        const std::regex re("packets ([0-9]+) bytes [0-9]+ [^\\n]*comment \"" + rule_comment + "\"");
        return std::regex_search(r.out, m, re) ? std::stoull(m[1]) : ~uint64_t(0);
    }
    std::string a_, m_, b_, dir_;
    bool made_ = false;
    static inline int n_ = 0;
};

// 3 % dropped and 3 % duplicated on the middle hop: the count alone would
// read about right; the sequence numbers give the exact losses and copies,
// the nftables counters the truth they are held against.
TEST_F(ThreeNamespaces, DropsAndDuplicatesOnTheWayAreCountedExactly)
{
    ASSERT_EQ(middle("nft add table netdev hop").status, 0);
    // The chain hangs on the port facing the dut and sees only what comes from there, so the
    // trigger, which enters on the other side, is left alone. The single quotes keep the shell
    // from reading the braces, the semicolons and the comparison sign.
    ASSERT_EQ(middle("nft add chain netdev hop in '{ type filter hook ingress device side-a priority 0; }'").status, 0);
    // Hits about 3 frames in 100. The drop rule stands before the duplicating one and ends the
    // evaluation, so a dropped frame is never also duplicated and the two counters do not overlap.
    ASSERT_EQ(middle("nft add rule netdev hop in udp dport 6000 numgen random mod 100 '<' 3 counter drop comment "
                     "'\"dropped\"'")
                  .status,
              0);
    // Sends an extra copy straight out to the measuring side while the original goes on over the
    // bridge, so that side gets the frame twice.
    ASSERT_EQ(middle("nft add rule netdev hop in udp dport 6000 numgen random mod 100 '<' 3 counter dup to side-b "
                     "comment '\"duplicated\"'")
                  .status,
              0);
    start_dut("--one-off --json");
    Result m = measure("--copies 20000 --frame-size 600 --rate 50M --json");
    EXPECT_EQ(wait_dut(), 0);
    const uint64_t dropped = nft_counter("dropped"), duplicated = nft_counter("duplicated");
    // Without a single drop the comparison below would prove nothing. With 20000 frames and 3 in
    // 100, about 600 are to be expected.
    ASSERT_GT(dropped, 0u) << middle("nft list ruleset").out;
    EXPECT_EQ(m.status, 1) << describe(m);
    EXPECT_EQ(at(m, "/end/verdict"), "FAILED") << m.out;
    EXPECT_EQ(at(m, "/end/analyzer/sequence_numbers"), true) << m.out;
    EXPECT_EQ(at(m, "/end/analyzer/lost"), dropped) << m.out;
    EXPECT_EQ(at(m, "/end/analyzer/duplicated"), duplicated) << m.out;
    // With 600 dropped and 580 duplicated the total would be 19980, only 20 short of the full
    // count though 600 frames are missing. That is why the losses and the duplicates are compared
    // one by one above.
    EXPECT_EQ(at(m, "/end/analyzer/packets/total"), 20000 - dropped + duplicated) << m.out;
    EXPECT_EQ(at(m, "/end/analyzer/end"), "planned") << m.out;
    Result dut = dut_report();
    EXPECT_EQ(at(dut, "/end/generator/frames_sent"), 20000) << dut.out;
}

// A dut killed mid-stream: measure ends within a second of its last frame,
// names when that was, and does not judge the rate of the part that came.
// With nothing at the far end, it says so within a second.
TEST_F(ThreeNamespaces, ADeadDeviceIsNoticedAtOnce)
{
    // No dut is running here, so nothing answers. The run is planned for 5 s, and both bounds
    // below lie under that: one on the time in the report, one on the time the command really
    // took.
    Result none = measure("-t 5 --rate 20M --json");
    EXPECT_EQ(none.status, 1) << describe(none);
    EXPECT_EQ(at(none, "/end/analyzer/end"), "no answer") << none.out;
    EXPECT_LT(at(none, "/end/analyzer/ended_s").get<double>(), 1.5) << none.out;
    EXPECT_NE(at(none, "/end/reasons/0").get<std::string>().find("nothing answered the trigger"), std::string::npos)
        << none.out;
    EXPECT_LT(none.seconds, 4.0) << "it waited for the planned end";

    start_dut("--one-off");
    // measure runs detached, so the script can kill the dut while frames are being counted. It
    // waits up to 10 s for the first count and, after the kill, up to 15 s for a verdict in the
    // report; 90 and 91 tell which wait ran out.
    Result m = shell("sh -c '(ip netns exec " + b_ + " " + sim_path() + " measure iface:vb -t 10 --rate 20M --json >" +
                     dir_ + "/m.json 2>" + dir_ + "/m.err &); n=0; until grep -q \"counted [1-9]\" " + dir_ +
                     "/m.err; do n=$((n+1)); [ $n -gt 200 ] && exit 90; sleep 0.05; done; kill -9 $(cat " + dir_ +
                     "/dut.pid); n=0; until grep -q verdict " + dir_ +
                     "/m.json 2>/dev/null; do n=$((n+1)); [ $n -gt 300 ] && exit 91; sleep 0.05; done'");
    ASSERT_EQ(m.status, 0) << describe(m) << slurp(dir_ + "/m.err");
    // The status of a detached process cannot be collected, so 1 is filled in by hand and the
    // outcome is judged by the verdict in the JSON.
    Result r{1, slurp(dir_ + "/m.json"), "", json::parse(slurp(dir_ + "/m.json"), nullptr, false), 0};
    EXPECT_EQ(at(r, "/end/verdict"), "FAILED") << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/end"), "stream stopped") << r.out;
    const double last = at(r, "/end/analyzer/last_counted_s").get<double>();
    const double ended = at(r, "/end/analyzer/ended_s").get<double>();
    // The time from the last packet counted to the end of the run is the delay that matters. Both
    // values come from the report, so the start of the processes does not count. The next check
    // makes sure that the stream broke off well before the planned 10 s.
    EXPECT_LT(ended - last, 1.5) << r.out;
    EXPECT_LT(last, 5.0) << r.out;
    EXPECT_TRUE(at(r, "/end/rate").is_null()) << "the rate of a partial stream was judged: " << r.out;
    EXPECT_NE(at(r, "/end/reasons/0").get<std::string>().find("the stream stopped: its last packet came"),
              std::string::npos)
        << r.out;
}

// SIGINT to measure: it stops the dut with a stop frame; the dut ends its
// run within a few ticks of measure's end and arms again for the next.
TEST_F(ThreeNamespaces, AStopReachesTheDutWhichArmsAgain)
{
    // Without --one-off the dut arms again after each run, which this test is about; it ends only
    // when it is told to.
    start_dut("--json");
    // measure is a child of this script, so wait returns its own status. A shell without job
    // control starts background commands with SIGINT ignored, so the test also relies on the
    // program setting up its own handling of that signal.
    Result m = shell("sh -c 'ip netns exec " + b_ + " " + sim_path() + " measure iface:vb -t 6 --rate 20M --json >" +
                     dir_ + "/m.json 2>" + dir_ + "/m.err & p=$!; n=0; until grep -q \"counted [1-9]\" " + dir_ +
                     "/m.err; do n=$((n+1)); [ $n -gt 200 ] && exit 90; sleep 0.05; done; kill -INT $p; wait $p'");
    EXPECT_EQ(m.status, 4) << describe(m) << slurp(dir_ + "/m.err");
    Result stopped{4, slurp(dir_ + "/m.json"), "", json::parse(slurp(dir_ + "/m.json"), nullptr, false), 0};
    EXPECT_EQ(at(stopped, "/end/analyzer/stop_sent"), true) << stopped.out;
    // The second run against the same dut.
    Result again = measure("--copies 3000 --rate 20M --json");
    expect_complete(again);
    EXPECT_EQ(at(again, "/end/analyzer/lost"), 0) << again.out;
    EXPECT_EQ(at(again, "/end/analyzer/duplicated"), 0) << again.out;
    ASSERT_EQ(shell("kill -INT $(cat " + dir_ + "/dut.pid)").status, 0);
    EXPECT_EQ(wait_dut(), 0);
    // Two reports, one per run.
    std::vector<json> runs;
    std::stringstream ss(slurp(dir_ + "/dut.out"));
    // The dut writes one JSON object after another into the same file, which a single parse would
    // refuse, so they are read one by one until only white space is left. A broken object throws
    // and ends the reading; the check of the number of runs then fails.
    try {
        for (json j; ss >> std::ws && ss.peek() != EOF; runs.push_back(j))
            ss >> j;
    } catch (const json::exception &) {
    }
    ASSERT_EQ(runs.size(), 2u) << slurp(dir_ + "/dut.out");
    const json &first = runs[0]["end"]["generator"];
    EXPECT_EQ(first["stopped"], true) << runs[0];
    // Within a few ticks of the stop's arrival, and long before its end.
    EXPECT_LE(first["stop_ticks"].get<uint64_t>(), 10u) << runs[0];
    // Fewer than half of the planned copies shows that the stop cut the stream short. The small
    // number of ticks shows that it did so soon after the stop arrived.
    EXPECT_LT(first["frames_sent"].get<uint64_t>(), first["copies"].get<uint64_t>() / 2) << runs[0];
    EXPECT_EQ(runs[1]["end"]["verdict"] == "OK" || runs[1]["end"]["verdict"] == "SHORT", true) << runs[1];
    EXPECT_EQ(runs[1]["end"]["generator"]["frames_sent"], 3000) << runs[1];
}

// A queue on the dut's own interface slower than the stream: the port
// hands each refused frame back, the layer counts it, the report names the
// queue, and measure's sequence numbers count exactly those as lost.
TEST_F(ThreeNamespaces, BackPressureOfTheDutsQueueIsNamed)
{
    // The queue passes 20 Mbit/s and holds 30 kB, while the stream comes at 50 Mbit/s, so it fills
    // and turns frames away on any machine.
    ASSERT_EQ(shell("ip netns exec " + a_ + " tc qdisc add dev va root tbf rate 20mbit burst 20k limit 30k").status, 0);
    start_dut("--one-off --json");
    Result m = measure("--copies 5000 --rate 50M --json");
    EXPECT_EQ(wait_dut(), 0);
    Result dut = dut_report();
    const uint64_t refused = at(dut, "/end/generator/queue_refused").get<uint64_t>();
    EXPECT_GT(refused, 0u) << dut.out;
    EXPECT_GT(at(dut, "/end/generator/refused").get<uint64_t>(), 0u) << dut.out;
    EXPECT_EQ(at(dut, "/end/generator/refused").get<uint64_t>(), refused) << dut.out;
    // Each copy was either sent or refused, never both and never neither: if 2000 were refused,
    // 3000 must have been sent. The last check ties the same number to the losses seen at the far
    // end.
    EXPECT_EQ(at(dut, "/end/generator/frames_sent").get<uint64_t>() + refused, 5000u) << dut.out;
    EXPECT_EQ(at(dut, "/end/verdict"), "FAILED") << dut.out;
    bool named = false;
    for (const json &why : at(dut, "/end/reasons"))
        named = named || why.get<std::string>().find("the interface's queue refused") != std::string::npos;
    EXPECT_TRUE(named) << dut.out;
    EXPECT_EQ(at(m, "/end/analyzer/lost"), refused) << m.out;
}

// ------------------------------------------------------------- generate --
class GenerateToPcap : public testing::TestWithParam<const char *> {};

TEST_P(GenerateToPcap, TsharkReadsValidUdpFramesOfTheFlow)
{
    ASSERT_TRUE(have("tshark")) << "tshark is missing (bash scripts/deps.sh installs it)";
    const std::string encap = GetParam();
    std::string pcap = scratch() + "/gen-" + std::to_string(::getpid()) + "-" + encap_name({GetParam(), 0}) + ".pcap";
    Result r = sim("generate pcap:" + pcap +
                   " --copies 300 --frame-size 256 --kbps 50000 --flow "
                   "192.168.7.1:4000,192.168.9.2:4001 --encap " +
                   encap + realtime() + " --json");
    expect_complete(r);
    EXPECT_EQ(at(r, "/end/generator/frames_sent"), 300);

    // The two options turn on the checking of checksums, without which the status columns would
    // not say whether they are good. Every -e adds a column in the order given, and the expected
    // row below is built in that same order.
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
        // The six columns from eth.type to pppoe.payload_length, with nothing between the
        // semicolons where the frame lacks that header.
        const char *fields;
        size_t l2;
    };
    // The bytes before IPv4 are 14 for Ethernet, 4 more for each VLAN tag and 8 more for PPPoE.
    // The PPPoE length of 236 is the 256 - 22 = 234 bytes of IPv4 and 2 bytes of the PPP protocol
    // field.
    const Link link = encap == "vlan:100"     ? Link{"0x8100;;100;0x0800;;", 18}
                      : encap == "qinq:10,20" ? Link{"0x88a8;10;20;0x0800;;", 22}
                      : encap == "pppoe:4660" ? Link{"0x8864;;;;0x1234;236", 22}
                                              : Link{"0x0800;;;;;", 14};
    // The lengths follow from the frame size: for vlan:100 the IPv4 length is 256 - 18 = 238 and
    // the UDP length 238 - 20 = 218.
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
        // Only the start of the payload is compared, the part with known content: 300 is 0x12c and
        // 50000 is 0xc350.
        ASSERT_EQ(row.substr(head.size(), payload.size()), payload);
    }
}

INSTANTIATE_TEST_SUITE_P(Encaps, GenerateToPcap, testing::ValuesIn(kEncaps), encap_name);

// The dissector reads the STREAM fields of generated captures.
TEST(Dissector, TsharkDecodesTheStreamFields)
{
    ASSERT_TRUE(have("tshark"));
    const std::string lua = std::string(TACHYX_SOURCE_DIR) + "/tools/wireshark/tachyx.lua";
    for (const char *encap : {"eth", "vlan:5", "qinq:3,4", "pppoe:77"}) {
        const std::string pcap = scratch() + "/dissect-" + encap_name({encap, 0}) + ".pcap";
        // The rate and the number of copies differ from each other, so two fields exchanged in the
        // dissector would show. The filter used below lets through only frames the dissector
        // claims, so 7 rows mean that each frame was recognised under its encapsulation.
        ASSERT_EQ(sim(std::string("generate pcap:") + pcap + " --copies 7 --kbps 12345 --frame-size 200 --encap " +
                      encap + " --flow 10.1.1.1:40000,10.2.2.2:40001")
                      .status,
                  0);
        Result t = shell("tshark -X lua_script:" + lua + " -r " + pcap +
                         " -Y tachyx -T fields -e tachyx.kbps -e tachyx.copies -e tachyx.signature");
        ASSERT_EQ(t.status, 0) << describe(t);
        std::vector<std::string> rows = lines_of(t.out);
        ASSERT_EQ(rows.size(), 7u) << encap << "\n" << describe(t);
        for (const std::string &row : rows)
            EXPECT_EQ(row, "12345\t7\tSTREAM.........") << encap;
    }
}

// A copy numbered as a tachyx-sim dut's port numbers it, and a stop: the
// dissector shows the number and names the stop.
TEST(Dissector, TsharkShowsTheSequenceNumberAndTheStop)
{
    ASSERT_TRUE(have("tshark"));
    const std::string lua = std::string(TACHYX_SOURCE_DIR) + "/tools/wireshark/tachyx.lua";
    const std::string plain = scratch() + "/numbered-in.pcap", numbered = scratch() + "/numbered.pcap";
    ASSERT_EQ(sim("generate pcap:" + plain + " --copies 3 --frame-size 100").status, 0);
    std::vector<Frame> frames = read_pcap(plain);
    ASSERT_EQ(frames.size(), 3u);
    // The payload follows 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP, so it starts at 42. This
    // holds only because the capture was made without any encapsulation.
    const size_t payload = 14 + 20 + 8;
    for (uint32_t n = 0; n < frames.size(); ++n) {
        std::string &b = frames[n].bytes;
        // A mark of four letters and a 32-bit number, high byte first: for frame 1 the last four
        // bytes are 0, 0, 0, 1. Exactly 8 bytes are replaced by 8, so the frame keeps its length.
        // The zeros are added as single characters because a literal would end at the first one.
        b.replace(payload + 24, 8, std::string("SEQ#") + char(0) + char(0) + char(n >> 8) + char(n & 0xFF));
    }
    // The new signature has the 15 bytes of the one it replaces, so everything after it stays in
    // place.
    frames[2].bytes.replace(payload, 15, "STOP...........");
    write_pcap(numbered, frames);
    Result t = shell("tshark -X lua_script:" + lua + " -r " + numbered +
                     " -Y tachyx -T fields -e tachyx.sequence -e tachyx.stop");
    ASSERT_EQ(t.status, 0) << describe(t);
    std::vector<std::string> rows = lines_of(t.out);
    ASSERT_EQ(rows.size(), 3u) << describe(t);
    EXPECT_EQ(rows[0], "0\t");
    EXPECT_EQ(rows[1], "1\t");
    // A stop shows no sequence number, hence the empty first column, although the bytes of one
    // were written above. The flag is accepted in either of the two spellings of true.
    EXPECT_TRUE(std::regex_match(rows[2], std::regex("\t(1|True)"))) << rows[2];
}

TEST(Generate, NullCountsEveryFrame)
{
    Result r = sim("generate null " + kShort + realtime() + " --json");
    expect_complete(r);
    EXPECT_EQ(at(r, "/end/generator/frames_sent"), 2000);
    EXPECT_EQ(at(r, "/end/generator/bytes_sent"), 2000 * 300);
    EXPECT_EQ(at(r, "/end/generator/finished"), true);
}

// A generator and an analyzer on the loopback interface of a network
// namespace of their own: AF_PACKET out and in.
TEST(Interfaces, GenerateOnOneSocketAnalyzeOnAnother)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "iface: needs root: not running as root, skipped";
    // The loopback interface of a new namespace is down, so the script brings it up first and
    // exits with 90 if it cannot, which leads to a skip. 91 means the analyzer never got ready,
    // which is a failure. The closing wait makes the analyzer's status that of the script.
    const std::string dir = scratch(), sim_bin = sim_path();
    // The analyzer prints its plan once its socket is open; the generator
    // starts only then (up to 10 s).
    Result r =
        shell("unshare -n sh -c '"
              "ip link set lo up || exit 90; " +
              sim_bin + " analyze iface:lo --copies 300 --duration 20 --json >" + dir + "/ai.json 2>" + dir +
              "/ai.err & a=$!; n=0; "
              "until grep -q analyzing " +
              dir +
              "/ai.err; do "
              "n=$((n+1)); [ $n -gt 200 ] && exit 91; sleep 0.05; done; " +
              sim_bin + " generate iface:lo --copies 300 --frame-size 300 --json >" + dir + "/gi.json; wait $a'");
    if (r.status == 90 || r.err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no network namespace here: " << r.err;
    Result gen{0, slurp(dir + "/gi.json"), "", json::parse(slurp(dir + "/gi.json"), nullptr, false), 0};
    Result ana{r.status, slurp(dir + "/ai.json"), "", json::parse(slurp(dir + "/ai.json"), nullptr, false), 0};
    ASSERT_EQ(r.status, 0) << describe(r) << slurp(dir + "/ai.err") << ana.out;
    EXPECT_EQ(at(gen, "/end/generator/frames_sent"), 300) << gen.out;
    EXPECT_EQ(at(ana, "/end/analyzer/packets/total"), 300) << ana.out;
    EXPECT_EQ(at(ana, "/end/analyzer/bytes/total"), 300 * 300) << ana.out;
}

// -------------------------------------------------------------- analyze --
class AnalyzePcap : public testing::TestWithParam<const char *> {};

TEST_P(AnalyzePcap, CountsEveryStreamPacketOfAGeneratedCapture)
{
    std::string pcap = scratch() + "/ana-" + encap_name({GetParam(), 0}) + ".pcap";
    Result g = sim("generate pcap:" + pcap + " --copies 500 --frame-size 128 --kbps 80000 --encap " + GetParam() +
                   realtime() + " --json");
    expect_complete(g);
    Result r = sim("analyze pcap:" + pcap + " --copies 500 --json");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(at(r, "/end/analyzer/packets/total"), 500) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/bytes/total"), 500 * 128) << r.out;
    EXPECT_EQ(at(r, "/end/analyzer/lost"), 0);
    // The capture's own timestamps give the duration.
    std::vector<Frame> frames = read_pcap(pcap);
    ASSERT_EQ(frames.size(), 500u);
    // Each time is cut to whole microseconds before the subtraction. With 900 ns for the first
    // frame and 2100 ns for the last this gives 2 - 0 = 2, while cutting the difference of 1200 ns
    // would give 1. The sum is signed because the last frame's nanoseconds can be fewer than the
    // first one's.
    long long span_us = (long long)(frames.back().sec - frames.front().sec) * 1000000 +
                        (long long)frames.back().nsec / 1000 - (long long)frames.front().nsec / 1000;
    EXPECT_EQ(at(r, "/end/analyzer/time_usec"), span_us);
}

INSTANTIATE_TEST_SUITE_P(Encaps, AnalyzePcap, testing::ValuesIn(kEncaps), encap_name);

TEST(AnalyzeMixed, OnlyTheFlowsStreamPacketsAreCounted)
{
    std::string flow_pcap = scratch() + "/mix-flow.pcap";
    Result g = sim("generate pcap:" + flow_pcap + " --copies 200 --frame-size 100 --kbps 20000");
    ASSERT_NE(g.status, 2) << describe(g);
    std::vector<Frame> flow = read_pcap(flow_pcap);
    ASSERT_EQ(flow.size(), 200u);
    // Offsets in the plain Ethernet frame: IPv4 protocol 23, source 26,
    // ports 34/36, payload 42.
    std::vector<Frame> mixed;
    // Every true frame is followed by a copy that is changed in one respect, so the capture holds
    // 400 frames of which 200 may count. With seven changes over 200 frames, each comes up at
    // least 28 times.
    for (size_t i = 0; i < flow.size(); ++i) {
        Frame f = flow[i];
        mixed.push_back(f);
        Frame other = f;
        switch (i % 7) {
        case 0: other.bytes[37] ^= 1; break;  // another destination port
        case 1:
            std::swap(other.bytes[34], other.bytes[36]);  // ports swapped
            std::swap(other.bytes[35], other.bytes[37]);
            break;
        case 2: other.bytes[23] = 6; break;                      // TCP between the addresses
        case 3: other.bytes[42] = 's'; break;                    // not a STREAM payload
        // 40 bytes end inside the UDP header, two bytes before the payload would begin.
        case 4: other.bytes = other.bytes.substr(0, 40); break;  // cut before the payload
        case 5:
            other.bytes[12] = char(0x86);
            other.bytes[13] = char(0xDD);
            break;                            // IPv6 type
        case 6: other.bytes[29] ^= 1; break;  // another source address
        }
        mixed.push_back(other);
    }
    std::string pcap = scratch() + "/mixed.pcap";
    write_pcap(pcap, mixed);
    Result r = sim("analyze pcap:" + pcap + " --copies 200 --json");
    // Frames of other traffic are received but do not make the run fail; only the number of the
    // flow's own packets is held against --copies.
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(at(r, "/end/analyzer/frames_received"), 400);
    EXPECT_EQ(at(r, "/end/analyzer/packets/total"), 200);
    EXPECT_EQ(at(r, "/end/analyzer/bytes/total"), 200 * 100);
    // One more expected than there is: a loss, and a failed run.
    Result l = sim("analyze pcap:" + pcap + " --copies 201 --json");
    EXPECT_EQ(l.status, 1) << describe(l);
    EXPECT_EQ(at(l, "/end/analyzer/lost"), 1);
}

// --------------------------------------------------- runs that cannot end --
struct Unfinishable {
    const char *name;
    const char *args;
    // A piece of the message that shows the calculation, compared as plain text and not as a
    // pattern.
    const char *arithmetic;
};

class CannotFinish : public testing::TestWithParam<Unfinishable> {};

// The layer would refuse to start it: bad input, said with the arithmetic,
// before anything runs.
TEST_P(CannotFinish, IsBadInputBeforeTheRun)
{
    // The limit is a backstop: should the program start such a stream after all, it ends after
    // half a second instead of holding up the suite.
    Result r = sim(std::string(GetParam().args) + " --time-limit 0.5");
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.out, "") << "the run started: " << describe(r);
    EXPECT_NE(r.err.find(GetParam().arithmetic), std::string::npos) << r.err;
}

// Worked through for the first case, 10 x 125 / 2500 is 0.5 and counts as 0 bytes per tick. The
// bucket sizes fit 2000 bytes plus one tick's tokens: 1000 kbit/s gives 50 and so 2050, and 100
// Mbit/s gives 5000 and so 7000, both less than the 9024 bytes of a large frame.
INSTANTIATE_TEST_SUITE_P(
    Runs, CannotFinish,
    testing::Values(Unfinishable{"NoTokens", "generate --kbps 10 --copies 100",
                                 "tokens = 10 x 125 / 2500 = 0 bytes per tick, so only the first bucket of "
                                 "2000 bytes is "
                                 "spent: it pays for 1 of 100 frames"},
                    Unfinishable{"FrameAboveBucket", "generate --kbps 1000 --frame-size 9000 --copies 5",
                                 "a frame costs 9024 bytes (frame and PHY overhead), but the bucket holds only 2050"},
                    Unfinishable{"NineKilobyteFramesSlow", "generate --rate 100M --frame-size 9000",
                                 "a frame costs 9024 bytes (frame and PHY overhead), but the bucket holds only 7000"},
                    Unfinishable{"DemoRateZero", "demo --kbps 0 --copies 10", "rate 0: a stream at no rate"},
                    Unfinishable{"MeasureRateZero", "measure iface:lo --rate 0", "rate 0: a stream at no rate"}),
    [](const testing::TestParamInfo<Unfinishable> &info) { return std::string(info.param.name); });

// A rate the bucket or a frame's cost caps is announced with its arithmetic.
TEST(Achievable, BelowTheConfiguredRateWhenTheBucketCapsIt)
{
    Result r = sim("generate --frame-size 9000 --kbps 150000 --copies 60 --json");
    // At 150000 kbit/s a tick brings 150000 x 125 / 2500 = 7500 bytes. After a frame of 9024 bytes
    // one tick is not enough for the next, but two are, so a frame goes out every second tick.
    // That comes to about 90 Mbit/s, which is why the bounds are 80 and 100 and not near 150.
    const double achievable = at(r, "/start/plan/achievable_mbps").get<double>();
    EXPECT_LT(achievable, 100.0) << r.out;
    EXPECT_GT(achievable, 80.0) << r.out;
    EXPECT_NE(at(r, "/start/plan/achievable_note").get<std::string>().find("pays for 1 frame(s) of 9024 bytes"),
              std::string::npos)
        << r.out;
}

// ------------------------------------------------------------ bad input --
struct BadInput {
    const char *name;
    std::string args;     // after the program; PCAP_DIR stands for the scratch directory
    // Being a pattern, the message needs its dots and brackets escaped where they are meant
    // literally, as in the ranges written with two dots.
    const char *message;  // a regular expression the one line must match
};

class BadInputs : public testing::TestWithParam<BadInput> {
  protected:
    static void SetUpTestSuite()
    {
        // Makes one capture for each way a file can be unreadable: plain text, a link type other
        // than Ethernet, a frame cut short, and the start of a pcapng file.
        std::ofstream(scratch() + "/garbage.pcap") << "this is not a capture at all, just text\n";
        write_pcap(scratch() + "/rawip.pcap", {{1, 0, std::string(40, '\x45')}}, 101);
        write_pcap(scratch() + "/cut.pcap", {{1, 0, std::string(60, 'x')}});
        // The file is read back before it is opened for writing, which empties it. It has 24 + 16
        // + 60 = 100 bytes; without the last 20 the record still promises 60 bytes but only 40 are
        // there.
        std::string cut = slurp(scratch() + "/cut.pcap");
        std::ofstream(scratch() + "/cut.pcap", std::ios::binary) << cut.substr(0, cut.size() - 20);
        std::ofstream(scratch() + "/ng.pcap", std::ios::binary)
            << std::string("\x0a\x0d\x0d\x0a", 4) << std::string(40, '\0');
    }
};

TEST_P(BadInputs, OneLineAndExitStatusTwo)
{
    std::string args = GetParam().args;
    size_t at_ = args.find("PCAP_DIR");
    if (at_ != std::string::npos)
        args.replace(at_, 8, scratch());
    Result r = sim(args);
    EXPECT_EQ(r.status, 2) << describe(r);
    // Nothing may come out on stdout and exactly one line on stderr, so that a script can pass the
    // message on as it is.
    EXPECT_EQ(r.out, "") << describe(r);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << describe(r);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(GetParam().message))) << lines[0];
    EXPECT_EQ(lines[0].rfind("tachyx-sim: error: ", 0), 0u) << lines[0];
    // In the program's own words, never the command-line library's.
    EXPECT_FALSE(std::regex_search(lines[0], std::regex("Could not convert|required but received|The following "
                                                        "argument|is required|subcommand")))
        << lines[0];
}

// Some limits explain each other: the smallest frame is 66 bytes, and with two VLAN tags of 4
// bytes each it is 74. A rate of 5000000000 kbit/s, or 5000G, is more than 32 bits can hold. The
// cases with a missing interface accept two messages, because without root the privilege may be
// what is reported.
INSTANTIATE_TEST_SUITE_P(
    Table, BadInputs,
    testing::Values(
        BadInput{"NoCommand", "", "a command is needed"}, BadInput{"UnknownOption", "demo --bogus", "--bogus"},
        BadInput{"MisspeltOption", "demo --copeis 5", "did you mean '--copies'"},
        BadInput{"UnknownCommand", "simulate", "simulate"},
        BadInput{"MisspeltCommand", "analyse pcap:x", "did you mean 'analyze'"},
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
        BadInput{"RateBeyondTheTriggersField", "demo --kbps 5000000000", "--kbps: 5000000000 is out of range"},
        BadInput{"RateSuffixBeyondTheTriggersField", "demo --rate 5000G", "--rate: 5000G is out of range"},
        BadInput{"RateSuffixUnknown", "demo --rate 10X", "--rate: '10X' is not a rate"},
        BadInput{"RateTwice", "demo --rate 10M --kbps 5", "give the rate once"},
        BadInput{"CopiesZero", "demo --copies 0", "--copies: 0 is out of range"},
        BadInput{"CopiesAndTime", "demo --copies 5 --time 1", "give the stream's length once"},
        BadInput{"TimeInfinite", "demo --time inf", "--time: 'inf' is not a finite number"},
        BadInput{"TimeNan", "demo -t nan", "--time: 'nan' is not a finite number"},
        BadInput{"TimeHuge", "demo --time 1e10", "--time: 1e10 is out of range"},
        BadInput{"TimeLimitInfinite", "demo --time-limit inf", "--time-limit: 'inf'"},
        BadInput{"TimeLimitNan", "demo --time-limit nan", "--time-limit: 'nan'"},
        BadInput{"DurationInfinite", "analyze iface:lo --duration inf", "--duration: 'inf'"},
        BadInput{"MacAddress", "demo --dst-mac 02:00:00:00:00", "--dst-mac: '02:00:00:00:00' is not a MAC address"},
        BadInput{"Output", "generate bogus:thing", "expected null, pcap:FILE or iface:NAME"},
        BadInput{"OutputUnwritable", "generate pcap:/nonexistent-dir/x.pcap", "cannot write"},
        BadInput{"InputMissing", "analyze", "analyze needs its input"},
        BadInput{"CopiesBeyond32Bits", "generate --copies 5000000000", "--copies: 5000000000 is out of range"},
        BadInput{"OptionTwice", "generate --copies 1 --copies 2", "--copies is given more than once"},
        BadInput{"OptionWithoutValue", "generate --copies", "--copies needs a value"},
        BadInput{"TwoCommands", "demo generate", "demo takes no 'generate'"},
        BadInput{"DutFrameSize", "dut iface:lo --frame-size 66", "--frame-size does not apply to dut: .*trigger"},
        BadInput{"DutRate", "dut iface:lo --rate 10M", "--rate does not apply to dut"},
        BadInput{"DutCopies", "dut iface:lo --copies 5", "--copies does not apply to dut"},
        BadInput{"DutSeriesRearming", "dut iface:lo --series PCAP_DIR/s.csv", "need --one-off"},
        BadInput{"AnalyzeMac", "analyze iface:lo --src-mac 02:00:00:00:00:09", "--src-mac does not apply to analyze"},
        BadInput{"RealtimeBothWays", "demo --realtime --no-realtime", "give one"},
        BadInput{"RxRingSmall", "measure iface:lo --rx-ring 4", "--rx-ring: 4 is out of range 128"},
        BadInput{"InputKind", "analyze file.pcap", "expected pcap:FILE or iface:NAME"},
        BadInput{"DutNeedsAnInterface", "dut pcap:x", "expected iface:NAME"},
        BadInput{"PcapMissing", "analyze pcap:/nonexistent.pcap", "cannot read"},
        BadInput{"PcapGarbage", "analyze pcap:PCAP_DIR/garbage.pcap", "not a pcap file"},
        BadInput{"PcapNotEthernet", "analyze pcap:PCAP_DIR/rawip.pcap", "not an Ethernet capture \\(link type 101\\)"},
        BadInput{"PcapTruncated", "analyze pcap:PCAP_DIR/cut.pcap", "truncated frame 1"},
        BadInput{"PcapNg", "analyze pcap:PCAP_DIR/ng.pcap", "pcapng"},
        BadInput{"InterfaceMissing", "analyze iface:nosuchif0", "no such interface|need root"},
        BadInput{"GenerateInterfaceMissing", "generate iface:nosuchif0", "no such interface|need root"},
        BadInput{"MeasureInterfaceMissing", "measure iface:nosuchif0", "no such interface|need root"},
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
    // "Permission denied" without the program's own prefix comes from the attempt to start it, so
    // nothing was tested and the case is skipped. With the prefix it would be the program
    // speaking, and the checks below apply.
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
                    BadInput{"AnalyzeInterface", "analyze iface:lo", "iface:lo: raw sockets need root"},
                    BadInput{"Dut", "dut iface:lo", "iface:lo: raw sockets need root"}),
    [](const testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

}  // namespace
