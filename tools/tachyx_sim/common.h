// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: what every part of the program shares: the exit statuses,
// the two kinds of error, byte buffers and errno's text. Runs in every
// process of the program (the supervisor and the device processes).
#ifndef TACHYX_SIM_COMMON_H
#define TACHYX_SIM_COMMON_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

constexpr const char *kVersion = "tachyx-sim 0.3";

// Exit statuses, as --help and the README give them.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;       // losses, SHORT, a device ended, layer errors, leaks, an output not written
constexpr int kExitUsage = 2;        // bad input
constexpr int kExitTimeLimit = 3;    // the run did not finish within its time limit
constexpr int kExitInterrupted = 4;  // SIGINT or SIGTERM

// Bad input: one line (or an error object with --json), exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A failure while running: exit status 1.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// errno's text, for messages.
std::string errno_text(int error);

}  // namespace sim

#endif
