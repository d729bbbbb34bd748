// Other programs' ports: lock files, descriptors held by other processes, the exclude list, and
// the port left as it was found after the program closes it. The "other program" is a child
// process holding a pseudo-terminal at 9600 baud; the test holds the master side and sees every
// byte written to the port.
#include "platform/port_filter.h"
#include "platform/port_lock.h"
#include "platform/serial_line.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/platform/other_program.h"
#include "tests/support/pty_pair.h"
#include "tests/support/runtime_folder.h"

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteText(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string Hdb(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// A PID that no process has: a child that has ended and been reaped.
// A PID no process can have: one above the kernel's largest. (A child that ended would do only
// until its PID is handed out again, which on a busy machine with a small pid_max is soon.)
pid_t DeadPid()
{
    long max = 4194304; // the kernel's limit when the setting cannot be read
    if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        if (std::fscanf(f, "%ld", &max) != 1)
            max = 4194304;
        std::fclose(f);
    }
    return static_cast<pid_t>(max + 1);
}

termios Settings(int fd)
{
    termios tio{};
    EXPECT_EQ(tcgetattr(fd, &tio), 0);
    return tio;
}

bool SameSettings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, NCCS) == 0;
}

// The exclusive flag of the pty, read through a descriptor of the test's own (root may open an
// exclusive terminal; others may not, which the open's failure then tells).
bool IsExclusive(const std::string& node)
{
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == EBUSY;
    int exclusive = 0;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    close(fd);
    return exclusive != 0;
}

class PortGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.Ok());
        options.lockFolder = runtime.Path() + "/lock";
        ASSERT_EQ(mkdir(options.lockFolder.c_str(), 0755), 0);
        lockFile = LockFilePath(options.lockFolder, pty.SlavePath());
        // The port as another program left it: 9600 baud, canonical mode, echo.
        termios tio = Settings(pty.Master());
        cfsetspeed(&tio, B9600);
        tio.c_lflag |= ICANON | ECHO;
        ASSERT_EQ(tcsetattr(pty.Master(), TCSANOW, &tio), 0);
        found = Settings(pty.Master());
    }

    std::unique_ptr<SerialLine> Open(SerialOpenFailure& failure,
                                     const SerialSystemCalls& calls = PosixSerialSystemCalls())
    {
        return OpenSerialLine(pty.SlavePath(), nullptr, &failure, calls, options);
    }
    // The port was not touched: no byte arrived at the far end and the settings are as found.
    void ExpectUntouched()
    {
        EXPECT_TRUE(pty.Read(1, 100).empty());
        EXPECT_TRUE(SameSettings(Settings(pty.Master()), found));
    }

    ScopedRuntimeDir runtime;
    PtyPair pty;
    PortGuardOptions options;
    std::string lockFile;
    termios found{};
};

TEST(PortLockFile, PidIsReadFromEveryForm)
{
    int binary = 4711;
    const std::string binaryForm(reinterpret_cast<const char*>(&binary), sizeof binary);
    const std::vector<std::pair<std::string, pid_t>> cases = {
        {"      4711\n", 4711},          // HDB
        {"4711\n", 4711},                // other widths
        {"4711", 4711},                  // no newline
        {"  4711 minicom root\n", 4711}, // names after the PID
        {binaryForm, 4711},              // the old binary int
        {"", 0},
        {"\n", 0},
        {"minicom\n", 0},
        {"4711x\n", 0},
        {"-4711\n", 0},
        {"99999999999\n", 0},
    };
    for (const auto& [content, pid] : cases) {
        SCOPED_TRACE(content);
        EXPECT_EQ(ParseLockFilePid(content), pid);
    }
    EXPECT_EQ(LockFilePath("/run/lock", "/dev/ttyUSB0"), "/run/lock/LCK..ttyUSB0");
    EXPECT_EQ(PortHolderText({4711, "minicom"}), "in use by another program (PID 4711, minicom)");
    EXPECT_EQ(PortHolderText({4711, ""}), "in use by another program (PID 4711)");
}

TEST_F(PortGuardTest, LiveLockOfAnotherProgramKeepsThePortClosed)
{
    // The lock names a live process that is not even holding the port open: the lock decides.
    OtherProgram other("lockholder", "");
    ASSERT_TRUE(other.Ready());
    const int pid = static_cast<int>(other.Pid());
    for (const std::string& content :
         {Hdb(pid), std::string(reinterpret_cast<const char*>(&pid), sizeof pid)}) {
        WriteText(lockFile, content);
        SerialOpenFailure failure;
        EXPECT_EQ(Open(failure), nullptr);
        EXPECT_EQ(failure.reason, SerialOpenError::Busy);
        EXPECT_EQ(failure.holder.pid, other.Pid());
        EXPECT_EQ(failure.holder.name, "lockholder");
        EXPECT_EQ(ReadText(lockFile), content); // another program's lock is left alone
    }
    ExpectUntouched();
}

TEST_F(PortGuardTest, ProgramHoldingTheNodeOpenKeepsThePortClosed)
{
    // A program at 9600 baud without a lock file or flock (as minicom on a pseudo-terminal).
    OtherProgram other("terminal", pty.SlavePath());
    ASSERT_TRUE(other.Ready());
    found = Settings(pty.Master());
    SerialOpenFailure failure;
    EXPECT_EQ(Open(failure), nullptr);
    EXPECT_EQ(failure.reason, SerialOpenError::Busy);
    EXPECT_EQ(failure.holder.pid, other.Pid());
    EXPECT_EQ(failure.holder.name, "terminal");
    EXPECT_FALSE(std::filesystem::exists(lockFile));
    ExpectUntouched();
    EXPECT_EQ(cfgetospeed(&found), B9600);

    // The same program with a lock file of its own.
    WriteText(lockFile, Hdb(other.Pid()));
    EXPECT_EQ(Open(failure), nullptr);
    EXPECT_EQ(failure.holder.pid, other.Pid());
    ExpectUntouched();
}

TEST_F(PortGuardTest, FarEndOfThePseudoTerminalIsNoUserOfThePort)
{
    // A simulator holds the master side and keeps the slave open: the port is free for us.
    OtherProgram farEnd("farend", pty.SlavePath(), pty.Master());
    ASSERT_TRUE(farEnd.Ready());
    EXPECT_EQ(FindProcessHoldingNode(pty.SlavePath(), options), std::nullopt);
    SerialOpenFailure failure;
    EXPECT_NE(Open(failure), nullptr) << SerialOpenErrorText(failure.reason);
}

TEST_F(PortGuardTest, StaleLockIsReplacedByOursWhileOpenAndRemovedOnClose)
{
    int dead = static_cast<int>(DeadPid());
    const std::vector<std::string> stale = {
        Hdb(dead), std::string(reinterpret_cast<const char*>(&dead), sizeof dead), "garbage\n"};
    for (const std::string& content : stale) {
        SCOPED_TRACE(content);
        WriteText(lockFile, content);
        SerialOpenFailure failure;
        auto line = Open(failure);
        ASSERT_NE(line, nullptr) << SerialOpenErrorText(failure.reason);
        EXPECT_EQ(ReadText(lockFile), Hdb(getpid())); // HDB: ten digits and a newline
        struct stat st {};
        ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        // A second line of ours is refused (flock) and leaves our lock in place.
        EXPECT_EQ(Open(failure), nullptr);
        EXPECT_EQ(failure.reason, SerialOpenError::Busy);
        EXPECT_EQ(ReadText(lockFile), Hdb(getpid()));
        line.reset();
        EXPECT_FALSE(std::filesystem::exists(lockFile));
    }
    // No temporary file is left behind either.
    EXPECT_TRUE(std::filesystem::is_empty(options.lockFolder));
}

TEST_F(PortGuardTest, MissingLockFolderOpensWithoutLock)
{
    options.lockFolder = runtime.Path() + "/no-such-folder";
    SerialOpenFailure failure;
    auto line = Open(failure);
    ASSERT_NE(line, nullptr) << SerialOpenErrorText(failure.reason);
    EXPECT_FALSE(std::filesystem::exists(options.lockFolder));
}

TEST_F(PortGuardTest, CloseLeavesThePortAsFound)
{
    EXPECT_EQ(cfgetospeed(&found), B9600);
    SerialOpenFailure failure;
    auto line = Open(failure);
    ASSERT_NE(line, nullptr) << SerialOpenErrorText(failure.reason);
    const termios open = Settings(pty.Master());
    EXPECT_EQ(cfgetospeed(&open), B38400);
    EXPECT_TRUE(IsExclusive(pty.SlavePath()));
    line.reset();
    // The master stays open, so the terminal and its flags outlive the close.
    EXPECT_FALSE(IsExclusive(pty.SlavePath()));
    EXPECT_TRUE(SameSettings(Settings(pty.Master()), found));
    EXPECT_FALSE(std::filesystem::exists(lockFile));
}

TEST_F(PortGuardTest, RefusedConfigurationLeavesThePortAsFound)
{
    // The line settings are refused once (EINVAL from the driver): the open fails, and what it
    // had changed so far (exclusive mode, lock file) is undone.
    int refusals = 1;
    SerialSystemCalls calls = PosixSerialSystemCalls();
    calls.tcsetattr = [&refusals](int fd, int when, const termios* tio) {
        if (refusals > 0) {
            --refusals;
            errno = EINVAL;
            return -1;
        }
        return tcsetattr(fd, when, tio);
    };
    SerialOpenFailure failure;
    EXPECT_EQ(Open(failure, calls), nullptr);
    EXPECT_EQ(failure.reason, SerialOpenError::NotSerial);
    EXPECT_EQ(failure.error, EINVAL);
    EXPECT_EQ(refusals, 0);
    EXPECT_FALSE(IsExclusive(pty.SlavePath()));
    EXPECT_FALSE(std::filesystem::exists(lockFile));
    ExpectUntouched();
    // And the port opens afterwards.
    EXPECT_NE(Open(failure), nullptr);
}

TEST(PortExcludeList, PatternsMatchThePathOrItsDeviceNode)
{
    EXPECT_EQ(ParsePortPatterns(" /dev/ttyACM* ;;/dev/serial/by-id/*GPS* ; "),
              (std::vector<std::string>{"/dev/ttyACM*", "/dev/serial/by-id/*GPS*"}));
    EXPECT_TRUE(ParsePortPatterns(" ; ").empty());

    ScopedRuntimeDir runtime;
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const std::string link = runtime.Path() + "/printer";
    ASSERT_EQ(symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    // A folder of stable names as udev makes them, one of which leads to the port.
    const std::string byId = runtime.Path() + "/by-id";
    ASSERT_TRUE(std::filesystem::create_directory(byId));
    ASSERT_EQ(symlink(pty.SlavePath().c_str(), (byId + "/usb-u-blox_GPS-if00").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (byId + "/usb-FTDI_Other-if00").c_str()), 0);
    const std::vector<std::pair<std::string, bool>> cases = {
        {byId + "/*GPS*", true},            // a stable name that leads to the port
        {byId + "/*Other*", false},         // one that leads elsewhere
        {"/dev/pts/*", true},               // the node behind the link
        {runtime.Path() + "/print*", true}, // the link itself
        {pty.SlavePath(), true},
        {"/dev/*", false}, // '*' does not cross a '/'
        {"/dev/ttyUSB*", false},
        {"printer", false}, // patterns name whole paths
    };
    for (const auto& [pattern, excluded] : cases) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(IsPortExcluded(link, {pattern}), excluded);
    }
    EXPECT_FALSE(IsPortExcluded(link, {}));
    EXPECT_TRUE(IsPortExcluded(link, {"/dev/ttyUSB*", "/dev/pts/*"}));
}

} // namespace
