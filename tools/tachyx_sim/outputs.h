// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: files the program writes. A new file or a regular one is
// written to a temporary file made by mkstemp beside it and renamed over it
// only when the run succeeded, so that a failed or killed run leaves no
// partial output. Anything else that exists (a device such as /dev/null, a
// FIFO, a socket, or a link to one) is opened and written in place, never
// replaced; "-" is standard output. Every output path is checked before the
// run starts. Temporary
// working files (the plot's data and script) live in a private directory
// made by mkdtemp. Used by the supervisor (a device process writes into an
// output's temporary file, handed over at fork).
#ifndef TACHYX_SIM_OUTPUTS_H
#define TACHYX_SIM_OUTPUTS_H

#include <string>
#include <vector>

namespace sim {

class OutputFile {
  public:
    OutputFile() = default;
    // Checks the target and makes the temporary file, or opens the target
    // itself when it is not a regular file. Throws UsageError (a directory
    // that does not exist or is not writable, a target that is a directory
    // or a link to nowhere).
    OutputFile(const std::string &what, const std::string &target);
    OutputFile(OutputFile &&) noexcept;
    OutputFile &operator=(OutputFile &&) noexcept;
    ~OutputFile();  // not committed: the temporary file goes
    int fd() const { return fd_; }
    // The descriptor for a writer that owns it from now on (closes it).
    int release_fd();
    const std::string &target() const { return target_; }
    bool active() const { return !temp_.empty() || in_place_; }
    // Written where it is (a device, a FIFO, standard output): what a
    // failed run wrote there stays.
    bool in_place() const { return in_place_; }
    // Writes all of `data`; false on an error (with `error` set).
    bool write(const std::string &data, std::string &error);
    // Syncs, closes and renames the temporary file over the target.
    bool commit(std::string &error);

  private:
    std::string what_, target_, temp_;
    std::string real_;  // the regular file a link names
    int fd_ = -1;
    bool in_place_ = false;
};

// Throws UsageError when two of the paths name the same file (or one is
// the input); empty paths are skipped.
void check_distinct(const std::vector<std::pair<std::string, std::string>> &paths);

class PrivateDir {
  public:
    PrivateDir();  // mode 0700, under $TMPDIR or /tmp; throws RunError
    ~PrivateDir();
    PrivateDir(const PrivateDir &) = delete;
    PrivateDir &operator=(const PrivateDir &) = delete;
    const std::string &path() const { return path_; }
    // A file of the directory by its fixed name.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace sim

#endif
