// Opening a path that must name a regular file, without waiting on whatever else it may name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/unique_fd.h"

// open(2) with the same meaning; null stands for the real call (a seam for fault tests).
using OpenCall = int (*)(const char* path, int flags, mode_t mode);

// Opens path with flags (O_CLOEXEC is added) without blocking, so that a FIFO or a device put
// where a file was expected cannot hang the caller in open(); then checks that what was opened is
// a regular file and puts the descriptor back into blocking mode. status (optional) receives the
// open file's fstat. Returns the descriptor, or an invalid one with errno set: open's errno, or
// EINVAL when the path names something other than a regular file (a FIFO, a device, a folder).
// Any thread.
UniqueFd OpenRegularFile(const char* path, int flags, mode_t mode = 0,
                         struct stat* status = nullptr, OpenCall open = nullptr);
