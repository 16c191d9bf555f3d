// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: outputs written beside their targets and renamed, and the
// private directory. Runs in the supervisor.
#include "tools/tachyx_sim/outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "tools/tachyx_sim/common.h"

namespace sim {

namespace {

// An output's target changes only once its content is complete: the OutputFile constructor makes a
// temporary file beside it, write() fills that, and commit() syncs it and renames it over the
// target. An object destroyed before a successful commit() removes its temporary file. Standard
// output, devices, FIFOs and sockets cannot be replaced this way and are written directly, with
// in_place_ set. check_distinct() refuses two outputs that lead to one file, and PrivateDir holds
// a temporary directory for as long as the object lives.
std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/out" must give "/", as the text before its slash is empty; "/a/b" gives "/a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path names: its directory resolved, its own name kept (it
// need not exist yet).
std::string identity(const std::string &path)
{
    // stat() follows links, so hard and symbolic links to one existing file compare equal.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return fmt::format("inode {}:{}", st.st_dev, st.st_ino);
    // For a file yet to be made, resolving the directory makes "out" and "./out" equal. realpath()
    // allocates the result, which is freed below.
    char *dir = ::realpath(dir_of(path).c_str(), nullptr);
    std::string id = std::string(dir ? dir : dir_of(path)) + "/" + base_of(path);
    std::free(dir);
    return id;
}

// A stream socket listening at `path`, connected to; -1 with errno set.
int connect_unix(const std::string &path)
{
    sockaddr_un addr{};
    // The path must leave room for the terminating zero, which the zeroed addr provides.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, and the caller reports connect()'s error.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

// mkstemp() comes after every check, so a refused target leaves no temporary file behind.
OutputFile::OutputFile(const std::string &what, const std::string &target) : what_(what), target_(target)
{
    if (target == "-") {
        // The copy is numbered 3 or higher, clear of the standard descriptors, and closing it
        // leaves standard output open.
        fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd_ < 0)
            throw UsageError(fmt::format("{}-: standard output is not open", what));
        in_place_ = true;
        return;
    }
    if (target.empty() || base_of(target).empty() || base_of(target) == "." || base_of(target) == "..")
        throw UsageError(fmt::format("{} '{}': not a file name", what, target));
    struct stat st {};
    // lstat() sees the link itself and stat() what it points to. The second call overwrites st, so
    // is_link has to be settled first.
    const bool is_link = ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (is_link && !exists)
        throw UsageError(fmt::format("{} {}: cannot write: it is a link to nothing", what, target));
    if (exists && S_ISDIR(st.st_mode))
        throw UsageError(fmt::format("{} {}: cannot write: it is a directory", what, target));
    // Opening a FIFO for writing waits until it has a reader. A socket cannot be opened with
    // open() and is connected to instead.
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, a FIFO or a socket is written as it is: replacing it
        // with a regular file would destroy it.
        fd_ = S_ISSOCK(st.st_mode) ? connect_unix(target) : ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0)
            throw UsageError(fmt::format("{} {}: cannot write: {}", what, target, errno_text(errno)));
        in_place_ = true;
        return;
    }
    // A link to a regular file: the file it names is the one replaced, the
    // link stays.
    if (is_link) {
        char *real = ::realpath(target.c_str(), nullptr);
        if (!real)
            throw UsageError(fmt::format("{} {}: cannot write: {}", what, target, errno_text(errno)));
        real_ = real;
        std::free(real);
    }
    const std::string &file = real_.empty() ? target : real_;
    const std::string dir = dir_of(file);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw UsageError(fmt::format("{} {}: cannot write: the directory {} does not exist", what, target, dir));
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw UsageError(fmt::format("{} {}: cannot write: the directory {} is not writable", what, target, dir));
    // The same directory means the same file system, which rename() needs. "/data/x" gets
    // "/data/.x.tmp-" and six characters that mkstemp() fills in.
    std::string tmpl = dir + "/." + base_of(file) + ".tmp-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    fd_ = ::mkstemp(buf.data());
    if (fd_ < 0)
        throw UsageError(fmt::format("{} {}: cannot write: {}", what, target, errno_text(errno)));
    temp_ = buf.data();
}

OutputFile::OutputFile(OutputFile &&o) noexcept { *this = std::move(o); }

// Swapping gives the old descriptor and temporary file to o, whose destructor cleans them up.
OutputFile &OutputFile::operator=(OutputFile &&o) noexcept
{
    std::swap(what_, o.what_);
    std::swap(target_, o.target_);
    std::swap(temp_, o.temp_);
    std::swap(real_, o.real_);
    std::swap(fd_, o.fd_);
    std::swap(in_place_, o.in_place_);
    return *this;
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!temp_.empty())
        ::unlink(temp_.c_str());
}

// The caller now has to close the descriptor. The temporary file stays with this object, and
// commit() then only sets its mode and renames it.
int OutputFile::release_fd()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool OutputFile::write(const std::string &data, std::string &error)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        // A short write goes on from the new offset and an interrupted one is repeated; 0 bytes
        // written counts as failure, so the loop cannot spin.
        if (n <= 0) {
            error = fmt::format("{} {}: writing failed: {}", what_, target_, errno_text(errno));
            return false;
        }
        off += size_t(n);
    }
    return true;
}

bool OutputFile::commit(std::string &error)
{
    if (in_place_) {
        // A pipe or a device cannot be synced; its close says what failed.
        const bool bad = fd_ >= 0 && ::close(fd_) != 0;
        fd_ = -1;
        if (bad)
            error = fmt::format("{} {}: writing failed: {}", what_, target_, errno_text(errno));
        return !bad;
    }
    if (temp_.empty())
        return false;
    if (fd_ >= 0) {
        // Syncing before the rename keeps a crash from leaving the target's name on unwritten
        // data.
        bool bad = ::fsync(fd_) != 0;
        int e = errno;
        // close() stands first so that it runs even when the sync failed.
        bad = ::close(fd_) != 0 || bad;
        fd_ = -1;
        if (bad) {
            error = fmt::format("{} {}: writing failed: {}", what_, target_, errno_text(e));
            return false;
        }
    }
    ::chmod(
        temp_.c_str(), 0644 & ~[] {
            // The umask can be read only by setting it, so it is put back at once. mkstemp() made
            // the file 0600; a umask of 027 gives 0640.
            mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
    // If this fails temp_ stays set, and the destructor removes the file.
    if (::rename(temp_.c_str(), (real_.empty() ? target_ : real_).c_str()) != 0) {
        error = fmt::format("{} {}: cannot put it in place: {}", what_, target_, errno_text(errno));
        return false;
    }
    temp_.clear();
    return true;
}

// Each pair is compared once and empty paths are skipped. Two outputs given as "-" are also
// refused.
void check_distinct(const std::vector<std::pair<std::string, std::string>> &paths)
{
    for (size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].second.empty())
            continue;
        for (size_t j = i + 1; j < paths.size(); ++j) {
            if (paths[j].second.empty())
                continue;
            if (identity(paths[i].second) == identity(paths[j].second))
                throw UsageError(fmt::format("{} and {} name the same file ({}): give each its own", paths[i].first,
                                             paths[j].first, paths[i].second));
        }
    }
}

PrivateDir::PrivateDir()
{
    const char *tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, so the path stays valid if the working directory changes.
    std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    std::string tmpl = base + "/tachyx-sim-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw RunError(fmt::format("cannot make a private directory in {}: {}", base, errno_text(errno)));
    path_ = buf.data();
}

PrivateDir::~PrivateDir()
{
    // rmdir() removes only an empty directory, so the entries go first. unlink() does not remove
    // subdirectories; the directory is for plain files.
    if (DIR *d = ::opendir(path_.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                ::unlink((path_ + "/" + n).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(path_.c_str());
}

}  // namespace sim
