// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the supervisor's console on stderr: the devices' kernel log
// lines with their prefixes (--log) and the progress line (rewritten in
// place on a terminal, once a second elsewhere).
#ifndef TACHYX_SIM_CONSOLE_H
#define TACHYX_SIM_CONSOLE_H

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tachyx_sim/config.h"
#include "tools/tachyx_sim/shared.h"

namespace sim {

class Console {
  public:
    Console(const Config &cfg, const Shared &shared);
    void add_log(int fd, const std::string &prefix);  // the console reads and closes it
    // Waits up to `timeout_ms` for log lines or for one of `watch` to be
    // readable, shows what came and the progress line.
    void step(const std::vector<int> &watch, int timeout_ms);
    // Reads the logs to their end (at most `timeout_ms`) and shows the
    // final progress line.
    void finish(int timeout_ms);

  private:
    struct Reader {
        int fd;
        std::string prefix;
        std::string buffer;
    };
    void read_logs(const std::vector<pollfd> &fds);
    std::string progress() const;
    void show_progress(bool final);
    void clear_progress();

    const Config &cfg_;
    const Shared &sh_;
    bool tty_;
    std::vector<Reader> readers_;
    int64_t t0_, last_shown_ = 0, window_t_;
    uint64_t window_bytes_ = 0;
    double rate_ = 0;
    bool shown_ = false;
    bool armed_shown_ = false;
};

}  // namespace sim

#endif
