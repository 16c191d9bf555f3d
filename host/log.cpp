// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Host platform: the kernel log (printk) and the log registry
// (zelLog_logIsEnabled).
//
// printk formats its message the way the kernel does, whatever the C
// library: a null string argument prints "(null)" (width and precision still
// apply to it), %n writes nothing. Each call becomes one captured LogLine with
// the level of its KERN_SOH prefix. Both are called from any context: the
// receive path, the generator thread, the timer interrupt (a test thread or a
// timer thread) and the control path.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host/internal.h"
#include "host/tachyx_host.h"
#include "platform/kernel.h"
#include "platform/zellog.h"

namespace {

struct LogState {
    std::mutex lock;
    std::vector<host::LogLine> lines;
    std::atomic<bool> echo{false};
};

LogState &state()
{
    static LogState *s = new LogState;
    return *s;
}

constexpr unsigned kRegistryLevels = 4;
constexpr unsigned kAllLevels = (1u << kRegistryLevels) - 1;

// The registry's entry for the service's module. Its level mask is the one
// switch the registry answers from; it is read and written atomically since
// tests switch levels while threads log.
zelLog_entry_t tachyx_log_entry = {host::kLogModuleName, kAllLevels};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T> void append_one(std::string &out, const std::string &piece, T value)
{
    char small[128];
    int n = std::snprintf(small, sizeof small, piece.c_str(), value);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), piece.c_str(), value);
    big.resize(static_cast<size_t>(n));
    out += big;
}
#pragma GCC diagnostic pop

bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class Size { None, Char, Short, Long, LongLong, Max, SizeT, PtrDiff, LongDouble };

// Formats one printk call: each conversion is handed to snprintf on its own
// with its argument taken by type, so that the kernel's rules for a null
// string and for %n hold on every C library.
void format_kernel(std::string &out, const char *fmt, va_list ap)
{
    const char *p = fmt;
    while (*p != '\0') {
        if (*p != '%') {
            const char *start = p;
            while (*p != '\0' && *p != '%')
                ++p;
            out.append(start, static_cast<size_t>(p - start));
            continue;
        }
        const char *piece_start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string piece = "%";
        while (is_flag(*p))
            piece += *p++;
        if (*p == '*') {
            ++p;
            piece += std::to_string(va_arg(ap, int));  // a negative width reads as the '-' flag
        } else {
            while (is_digit(*p))
                piece += *p++;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                int precision = va_arg(ap, int);
                if (precision >= 0)  // a negative precision is taken as none
                    piece += "." + std::to_string(precision);
            } else {
                piece += '.';
                while (is_digit(*p))
                    piece += *p++;
            }
        }
        Size size = Size::None;
        std::string size_text;
        switch (*p) {
        case 'h':
            ++p;
            size = Size::Short;
            size_text = "h";
            if (*p == 'h') {
                ++p;
                size = Size::Char;
                size_text = "hh";
            }
            break;
        case 'l':
            ++p;
            size = Size::Long;
            size_text = "l";
            if (*p == 'l') {
                ++p;
                size = Size::LongLong;
                size_text = "ll";
            }
            break;
        case 'q':
        case 'L':
            ++p;
            size = Size::LongLong;  // for a floating conversion: long double
            size_text = "ll";
            break;
        case 'j':
            ++p;
            size = Size::Max;
            size_text = "j";
            break;
        case 'z':
        case 'Z':
            ++p;
            size = Size::SizeT;
            size_text = "z";
            break;
        case 't':
            ++p;
            size = Size::PtrDiff;
            size_text = "t";
            break;
        default: break;
        }
        const char conv = *p;
        if (conv == '\0') {  // a format that ends inside a conversion: print it as it stands
            out += piece_start;
            break;
        }
        ++p;
        switch (conv) {
        case 'd':
        case 'i':
            piece += size_text;
            piece += conv;
            switch (size) {
            case Size::Long: append_one(out, piece, va_arg(ap, long)); break;
            case Size::LongLong: append_one(out, piece, va_arg(ap, long long)); break;
            case Size::Max: append_one(out, piece, va_arg(ap, intmax_t)); break;
            case Size::SizeT: append_one(out, piece, va_arg(ap, ptrdiff_t)); break;
            case Size::PtrDiff: append_one(out, piece, va_arg(ap, ptrdiff_t)); break;
            default: append_one(out, piece, va_arg(ap, int)); break;
            }
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            piece += size_text;
            piece += conv;
            switch (size) {
            case Size::Long: append_one(out, piece, va_arg(ap, unsigned long)); break;
            case Size::LongLong: append_one(out, piece, va_arg(ap, unsigned long long)); break;
            case Size::Max: append_one(out, piece, va_arg(ap, uintmax_t)); break;
            case Size::SizeT: append_one(out, piece, va_arg(ap, size_t)); break;
            case Size::PtrDiff: append_one(out, piece, va_arg(ap, size_t)); break;
            default: append_one(out, piece, va_arg(ap, unsigned)); break;
            }
            break;
        case 'c':
            piece += 'c';
            append_one(out, piece, va_arg(ap, int));
            break;
        case 's': {
            piece += 's';
            const char *s = va_arg(ap, const char *);
            append_one(out, piece, s != nullptr ? s : "(null)");
            break;
        }
        case 'p':
            piece += 'p';
            append_one(out, piece, va_arg(ap, void *));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (size == Size::LongLong) {
                piece += 'L';
                piece += conv;
                append_one(out, piece, va_arg(ap, long double));
            } else {
                piece += conv;
                append_one(out, piece, va_arg(ap, double));
            }
            break;
        case 'n':
            (void)va_arg(ap, void *);  // the kernel ignores %n
            break;
        default:
            // Unknown conversion: printed as written, no argument taken.
            out.append(piece_start, static_cast<size_t>(p - piece_start));
            break;
        }
    }
}

}  // namespace

extern "C" int printk(const char *fmt, ...)
{
    host::LogLine line{-1, {}};
    if (fmt == nullptr) {
        host_internal::violation("printk with a null format");
        return 0;
    }
    if (fmt[0] == KERN_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7') {
        line.level = fmt[1] - '0';
        fmt += 2;
    }
    va_list ap;
    va_start(ap, fmt);
    format_kernel(line.text, fmt, ap);
    va_end(ap);

    const int printed = static_cast<int>(line.text.size());
    LogState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.echo.load(std::memory_order_relaxed)) {
        std::fputs(line.text.c_str(), stderr);
        std::fflush(stderr);
    }
    s.lines.push_back(std::move(line));
    return printed;
}

extern "C" const zelLog_entry_t *zelLog_logIsEnabled(unsigned int module_id, unsigned int level)
{
    if (module_id != TACHYX_LOG_ID || level >= kRegistryLevels)
        return nullptr;
    const unsigned mask = __atomic_load_n(&tachyx_log_entry.levelMask, __ATOMIC_RELAXED);
    return (mask & (1u << level)) != 0 ? &tachyx_log_entry : nullptr;
}

namespace host {

std::vector<LogLine> log()
{
    LogState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.lines;
}

std::vector<std::string> log_texts()
{
    LogState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<std::string> texts;
    texts.reserve(s.lines.size());
    for (const LogLine &l : s.lines)
        texts.push_back(l.text);
    return texts;
}

void log_clear()
{
    LogState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.lines.clear();
}

void log_echo(bool on) { state().echo.store(on, std::memory_order_relaxed); }

void log_level_enable(unsigned level, bool on)
{
    if (level >= kRegistryLevels) {
        host_internal::violation("log_level_enable: level " + std::to_string(level) + " is not 0..3");
        return;
    }
    const unsigned bit = 1u << level;
    if (on)
        __atomic_fetch_or(&tachyx_log_entry.levelMask, bit, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&tachyx_log_entry.levelMask, ~bit, __ATOMIC_RELAXED);
}

void log_all_levels(bool on) { __atomic_store_n(&tachyx_log_entry.levelMask, on ? kAllLevels : 0u, __ATOMIC_RELAXED); }

}  // namespace host
