#include "sim/pseudo_terminal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

Result OpenPseudoTerminal(PseudoTerminal& pty)
{
    pty = {};
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0)
        return E_FAIL;
    char name[PATH_MAX];
    if (grantpt(pty.master) != 0 || unlockpt(pty.master) != 0 ||
        ptsname_r(pty.master, name, sizeof name) != 0 ||
        fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK) != 0) {
        ClosePseudoTerminal(pty);
        return E_FAIL;
    }
    pty.slavePath = name;
    pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios tio{};
    if (pty.slave < 0 || tcgetattr(pty.slave, &tio) != 0) {
        ClosePseudoTerminal(pty);
        return E_FAIL;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    tio.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(pty.slave, TCSANOW, &tio) != 0) {
        ClosePseudoTerminal(pty);
        return E_FAIL;
    }
    return S_OK;
}

void ClosePseudoTerminal(PseudoTerminal& pty)
{
    if (pty.slave >= 0)
        close(pty.slave);
    if (pty.master >= 0)
        close(pty.master);
    pty.slave = pty.master = -1;
}

bool IsPlainFileName(const std::string& name)
{
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

Result MakeFolders(const std::string& folder)
{
    if (folder.empty())
        return E_INVALIDARG;
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && folder[pos] != '/')
            continue;
        const std::string part = folder.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return E_FAIL;
    }
    // The folder may lie in a shared /tmp: take it only when it is ours and nobody else can
    // change its entries.
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return E_FAIL;
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? S_OK
                                                                             : E_ACCESSDENIED;
}

Result PointSymlink(const std::string& link, const std::string& target)
{
    static std::atomic<unsigned> counter{0};
    const size_t slash = link.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : link.substr(0, slash);
    const std::string base = slash == std::string::npos ? link : link.substr(slash + 1);
    const std::string temporary =
        folder + "/." + base + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (symlink(target.c_str(), temporary.c_str()) != 0)
        return E_FAIL;
    if (rename(temporary.c_str(), link.c_str()) != 0) {
        unlink(temporary.c_str());
        return E_FAIL;
    }
    return S_OK;
}

void RemoveSymlinkTo(const std::string& link, const std::string& target)
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n < 0)
        return;
    if (std::string(buffer, static_cast<size_t>(n)) == target)
        unlink(link.c_str());
}

} // namespace sim
