// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: forking device processes and running programs, watched
// through pidfds. Runs in the supervisor.
#include "tools/tachyx_sim/process.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "tools/tachyx_sim/common.h"

namespace sim {

namespace {

// Forks children, follows them by pid and pidfd, and collects their exit status. Both kinds of
// child go through start(), which blocks the stop signals around the fork; a program is a forked
// body that resets its signals and then calls exec. The Child returned has to be passed to reap(),
// which waits for the process, stores the status and closes the pidfd. Only then can the status be
// turned into text or an exit code.
int pidfd_open(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

// SIGINT and SIGTERM stay blocked across the fork: until the new process
// has put its own handling in place, the supervisor's handler (a copy of
// it, writing to a pipe the child has closed) would take such a signal and
// lose it. Blocked, it waits for the process's own handling.
Child start(const std::string &name, const std::function<int()> &body, const SpawnOptions &o)
{
    // Output still buffered here would be copied into the child and could be written twice.
    std::fflush(nullptr);
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stop, &before);
    pid_t pid = ::fork();
    // Saved at once, since the sigprocmask() call below may overwrite errno.
    const int fork_errno = errno;
    // Runs in the parent and after a failed fork; the child keeps the signals blocked.
    if (pid != 0)
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0)
        throw RunError(fmt::format("{}: fork: {}", name, errno_text(fork_errno)));
    if (pid == 0) {
        // Negative entries are skipped, so unset descriptors may be listed.
        for (int fd : o.close_fds)
            if (fd >= 0 && std::find(o.keep_fds.begin(), o.keep_fds.end(), fd) == o.keep_fds.end())
                ::close(fd);
        ::_exit(body());
    }
    Child c;
    c.name = name;
    c.pid = pid;
    c.pidfd = pidfd_open(pid);
    return c;
}

}  // namespace

void catch_stop_signals(void (*handler)(int))
{
    struct sigaction sa {};
    // No SA_RESTART is set, so a blocking call such as poll() returns EINTR and the caller gets to
    // see the stop.
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void unblock_stop_signals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
}

Child spawn(const std::string &name, const std::function<int()> &body, const SpawnOptions &options)
{
    return start(name, body, options);
}

Child spawn_program(const std::vector<std::string> &argv, const SpawnOptions &options)
{
    // The references captured stay valid because the body runs in the child while start() is still
    // on the stack. An empty argv throws from at(0) before any fork.
    return start(
        argv.at(0),
        [&argv, &options]() -> int {
            ::signal(SIGPIPE, SIG_DFL);
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            // Comes after the defaults are restored, so a pending signal ends the child instead of
            // running the supervisor's handler. An ignored SIGPIPE would also survive exec.
            unblock_stop_signals();
            if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
                return 127;
            if (options.quiet) {
                int devnull = ::open("/dev/null", O_RDWR);
                if (devnull >= 0) {
                    ::dup2(devnull, STDIN_FILENO);
                    ::dup2(devnull, STDOUT_FILENO);
                    ::dup2(devnull, STDERR_FILENO);
                }
            }
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            // execvp() needs a null pointer after the last argument.
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            // Reached only if exec failed. The fork has succeeded by then, so the parent sees this
            // as exit status 127.
            return 127;
        },
        options);
}

bool reap(Child &c, bool block)
{
    // Makes repeated calls harmless: a pid already collected may belong to another process.
    if (c.ended)
        return true;
    if (c.pid <= 0)
        return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(c.pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Without blocking, waitpid() gives 0 while the child still runs.
    if (r != c.pid)
        return false;
    c.ended = true;
    c.status = status;
    if (c.pidfd >= 0)
        ::close(c.pidfd);
    c.pidfd = -1;
    return true;
}

int run_program(const std::vector<std::string> &argv, const SpawnOptions &options)
{
    Child c;
    try {
        c = spawn_program(argv, options);
    } catch (const RunError &) {
        return -1;
    }
    reap(c, true);
    return WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
}

std::string status_text(int status)
{
    if (WIFEXITED(status))
        return fmt::format("exited with status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // The abbreviation comes without its prefix: 9 gives "KILL", printed as SIGKILL. A signal
        // without a name gives null.
        const char *abbrev = sigabbrev_np(sig);
        return fmt::format("killed by signal {} ({}{})", sig, abbrev ? "SIG" : "", abbrev ? abbrev : "unknown");
    }
    return fmt::format("ended with status 0x{:x}", status);
}

bool on_path(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t colon = p.find(':', start);
        std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // Empty PATH entries are skipped. With "/usr/bin:/bin" the first colon is at 8, so
        // "/usr/bin" is tried and the search goes on from 9.
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return false;
}

}  // namespace sim
