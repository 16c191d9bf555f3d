// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Expected kernel log lines and readable log texts (kit/loglines.h); user
// space only.
#include "kit/loglines.h"

#include <cstdarg>
#include <cstdio>

#include "host/tachyx_host.h"

namespace loglines {

// Checks kernel log texts against expected lines and reports both lists when they differ. compare
// drops expected lines whose level is off, then pairs the rest with the received texts by position
// through matches, which rebuilds the coloured prefix and, apart from an error's line number,
// wants exact equality. printable renders both lists for the report. No call changes state that
// another reads.
std::string fmt(const char *format, ...)
{
    // Longer results are cut to 511 characters plus the terminator.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

namespace {

// The function field: the name, padded with spaces to 10 characters.
std::string padded10(const std::string &func)
{
    // The size test keeps the unsigned subtraction from wrapping; longer names stay whole.
    return func.size() >= 10 ? func : func + std::string(10 - func.size(), ' ');
}

}  // namespace

bool matches(const std::string &got, const Line &want) { return matches(got, want, host::kLogModuleName); }

bool matches(const std::string &got, const Line &want, const std::string &module)
{
    const std::string reset = "\033[0m\n";
    std::string head;
    switch (want.level) {
    case kPlain: return got == want.text;
    case kError: {
        head = "\033[0;33;41m[ERROR " + module + "] " + padded10(want.func) + ",";
        if (got.compare(0, head.size(), head) != 0)
            return false;
        // Steps over the line number, so ",42: text" and ",7: text" both match, but ",: text"
        // fails for want of a digit.
        size_t pos = head.size(), digits = 0;
        while (pos < got.size() && got[pos] >= '0' && got[pos] <= '9')
            ++pos, ++digits;
        return digits > 0 && got.substr(pos) == ": " + want.text + reset;
    }
    case kInfo: head = "\033[0;32m[INF " + module + "] "; break;
    case kDebug: head = "\033[0;35m[DBG " + module + "] "; break;
    default: return false;
    }
    return got == head + padded10(want.func) + ": " + want.text + reset;
}

std::string compare(const std::vector<std::string> &got, const std::vector<Line> &want, unsigned levels_on)
{
    std::vector<Line> shown;
    // Testing kPlain first avoids a shift by -1. With levels_on 0x5, errors (bit 0) and info (bit
    // 2) stay and debug (bit 3) goes.
    for (const auto &l : want)
        if (l.level == kPlain || (levels_on >> l.level & 1u))
            shown.push_back(l);
    // Equal sizes make indexing shown[i] valid below.
    bool same = got.size() == shown.size();
    for (size_t i = 0; same && i < got.size(); ++i)
        same = matches(got[i], shown[i]);
    if (same)
        return "";
    std::string out = "log lines differ\n  expected:\n";
    for (const auto &l : shown)
        out += "    " + printable(l) + "\n";
    out += "  got:\n";
    for (const auto &g : got)
        out += "    \"" + printable(g) + "\"\n";
    return out;
}

std::string printable(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\033')
            out += "\\e";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string printable(const Line &l)
{
    static const char *names[] = {"error", "notice", "info", "debug"};
    if (l.level == kPlain)
        return "plain \"" + printable(l.text) + "\"";
    // The range check guards the names index; other levels print "?".
    return std::string(l.level >= 0 && l.level <= 3 ? names[l.level] : "?") + " " + l.func + ": \"" +
           printable(l.text) + "\"";
}

std::string without_colour(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
            const size_t end = s.find('m', i);
            if (end == std::string::npos)
                break;  // an unfinished code: the rest is not text
            // Leaves i on the 'm', which the loop's ++i then passes.
            i = end;
            continue;
        }
        out += s[i];
    }
    return out;
}

}  // namespace loglines
