// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: running processes, the one way: a device process forked to
// run a function, or a program (ip, gnuplot) run with an argument vector,
// never through a shell. Both are watched through a pidfd. Used by the
// supervisor.
#ifndef TACHYX_SIM_PROCESS_H
#define TACHYX_SIM_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace sim {

struct Child {
    std::string name;  // "the device under test", "the measuring device", "ip", ...
    pid_t pid = -1;
    int pidfd = -1;  // readable once the process has ended
    bool ended = false;
    int status = 0;  // as waitpid gives it, once ended
};

struct SpawnOptions {
    std::vector<int> keep_fds;  // the child's own ends; every other fd the parent lists in close_fds is closed
    std::vector<int> close_fds;
    std::string cwd;     // programs: the directory to run in
    bool quiet = false;  // programs: stdout and stderr to /dev/null
};

// Forks a process running `body` (its return value is the exit status), or
// a program (`argv[0]` looked up on PATH). Throws RunError. `body` starts
// with SIGINT and SIGTERM blocked: it installs its own handling and then
// calls unblock_stop_signals(), and one sent meanwhile is delivered then.
// A program starts with them unblocked at their default action.
Child spawn(const std::string &name, const std::function<int()> &body, const SpawnOptions &options = {});
Child spawn_program(const std::vector<std::string> &argv, const SpawnOptions &options = {});
// Unblocks SIGINT and SIGTERM in the calling process.
// SIGINT and SIGTERM call `handler` (the run ends with a partial report);
// SIGPIPE is ignored, so that a write to a closed pipe fails instead.
void catch_stop_signals(void (*handler)(int));
void unblock_stop_signals();
// Collects the status when the process has ended; true when it has.
bool reap(Child &child, bool block);
// Runs a program to its end: its exit status, or -1 when it did not run or
// ended by a signal.
int run_program(const std::vector<std::string> &argv, const SpawnOptions &options = {});
// "exited with status 1", "killed by signal 9 (SIGKILL)".
std::string status_text(int status);
// Whether `program` is an executable on PATH.
bool on_path(const std::string &program);

}  // namespace sim

#endif
