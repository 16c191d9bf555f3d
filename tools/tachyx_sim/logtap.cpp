// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the log tap of a device process and the display of its
// lines in the supervisor.
#include "tools/tachyx_sim/logtap.h"

#include <fcntl.h>
#include <unistd.h>

#include "host/tachyx_host.h"
#include "kit/loglines.h"

namespace sim {

void log_tap_install(int fd)
{
    if (fd < 0) {
        host::log_echo(false);
        return;
    }
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    host::log_echo(true);
}

void log_tap_drain() { host::log_clear(); }

std::vector<std::string> display_lines(const std::string &text, bool colour)
{
    const std::string out = colour ? text : loglines::without_colour(text);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= out.size()) {
        size_t nl = out.find('\n', start);
        std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        bool blank = line.find_first_not_of(' ') == std::string::npos || (colour && line == "\033[0m");
        if (!blank)
            lines.push_back(line);
        else if (colour && line == "\033[0m" && !lines.empty())
            lines.back() += line;
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace sim
