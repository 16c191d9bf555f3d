// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the command line (CLI11) and the checks of its values.
// Runs in the supervisor process before anything else.
#include "tools/tachyx_sim/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tools/tachyx_sim/clock.h"

namespace sim {

namespace {

// A decimal number within [lo, hi], or UsageError naming `what`.
uint32_t parse_number(const std::string &text, uint32_t lo, uint32_t hi, const std::string &what)
{
    // Ten characters hold the largest uint32_t, 4294967295, and cannot overflow the 64-bit
    // conversion below. Signs, spaces, hex and the empty string are all refused here, so strtoull
    // needs no error check of its own.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw UsageError(fmt::format("{}: '{}' is not a number", what, text));
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v < lo || v > hi)
        throw UsageError(fmt::format("{}: {} is out of range {}..{}", what, text, lo, hi));
    return static_cast<uint32_t>(v);
}

// A finite number of seconds within [lo, hi].
double parse_seconds(const std::string &text, double lo, double hi, const std::string &what)
{
    char *end = nullptr;
    // strtod sets errno only on a range error and never clears it, so an old value would otherwise
    // be taken for a failure.
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // Text left over after the number is refused, as in "5s". The isfinite test has to come before
    // the range check: NaN compares false with both bounds and would pass it.
    if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        throw UsageError(fmt::format("{}: '{}' is not a finite number of seconds", what, text));
    if (v < lo || v > hi)
        throw UsageError(fmt::format("{}: {} is out of range {}..{} seconds", what, text, lo, hi));
    return v;
}

uint32_t parse_ipv4(const std::string &text, const std::string &what)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        throw UsageError(fmt::format("{}: '{}' is not an IPv4 address", what, text));
    return ntohl(a.s_addr);
}

Endpoint parse_endpoint(const std::string &text, bool null_ok, bool pcap_ok, const std::string &what)
{
    Endpoint e;
    // Built from the same two flags that steer the branches below, so the message lists just what
    // this command accepts: "pcap:FILE or iface:NAME" for analyze, "iface:NAME" alone for dut and
    // measure.
    std::string expected = std::string(null_ok ? "null, " : "") + (pcap_ok ? "pcap:FILE or " : "") + "iface:NAME";
    if (null_ok && text == "null") {
        e.kind = EndpointKind::Null;
    } else if (pcap_ok && text.rfind("pcap:", 0) == 0 && text.size() > 5) {
        // A bare "pcap:" or "iface:" fails the length test and ends in the error, so a parsed
        // endpoint of these kinds has a name. Whether the file or interface exists is not looked
        // at here.
        e.kind = EndpointKind::Pcap;
        e.name = text.substr(5);
    } else if (text.rfind("iface:", 0) == 0 && text.size() > 6) {
        e.kind = EndpointKind::Iface;
        e.name = text.substr(6);
    } else {
        throw UsageError(fmt::format("{}: expected {}, got '{}'", what, expected, text));
    }
    return e;
}

// The edit distance of two short words, for "did you mean".
size_t distance(const std::string &a, const std::string &b)
{
    // One row of the Levenshtein table is enough: before round i, row[j] is the distance between
    // the first i - 1 letters of `a` and the first j of `b`. The starting row is the cost of
    // inserting j letters.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            // The cheapest of dropping a letter of `a`, inserting one of `b`, or matching or
            // replacing. `diag` is the previous round's row[j - 1], which this round has already
            // overwritten, hence the copy in `up`. "dmo" to "demo" comes to 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The closest of `known` to `word`, or "" when none is close.
std::string closest(const std::string &word, const std::vector<std::string> &known)
{
    std::string best;
    // Up to two edits count as close, or a third of the word's length if that is more; the + 1
    // makes up for the strict comparison below. A 12-letter word may be 4 edits away. On a tie the
    // earlier entry of `known` wins.
    size_t best_d = std::max<size_t>(2, word.size() / 3) + 1;
    for (const std::string &k : known) {
        size_t d = distance(word, k);
        if (d < best_d) {
            best_d = d;
            best = k;
        }
    }
    return best;
}

std::vector<std::string> long_options(const CLI::App *app)
{
    std::vector<std::string> out;
    for (const CLI::Option *o : app->get_options())
        for (const std::string &n : o->get_lnames())
            out.push_back("--" + n);
    return out;
}

}  // namespace

const char *command_name(Command c)
{
    // No default case, so that a compiler can warn when a new Command lacks its name here.
    switch (c) {
    case Command::Demo: return "demo";
    case Command::Generate: return "generate";
    case Command::Analyze: return "analyze";
    case Command::Dut: return "dut";
    case Command::Measure: return "measure";
    }
    return "?";
}

std::string flow_option_text(const Flow &f)
{
    return fmt::format("{}:{},{}:{}", frames::ipv4_text(f.src), f.sport, frames::ipv4_text(f.dst), f.dport);
}

std::string mac_text(const Mac &m)
{
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

std::string Endpoint::text() const
{
    // The counterpart of parse_endpoint: for null, pcap and iface it gives back the text that was
    // parsed. An endpoint that was never set gives an empty string.
    switch (kind) {
    case EndpointKind::None: return "";
    case EndpointKind::Null: return "null";
    case EndpointKind::Pcap: return "pcap:" + name;
    case EndpointKind::Iface: return "iface:" + name;
    }
    return "";
}

Flow parse_flow(const std::string &text)
{
    const std::string what = "--flow";
    size_t comma = text.find(',');
    // Exactly one comma is required, so the two halves cut below cannot contain another.
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
        throw UsageError(fmt::format("{}: expected SRC:PORT,DST:PORT, got '{}'", what, text));
    // Splits one ADDRESS:PORT half at its last colon and writes through the references. Port 0 is
    // refused. parse_ipv4 and parse_number throw on their own, so a half-filled flow never reaches
    // the caller.
    auto endpoint = [&](const std::string &part, uint32_t &addr, uint16_t &port) {
        size_t colon = part.rfind(':');
        if (colon == std::string::npos)
            throw UsageError(fmt::format("{}: '{}' has no :PORT (expected SRC:PORT,DST:PORT)", what, part));
        addr = parse_ipv4(part.substr(0, colon), what);
        port = static_cast<uint16_t>(parse_number(part.substr(colon + 1), 1, 65535, what + " port"));
    };
    Flow f;
    endpoint(text.substr(0, comma), f.src, f.sport);
    endpoint(text.substr(comma + 1), f.dst, f.dport);
    return f;
}

Encap parse_encap(const std::string &text)
{
    const std::string what = "--encap";
    Encap e;
    size_t colon = text.find(':');
    // Without a colon, substr(0, npos) takes the whole text as the kind. has_arg is kept apart
    // from `arg` because "vlan" and "vlan:" both leave `arg` empty: the first is told that an ID
    // is needed, the second that '' is not a number.
    std::string kind = text.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : text.substr(colon + 1);
    bool has_arg = colon != std::string::npos;
    if (kind == "eth" || kind == "tagged") {
        if (has_arg)
            throw UsageError(fmt::format("{}: '{}' takes no argument", what, kind));
        e.kind = kind == "eth" ? EncapKind::Eth : EncapKind::Tagged;
    } else if (kind == "vlan") {
        if (!has_arg)
            throw UsageError(what + ": vlan needs an ID (vlan:ID)");
        e.kind = EncapKind::Vlan;
        // VLAN IDs 0 and 4095 are reserved by 802.1Q, hence 1 to 4094 here and for both tags of
        // qinq.
        e.vid = static_cast<uint16_t>(parse_number(arg, 1, 4094, what + " vlan ID"));
    } else if (kind == "qinq") {
        size_t comma = arg.find(',');
        // Only the first comma splits: in "qinq:1,2,3" the rest "2,3" reaches parse_number, which
        // refuses it as not a number.
        if (!has_arg || comma == std::string::npos)
            throw UsageError(what + ": qinq needs two IDs (qinq:SVID,CVID)");
        e.kind = EncapKind::QinQ;
        e.svid = static_cast<uint16_t>(parse_number(arg.substr(0, comma), 1, 4094, what + " qinq SVID"));
        e.cvid = static_cast<uint16_t>(parse_number(arg.substr(comma + 1), 1, 4094, what + " qinq CVID"));
    } else if (kind == "pppoe") {
        if (!has_arg)
            throw UsageError(what + ": pppoe needs a session ID (pppoe:SESSION)");
        e.kind = EncapKind::Pppoe;
        // Session 0 belongs to PPPoE discovery and 65535 is reserved, so both lie outside the
        // range.
        e.session = static_cast<uint16_t>(parse_number(arg, 1, 65534, what + " PPPoE session"));
    } else {
        throw UsageError(fmt::format(
            "{}: unknown encapsulation '{}' (eth, tagged, vlan:ID, qinq:SVID,CVID, pppoe:SESSION)", what, text));
    }
    return e;
}

Mac parse_mac(const std::string &text, const std::string &what)
{
    Mac m{};
    unsigned v[6];
    char tail = 0;
    // `tail` takes any character after the sixth byte, which makes the count 7 and so an error.
    // The length test refuses shortened bytes: "2:0:0:0:0:1" converts six values but is not 17
    // characters long.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6 ||
        text.size() != 17)
        throw UsageError(fmt::format("{}: '{}' is not a MAC address (xx:xx:xx:xx:xx:xx)", what, text));
    for (int i = 0; i < 6; ++i)
        m[size_t(i)] = uint8_t(v[i]);
    return m;
}

uint32_t parse_rate(const std::string &text)
{
    const std::string what = "--rate";
    if (text.empty())
        throw UsageError(what + ": empty");
    double scale = 1;
    std::string number = text;
    // The suffix is one letter in either case, so a small "m" means mega too. It is taken off
    // before the number is read; a lone "k" leaves an empty number, which is refused below.
    switch (text.back()) {
    case 'k':
    case 'K':
        scale = 1e3;
        number.pop_back();
        break;
    case 'M':
    case 'm':
        scale = 1e6;
        number.pop_back();
        break;
    case 'G':
    case 'g':
        scale = 1e9;
        number.pop_back();
        break;
    default: break;
    }
    char *end = nullptr;
    double v = std::strtod(number.c_str(), &end);
    // Asking for a leading digit shuts out forms strtod would take, such as "+5", " 5", ".5",
    // "inf" and "nan". An overflow comes back as infinity and fails isfinite.
    if (number.empty() || end == number.c_str() || *end != '\0' || !std::isfinite(v) || v < 0 ||
        !(number[0] >= '0' && number[0] <= '9'))
        throw UsageError(fmt::format("{}: '{}' is not a rate in bit/s (e.g. 100M, 1.5G, 640k)", what, text));
    // Bits per second become the whole kbit/s that Config holds: 1.5G is 1.5 * 1e9 / 1000 =
    // 1500000. Rounding is to the nearest, so 1499 gives 1 and 400 gives 0, which validate_rate
    // then refuses for every command but analyze.
    const double kbit = v * scale / 1000;
    // Checked while still a double, because converting an oversized value to uint32_t would be
    // undefined.
    if (kbit > 4294967295.0)
        throw UsageError(fmt::format("{}: {} is out of range", what, text));
    return uint32_t(std::llround(kbit));
}

std::string Encap::text() const
{
    // The spelling parse_encap accepts, so the result can be given to --encap again.
    switch (kind) {
    case EncapKind::Eth: return "eth";
    case EncapKind::Tagged: return "tagged";
    case EncapKind::Vlan: return fmt::format("vlan:{}", vid);
    case EncapKind::QinQ: return fmt::format("qinq:{},{}", svid, cvid);
    case EncapKind::Pppoe: return fmt::format("pppoe:{}", session);
    }
    return "?";
}

std::string Encap::describe() const
{
    switch (kind) {
    case EncapKind::Eth: return "Ethernet";
    case EncapKind::Tagged:
        return "Ethernet; the trigger carries a 4-byte switch tag (parsed as the tagged link "
               "header), "
               "the stream leaves without it";
    case EncapKind::Vlan: return fmt::format("Ethernet, 802.1Q VLAN {}", vid);
    case EncapKind::QinQ: return fmt::format("Ethernet, 802.1ad S-VLAN {}, 802.1Q C-VLAN {}", svid, cvid);
    case EncapKind::Pppoe: return fmt::format("Ethernet, PPPoE session {}", session);
    }
    return "?";
}

size_t Encap::l2_length() const
{
    switch (kind) {
    case EncapKind::Eth:
    // The tag is not counted for a tagged link, since the stream leaves without it; trigger_length
    // adds its 4 bytes for the trigger alone.
    case EncapKind::Tagged: return 14;
    case EncapKind::Vlan: return 18;
    case EncapKind::QinQ: return 22;
    case EncapKind::Pppoe: return 22;  // Ethernet 14, PPPoE 6, PPP protocol 2
    }
    return 14;
}

// The link header, then 20 bytes of IPv4 header, 8 of UDP and 24 of STREAM fields: 14 + 52 = 66
// for plain Ethernet, 70 with a VLAN tag, 74 for qinq and pppoe. validate() uses it as the lower
// bound of --frame-size.
size_t min_frame_size(const Encap &encap) { return encap.l2_length() + 20 + 8 + 24; }

// With a 1514-byte frame the trigger is 1518 bytes on a tagged link and 1514 on the others.
uint32_t Config::trigger_length() const { return frame_size + (encap.kind == EncapKind::Tagged ? 4 : 0); }

uint16_t Config::trigger_kind() const { return encap.kind == EncapKind::Tagged ? 1 : 0; }

bool Config::generates() const
{
    // Demo is in both this list and that of analyzes(), since it runs both ends. Measure is in the
    // other one only, although it sends the trigger.
    return command == Command::Demo || command == Command::Generate || command == Command::Dut;
}

bool Config::analyzes() const
{
    return command == Command::Demo || command == Command::Analyze || command == Command::Measure;
}

namespace {

constexpr uint32_t kMaxFrame = 9000;
constexpr double kMaxSeconds = 86400;

// The options' raw text, filled in by CLI11 and turned into numbers by validate(). Keeping strings
// lets the parsers above word the complaint and check the range; for most fields an empty string
// means that the option was not given.
struct Texts {
    std::string kbps, rate, copies, frame_size, phy_overhead, rx_ring, flow, encap, src_mac, dst_mac, time, time_limit,
        duration, interval, wait, endpoint;
};

void add_shared(CLI::App *sub, Config &cfg, Texts &t)
{
    // CLI11 stores references to these members, so `cfg` and `t` must outlive the parse. All
    // subcommands bind the same members, which works because just one of them runs. The defaults
    // in square brackets are help text only and have to be kept in step with Config by hand.
    sub->add_option("--kbps", t.kbps, "stream rate in kbit/s, each frame counted with its PHY overhead [100000]")
        ->type_name("KBPS");
    sub->add_option("--rate", t.rate, "stream rate in bit/s with k/M/G (powers of 1000), e.g. 100M; or --kbps")
        ->type_name("RATE");
    sub->add_option("--copies", t.copies, "packets in the stream [1000]")->type_name("N");
    sub->add_option("-t,--time", t.time, "the stream's length in seconds, instead of --copies")->type_name("SECONDS");
    sub->add_option("--frame-size", t.frame_size, "frame length on the wire, without FCS [1514]")->type_name("BYTES");
    sub->add_option("--flow", t.flow, "SRC:PORT,DST:PORT, IPv4 [10.0.0.1:5000,10.0.0.2:6000]")
        ->type_name("SRC:PORT,DST:PORT");
    sub->add_option("--encap", t.encap, "eth | tagged | vlan:ID | qinq:SVID,CVID | pppoe:SESSION [eth]")
        ->type_name("ENCAP");
    sub->add_option("--src-mac", t.src_mac, "the stream's source MAC address [02:00:00:00:00:01]")->type_name("MAC");
    sub->add_option("--dst-mac", t.dst_mac, "the stream's destination MAC address [02:00:00:00:00:02]")
        ->type_name("MAC");
    sub->add_option("--phy-overhead", t.phy_overhead, "bytes a frame costs beyond its own (preamble, FCS, gap) [24]")
        ->type_name("BYTES");
    sub->add_flag("--log", cfg.log, "echo the kernel log lines (colours on a terminal only)");
    sub->add_flag("--json", cfg.json, "print one JSON object (start, intervals, end, or error) on stdout");
    sub->add_option("--interval", t.interval, "report the rates per interval of this many seconds, in the text too [1]")
        ->type_name("SECONDS");
    sub->add_flag("--realtime", cfg.realtime_forced,
                  "real-time priority (SCHED_FIFO), memory locked, threads pinned: the default where allowed "
                  "(root or CAP_SYS_NICE); given, it is tried anyway");
    sub->add_flag("--no-realtime", cfg.realtime_off, "normal scheduling instead of the default real-time priority");
    sub->add_option("--series", cfg.series, "write the sent and received rate per 10 ms as CSV")->type_name("FILE.csv");
    sub->add_option("--plot", cfg.plot, "draw the series as a PNG (needs gnuplot)")->type_name("FILE.png");
    sub->add_option("--time-limit", t.time_limit,
                    "end the run after this many seconds [from the plan; measure: while frames still arrive]")
        ->type_name("SECONDS");
}

// Options that do not apply to every command: where they apply, and why
// not elsewhere.
struct Applies {
    // Spelt as add_shared registers it. An option in this table must exist on every subcommand,
    // because CLI11's count() throws for a name the subcommand does not know.
    const char *option;
    std::vector<Command> commands;
    // Ends the error message after a colon, so it is worded as a reason.
    const char *why_not;
};

const std::vector<Applies> &applicability()
{
    static const std::vector<Applies> table = {
        {"--kbps",
         {Command::Demo, Command::Generate, Command::Analyze, Command::Measure},
         "the device under test sends at the rate its trigger asks for"},
        {"--rate",
         {Command::Demo, Command::Generate, Command::Analyze, Command::Measure},
         "the device under test sends at the rate its trigger asks for"},
        {"--copies",
         {Command::Demo, Command::Generate, Command::Analyze, Command::Measure},
         "the device under test sends the copies its trigger asks for"},
        {"--time",
         {Command::Demo, Command::Generate, Command::Analyze, Command::Measure},
         "the device under test sends the copies its trigger asks for"},
        {"--frame-size",
         {Command::Demo, Command::Generate, Command::Analyze, Command::Measure},
         "the device under test sends copies of its trigger's frame"},
        {"--src-mac",
         {Command::Demo, Command::Generate, Command::Measure},
         "the stream's addresses are its trigger's (dut) or not checked (analyze)"},
        {"--dst-mac",
         {Command::Demo, Command::Generate, Command::Measure},
         "the stream's addresses are its trigger's (dut) or not checked (analyze)"},
        {"--encap",
         {Command::Demo, Command::Generate, Command::Dut, Command::Measure},
         "the analyzer counts the flow under any encapsulation"},
    };
    return table;
}

void check_applies(const Config &cfg, const CLI::App *sub)
{
    for (const Applies &a : applicability()) {
        // count() sees only what stood on the command line, so a default value never causes a
        // complaint. "dut iface:eth0 --rate 100M" is counted once, Dut is not in the list of
        // --rate, and the error is thrown.
        if (sub->count(a.option) == 0)
            continue;
        if (std::find(a.commands.begin(), a.commands.end(), cfg.command) == a.commands.end())
            throw UsageError(
                fmt::format("{} does not apply to {}: {}", a.option, command_name(cfg.command), a.why_not));
    }
    if (cfg.command == Command::Dut && !cfg.one_off && (!cfg.series.empty() || !cfg.plot.empty()))
        throw UsageError("--series and --plot with dut need --one-off: a dut that arms again after each run would "
                         "write them over with every run");
}

void validate_rate(Config &cfg, const Texts &t, const CLI::App *sub)
{
    // Recorded apart from the value, so that a rate typed in can be told from the default even
    // when the two are equal.
    cfg.kbps_given = sub->count("--kbps") > 0 || sub->count("--rate") > 0;
    if (sub->count("--kbps") && sub->count("--rate"))
        throw UsageError("--kbps and --rate: give the rate once");
    if (sub->count("--kbps"))
        cfg.kbps = parse_number(t.kbps, 0, 0xFFFFFFFFu, "--kbps");
    if (sub->count("--rate"))
        cfg.kbps = parse_rate(t.rate);
    // Tested on the converted value, so "--rate 400", which rounds to 0 kbit/s, is refused just
    // like "--kbps 0".
    if (cfg.kbps_given && cfg.kbps == 0 && cfg.command != Command::Analyze)
        throw UsageError("rate 0: a stream at no rate never finishes; give a rate of at least 1 kbit/s");
}

void validate(Config &cfg, const Texts &t, const CLI::App *sub)
{
    // First, so that an option the command cannot use is reported as such and not for its value.
    check_applies(cfg, sub);
    validate_rate(cfg, t, sub);
    cfg.copies_given = sub->count("--copies") > 0;
    if (cfg.copies_given)
        cfg.copies = parse_number(t.copies, 1, 0xFFFFFFFFu, "--copies");
    if (!t.frame_size.empty())
        cfg.frame_size = parse_number(t.frame_size, 0, kMaxFrame, "--frame-size");
    if (!t.phy_overhead.empty())
        cfg.phy_overhead = parse_number(t.phy_overhead, 0, 1000, "--phy-overhead");
    if (!t.rx_ring.empty())
        cfg.rx_ring_kib = parse_number(t.rx_ring, 128, 4u << 20, "--rx-ring");
    if (cfg.copies_given && sub->count("--time"))
        throw UsageError("--copies and --time: give the stream's length once");
    if (sub->count("--time"))
        cfg.seconds = parse_seconds(t.time, 0.001, kMaxSeconds, "--time");
    if (cfg.realtime_forced && cfg.realtime_off)
        throw UsageError("--realtime and --no-realtime: give one");
    // --realtime is taken even without the permission, and apply_realtime then reports what
    // failed. With neither flag the permission decides, and with --no-realtime it is not even
    // looked up.
    cfg.realtime = cfg.realtime_forced || (!cfg.realtime_off && realtime_allowed());
    cfg.interval_given = !t.interval.empty();
    if (!t.flow.empty())
        cfg.flow = parse_flow(t.flow);
    if (!t.encap.empty())
        cfg.encap = parse_encap(t.encap);
    if (!t.src_mac.empty())
        cfg.src_mac = parse_mac(t.src_mac, "--src-mac");
    if (!t.dst_mac.empty())
        cfg.dst_mac = parse_mac(t.dst_mac, "--dst-mac");
    if (!t.time_limit.empty())
        cfg.time_limit = parse_seconds(t.time_limit, 0.01, kMaxSeconds, "--time-limit");
    if (!t.duration.empty())
        cfg.duration = parse_seconds(t.duration, 0.01, kMaxSeconds, "--duration");
    if (!t.interval.empty())
        cfg.interval = parse_seconds(t.interval, 0.01, 3600, "--interval");
    if (!t.wait.empty())
        cfg.wait = parse_seconds(t.wait, 0.01, kMaxSeconds, "--wait");
    // Must follow both parse_encap and the --frame-size value. It covers the default size as well
    // as a given one: 70 bytes pass with eth (66 at least) but not with qinq:1,2 (74).
    size_t lo = min_frame_size(cfg.encap);
    if (cfg.frame_size < lo || cfg.frame_size > kMaxFrame)
        throw UsageError(fmt::format("--frame-size: {} is out of range {}..{} for --encap {} "
                                     "(headers and the STREAM fields take {})",
                                     cfg.frame_size, lo, kMaxFrame, cfg.encap.text(), lo));
    switch (cfg.command) {
    case Command::Generate:
        // Only generate may leave its endpoint out, which then means null; for the other commands
        // that take one, CLI11 has already insisted on it.
        cfg.output = parse_endpoint(t.endpoint.empty() ? "null" : t.endpoint, true, true, "output");
        break;
    case Command::Analyze: cfg.input = parse_endpoint(t.endpoint, false, true, "input"); break;
    case Command::Dut:
    case Command::Measure: cfg.iface = parse_endpoint(t.endpoint, false, false, "interface"); break;
    case Command::Demo: break;
    }
    if (cfg.plot.find('\0') != std::string::npos || cfg.series.find('\0') != std::string::npos)
        throw UsageError("--plot/--series: a path with a NUL byte");
}

// The command-line library's complaint, said in this program's words:
// what was wrong and with which option.
std::string own_words(const CLI::ParseError &e, const CLI::App *sub, int argc, char **argv)
{
    std::string what = e.what();
    // An error is reported as a single line, and CLI11's text may hold line breaks.
    for (char &c : what)
        if (c == '\n')
            c = ' ';
    const std::string command = sub ? sub->get_name() : "tachyx-sim";
    // CLI11 mostly puts the option's name before the first colon. Without a colon this is the
    // whole text, which the required-argument case below cuts at the first space.
    const std::string option = what.substr(0, what.find(':'));
    // The kind of mistake is told by the exception's type, and within a type by CLI11's English
    // wording. A library update that rewords its messages can therefore send a case to a different
    // answer here.
    if (dynamic_cast<const CLI::ExtrasError *>(&e)) {
        const size_t colon = what.find(": ");
        const std::string args = colon == std::string::npos ? what : what.substr(colon + 2);
        std::string out = fmt::format("{} takes no '{}'", command, args);
        if (sub) {
            // A misspelt option: the closest one the command knows.
            const std::vector<std::string> known = long_options(sub);
            // `sub` is set only when argv[1] names the command, so the options start at index 2.
            for (int i = 2; i < argc; ++i) {
                std::string word = argv[i];
                // "--copis=5" is compared as "--copis", one edit from "--copies". Words without
                // two dashes and options the command knows are passed over, and the first unknown
                // one with a close match ends the search.
                word = word.substr(0, word.find('='));
                if (word.rfind("--", 0) != 0 || std::find(known.begin(), known.end(), word) != known.end())
                    continue;
                const std::string near = closest(word, known);
                if (!near.empty())
                    return out + fmt::format(": did you mean '{}'?", near);
            }
        }
        return out;
    }
    if (dynamic_cast<const CLI::RequiredError *>(&e)) {
        if (what.find("subcommand") != std::string::npos)
            return "a command is needed: demo, generate, analyze, dut or measure";
        // CLI11 says "interface is required"; the first word is kept, giving "dut needs its
        // interface".
        return fmt::format("{} needs its {}", command, option.substr(0, option.find(' ')));
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e)) {
        if (what.find("At Most") != std::string::npos)
            return fmt::format("{} is given more than once: give it once", option);
        if (what.find("missing") != std::string::npos)
            return fmt::format("{} needs a value", option);
        return fmt::format("{} takes no value", option);
    }
    if (what.find("subcommand") != std::string::npos)
        return "one command at a time: demo, generate, analyze, dut or measure";
    return fmt::format("the command line cannot be read at {}", option);
}

}  // namespace

// Returns -1 when the run should go on with a filled-in `cfg`, or kExitOk when help or the version
// was printed and nothing is left to do. Bad input leaves as a UsageError, so the caller must
// catch that.
int parse_command_line(int argc, char **argv, Config &cfg)
{
    cfg.argv.assign(argv, argv + argc);
    // This has to come before anything that can throw, since the error's format depends on it.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--json")
            cfg.json = true;  // so that bad input is reported as JSON too
    Texts t;
    CLI::App app{"tachyx-sim: the Tachyx CPU layer at work on a PC, one process per device"};
    const std::string exit_statuses =
        "Exit status: 0 OK; 1 the run went wrong (losses, a rate SHORT of the achievable one, a "
        "device that ended, layer errors, leaks, an output that could not be written); 2 bad "
        "input; "
        "3 the time limit; 4 interrupted (SIGINT, SIGTERM).";
    app.footer(exit_statuses);
    app.set_version_flag("--version", kVersion);
    // Exactly one subcommand; the front() after the parse relies on it.
    app.require_subcommand(1);
    CLI::App *demo = app.add_subcommand("demo", "two devices joined by a wire: generator and analyzer");
    demo->add_flag("--netns", cfg.netns, "a veth pair between two network namespaces (root)");
    CLI::App *gen = app.add_subcommand("generate", "one device generating the stream");
    gen->add_option("output", t.endpoint, "null | pcap:FILE | iface:NAME [null]");
    CLI::App *ana = app.add_subcommand("analyze", "one device counting a stream");
    ana->add_option("input", t.endpoint, "pcap:FILE | iface:NAME")->required();
    ana->add_option("--duration", t.duration, "iface: seconds to listen at most [10]")->type_name("SECONDS");
    CLI::App *dut = app.add_subcommand("dut", "the device under test on a real interface: armed, it sends the "
                                              "stream a STREAM trigger asks for");
    dut->add_option("interface", t.endpoint, "iface:NAME")->required();
    dut->add_option("--wait", t.wait, "seconds to wait for each trigger [as long as it takes]")->type_name("SECONDS");
    dut->add_flag("--one-off", cfg.one_off, "end after one run (else the device arms again after each run)");
    CLI::App *measure = app.add_subcommand("measure", "the measuring device on a real interface: sends the "
                                                      "STREAM trigger and counts the stream that comes back");
    measure->add_option("interface", t.endpoint, "iface:NAME")->required();
    // The interface port's rings: the raw path for what is sent, the size
    // of what is received.
    for (CLI::App *sub : {gen, dut, measure})
        sub->add_flag("--qdisc-bypass", cfg.qdisc_bypass,
                      "iface: send past the kernel's queueing layer, straight to the driver (PACKET_QDISC_BYPASS)");
    // Registered only where frames are received from an interface, so --rx-ring with another
    // command is an unknown option and takes the path through own_words.
    for (CLI::App *sub : {ana, measure})
        sub->add_option("--rx-ring", t.rx_ring,
                        "iface: the receive ring in KiB (at least 128) [a quarter of a second at the rate, "
                        "32 MiB at least]")
            ->type_name("KIB");
    const std::vector<CLI::App *> subs{demo, gen, ana, dut, measure};
    for (CLI::App *sub : subs) {
        add_shared(sub, cfg, t);
        sub->footer(exit_statuses);
    }

    // An unknown command, with a suggestion.
    std::vector<std::string> names;
    for (CLI::App *sub : subs)
        names.push_back(sub->get_name());
    // Looked at before CLI11 parses, so that "genrate" gets the suggestion "generate". A first
    // word starting with a dash is left to CLI11, as it may be --help or --version.
    const std::string first = argc > 1 ? argv[1] : "";
    if (!first.empty() && first[0] != '-' && std::find(names.begin(), names.end(), first) == names.end()) {
        std::string near = closest(first, names);
        throw UsageError(fmt::format("unknown command '{}'{} (demo, generate, analyze, dut, measure; see "
                                     "tachyx-sim --help)",
                                     first, near.empty() ? "" : fmt::format(": did you mean '{}'?", near)));
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0; app.exit prints
        // their text.
        if (e.get_exit_code() == 0) {
            app.exit(e);
            return kExitOk;
        }
        // Stays null when argv[1] is not a command, for instance an option placed before it; the
        // message then speaks of the program and points to the general help.
        const CLI::App *sub = nullptr;
        for (CLI::App *s : subs)
            if (s->get_name() == first)
                sub = s;
        throw UsageError(own_words(e, sub, argc, argv) + " (see tachyx-sim " + (sub ? first + " " : "") + "--help)");
    }
    CLI::App *sub = app.get_subcommands().front();
    const std::string name = sub->get_name();
    // Any name not listed falls through to Measure, so a new subcommand needs its own line here.
    cfg.command = name == "demo"       ? Command::Demo
                  : name == "generate" ? Command::Generate
                  : name == "analyze"  ? Command::Analyze
                  : name == "dut"      ? Command::Dut
                                       : Command::Measure;
    // Needs cfg.command, which decides the options that apply, whether a zero rate is allowed and
    // how the endpoint is read.
    validate(cfg, t, sub);
    return -1;
}

}  // namespace sim
