#include "platform/regular_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

// What must not be opened as a file is refused at once, a FIFO too: a blocking open of a FIFO
// waits for its other end, for ever when none comes.
TEST(OpenRegularFile, RefusesWhatIsNoRegularFileWithoutWaiting)
{
    TempFolder folder;
    const std::string fifo = folder.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sub = folder.File("folder");
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string path;
        int flags;
        int expectedErrno;
    };
    const std::vector<Case> cases = {
        {"a FIFO to read", fifo, O_RDONLY, EINVAL},
        {"a FIFO to write, no reader", fifo, O_WRONLY | O_APPEND | O_CREAT, ENXIO},
        {"a folder", sub, O_RDONLY, EINVAL},
        {"a device", "/dev/null", O_RDWR, EINVAL},
        {"nothing there", folder.File("missing"), O_RDONLY, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const UniqueFd fd = OpenRegularFile(c.path.c_str(), c.flags, 0600);
        EXPECT_FALSE(fd.Valid());
        EXPECT_EQ(errno, c.expectedErrno);
    }
}

TEST(OpenRegularFile, OpensARegularFileInBlockingModeWithItsStatus)
{
    TempFolder folder;
    const std::string path = folder.File("file");
    std::ofstream(path) << "12345";
    struct stat st {};
    const UniqueFd fd = OpenRegularFile(path.c_str(), O_RDWR, 0, &st);
    ASSERT_TRUE(fd.Valid());
    EXPECT_EQ(st.st_size, 5);
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
}

// The seam: the open given is the one called, with the flags and mode it is to use.
TEST(OpenRegularFile, CallsTheOpenItIsGiven)
{
    static int calls = 0;
    static int seenFlags = 0;
    const OpenCall failing = [](const char*, int flags, mode_t) {
        ++calls;
        seenFlags = flags;
        errno = EMFILE;
        return -1;
    };
    errno = 0;
    EXPECT_FALSE(OpenRegularFile("/nowhere", O_RDONLY, 0, nullptr, failing).Valid());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(seenFlags, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

} // namespace
