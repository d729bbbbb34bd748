// The three programs' command lines as a user and a packager meet them: --version and --help
// print and exit 0 without opening a window or a port, and the program without a graphical
// session says so in one line instead of aborting inside Qt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "q5vrkd_version.h"
#include "tests/support/program_run.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_folder.h"

namespace {

// Runs the program in the environment; one that runs longer than 20 s (a window that opened) is
// killed. With terminateAfter, SIGTERM is sent after that long.
ProgramRun RunIn(std::vector<std::string> args, std::vector<std::string> env,
                 std::chrono::milliseconds terminateAfter = std::chrono::milliseconds(0))
{
    return RunProgram(std::move(args), RunOptions()
                                           .WithEnvironment(std::move(env))
                                           .TerminateAfter(terminateAfter)
                                           .KillAfter(std::chrono::seconds(20)));
}

std::string FirstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

struct Program {
    const char* name;
    const char* path;
};

const Program kPrograms[] = {
    {"q5vrkd", Q5VRKD_GUI},
    {"q5vrkd-cli", Q5VRKD_CLI},
    {"q5vrkd-sim", Q5VRKD_SIM},
};

// A graphical session the program could open a window in, were it to try.
const std::vector<std::string> kOffscreen = {"QT_QPA_PLATFORM=offscreen"};

} // namespace

TEST(CommandLine, VersionPrintsNameVersionAndLicenceAndExits0)
{
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        const ProgramRun run = RunIn({p.path, "--version"}, Environment({}, kOffscreen));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(FirstLine(run.out), std::string(p.name) + " " + kQ5Version);
        EXPECT_NE(run.out.find("\nLicense MIT"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

TEST(CommandLine, HelpPrintsTheUsageAndExits0)
{
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        const ProgramRun run = RunIn({p.path, "--help"}, Environment({}, kOffscreen));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(FirstLine(run.out).rfind(std::string("Usage: ") + p.name, 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

// The program's --help and --version win over every other argument and need no session.
TEST(CommandLine, ProgramHelpAndVersionNeedNoGraphicalSession)
{
    const std::vector<std::string> noSession =
        Environment({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, {});
    const ProgramRun help = RunIn({Q5VRKD_GUI, "file.vrkd", "--help"}, noSession);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(FirstLine(help.out), "Usage: q5vrkd [--help | --version]");
    const ProgramRun version = RunIn({Q5VRKD_GUI, "-style", "fusion", "--version"}, noSession);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(FirstLine(version.out), std::string("q5vrkd ") + kQ5Version);
}

TEST(CommandLine, ProgramWithoutGraphicalSessionSaysSoInOneLineAndExits1)
{
    const std::vector<std::vector<std::string>> sessions = {
        Environment({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, {}),
        Environment({}, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"}),
        Environment({"DISPLAY", "WAYLAND_DISPLAY"}, {"QT_QPA_PLATFORM=wayland"}),
    };
    for (const std::vector<std::string>& env : sessions) {
        const ProgramRun run = RunIn({Q5VRKD_GUI}, env);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "q5vrkd: the window needs a graphical session (neither DISPLAY nor "
                           "WAYLAND_DISPLAY is set); q5vrkd-cli works without one\n");
    }
}

// Qt's own options reach no further than any other argument: "-platform xcb" without a display
// would abort inside Qt if it were read. The window opens offscreen and closes on SIGTERM.
TEST(CommandLine, ProgramIgnoresEveryOtherArgumentQtsOptionsToo)
{
    const TempFolder folder("q5vrkd-args");
    const std::string home = folder.Path().string();
    const std::vector<std::string> env =
        Environment({"DISPLAY", "WAYLAND_DISPLAY"},
                    {"QT_QPA_PLATFORM=offscreen", "HOME=" + home, "XDG_CONFIG_HOME=" + home,
                     "XDG_RUNTIME_DIR=" + home, "XDG_DATA_HOME=" + home, "XDG_CACHE_HOME=" + home});
    const ProgramRun run = RunIn({Q5VRKD_GUI, "-platform", "xcb", "file.vrkd", "--bogus"}, env,
                                 std::chrono::milliseconds(3000));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
}

namespace {

// A port where something never stops sending (a device of another kind, a wrong baud rate)
// holds each identification of the scan for seconds while it drains the line. SIGTERM ends the
// program promptly all the same, with its closing save.
TEST(CommandLine, ProgramEndsPromptlyOnSigtermDuringTheScanOfAChatteringPort)
{
    const TempFolder folder("q5vrkd-term");
    const std::string home = folder.Path().string();
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_EQ(fcntl(pty.Master(), F_SETFL, fcntl(pty.Master(), F_GETFL) | O_NONBLOCK), 0);
    std::filesystem::create_directories(home + "/q5vrkd/ports");
    ASSERT_EQ(symlink(pty.SlavePath().c_str(), (home + "/q5vrkd/ports/chatter").c_str()), 0);
    std::atomic<bool> quiet{false};
    std::thread chatter([&] {
        const uint8_t noise[7] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
        while (!quiet) {
            [[maybe_unused]] const ssize_t n = write(pty.Master(), noise, sizeof noise);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::vector<std::string> env =
        Environment({"DISPLAY", "WAYLAND_DISPLAY"},
                    {"QT_QPA_PLATFORM=offscreen", "HOME=" + home, "XDG_CONFIG_HOME=" + home,
                     "XDG_RUNTIME_DIR=" + home, "XDG_DATA_HOME=" + home, "XDG_CACHE_HOME=" + home,
                     "XDG_STATE_HOME=" + home});
    const auto terminateAfter = std::chrono::milliseconds(1500);
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = RunIn({Q5VRKD_GUI}, env, terminateAfter);
    const auto ran = std::chrono::steady_clock::now() - start;
    quiet = true;
    chatter.join();

    EXPECT_EQ(run.status, 0) << run.err;
    // SIGTERM goes out within a fraction of a second of its time; before, the exit waited for
    // two drains of up to 2 s each.
    EXPECT_LT(ran, terminateAfter + std::chrono::milliseconds(2500));
    std::ifstream settings(home + "/Talvor/Talvor.ini");
    std::stringstream saved;
    saved << settings.rdbuf();
    EXPECT_NE(saved.str().find("[WindowPositions]"), std::string::npos) << saved.str();
}

} // namespace
