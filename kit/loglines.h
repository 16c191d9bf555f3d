// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Expected kernel log lines, and kernel log texts made readable. A line of
// the layer's log registry is named by its level, the reporting function and
// the message text between the function's field and the colour reset; the
// line number of an error line matches any decimal number. Plain lines are
// printk texts given whole. Used by the tests, the fuzz harnesses and the
// tools; user space only.
#ifndef TACHYX_KIT_LOGLINES_H
#define TACHYX_KIT_LOGLINES_H

#include <string>
#include <vector>

namespace loglines {

// Registry levels (the bit numbers of `levels_on` below); kPlain for a
// printk text of no level.
enum : int { kPlain = -1, kError = 0, kInfo = 2, kDebug = 3 };

// printf-style formatting of an expected text.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

struct Line {
    int level;
    std::string func;
    std::string text;
};

inline Line error(const std::string &func, const std::string &text) { return {kError, func, text}; }
inline Line info(const std::string &func, const std::string &text) { return {kInfo, func, text}; }
inline Line debug(const std::string &func, const std::string &text) { return {kDebug, func, text}; }
inline Line plain(const std::string &text) { return {kPlain, "", text}; }

// Whether the kernel log text `got` is the line `want` of module `module`
// (the host registry's module by default).
bool matches(const std::string &got, const Line &want);
bool matches(const std::string &got, const Line &want, const std::string &module);

// Empty when `got` holds exactly those lines of `want` whose level is on
// (bit n of `levels_on` for registry level n; plain lines always), in order;
// otherwise both lists, for the failure message.
std::string compare(const std::vector<std::string> &got, const std::vector<Line> &want, unsigned levels_on = 0xFu);

// The text with escape and line-feed characters made visible (\e, \n).
std::string printable(const std::string &s);
// An expected line as text: its level, function and quoted message.
std::string printable(const Line &l);
// The text with its colour codes (ESC [ ... m) removed.
std::string without_colour(const std::string &s);

}  // namespace loglines

#endif
