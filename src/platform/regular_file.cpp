#include "platform/regular_file.h"

#include <cerrno>
#include <fcntl.h>

UniqueFd OpenRegularFile(const char* path, int flags, mode_t mode, struct stat* status,
                         OpenCall open)
{
    flags |= O_CLOEXEC | O_NONBLOCK;
    const int opened = open ? open(path, flags, mode) : ::open(path, flags, mode);
    if (opened < 0)
        return UniqueFd{};
    UniqueFd fd(opened);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return UniqueFd{};
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd{};
    }
    // O_NONBLOCK changes nothing for a regular file; it is cleared so that the descriptor is
    // the plain one its user expects.
    const int kept = ::fcntl(fd.Get(), F_GETFL);
    if (kept >= 0)
        (void)::fcntl(fd.Get(), F_SETFL, kept & ~O_NONBLOCK);
    if (status)
        *status = st;
    return fd;
}
