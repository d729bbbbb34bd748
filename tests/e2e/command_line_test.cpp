// The three programs' command lines as a user and a packager meet them: --version and --help
// print and exit 0 without opening a window or a port, and the program without a graphical
// session says so in one line instead of aborting inside Qt.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "q5vrkd_version.h"

extern char** environ;

namespace {

struct ProgramRun {
    int status = -1; // exit status, -1 when killed (it hung) or not run
    std::string out;
    std::string err;
};

// The environment of this process without the variables named in `drop`, plus `add`.
std::vector<std::string> Environment(const std::vector<std::string>& drop,
                                     const std::vector<std::string>& add)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const std::string& d : drop)
            dropped = dropped || d == name;
        for (const std::string& a : add)
            dropped = dropped || a.substr(0, a.find('=')) == name;
        if (!dropped)
            env.push_back(entry);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

// Runs the program with the arguments and the environment; one that runs longer than 20 s
// (a window that opened) is killed. With terminateAfter, SIGTERM is sent after that long.
ProgramRun RunProgram(std::vector<std::string> args, std::vector<std::string> env,
                      std::chrono::milliseconds terminateAfter = std::chrono::milliseconds(0))
{
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    ProgramRun run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(20);
    bool terminated = false;
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (terminateAfter.count() > 0 && !terminated &&
            std::chrono::steady_clock::now() - start >= terminateAfter) {
            kill(pid, SIGTERM);
            terminated = true;
        }
        if (poll(fds, 2, 500) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (open > 0)
        kill(pid, SIGKILL);
    for (const pollfd& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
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
        const ProgramRun run = RunProgram({p.path, "--version"}, Environment({}, kOffscreen));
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
        const ProgramRun run = RunProgram({p.path, "--help"}, Environment({}, kOffscreen));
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
    const ProgramRun help = RunProgram({Q5VRKD_GUI, "file.vrkd", "--help"}, noSession);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(FirstLine(help.out), "Usage: q5vrkd [--help | --version]");
    const ProgramRun version = RunProgram({Q5VRKD_GUI, "-style", "fusion", "--version"}, noSession);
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
        const ProgramRun run = RunProgram({Q5VRKD_GUI}, env);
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
    char folder[] = "/tmp/q5vrkd-args-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string home = folder;
    const std::vector<std::string> env =
        Environment({"DISPLAY", "WAYLAND_DISPLAY"},
                    {"QT_QPA_PLATFORM=offscreen", "HOME=" + home, "XDG_CONFIG_HOME=" + home,
                     "XDG_RUNTIME_DIR=" + home, "XDG_DATA_HOME=" + home, "XDG_CACHE_HOME=" + home});
    const ProgramRun run = RunProgram({Q5VRKD_GUI, "-platform", "xcb", "file.vrkd", "--bogus"}, env,
                                      std::chrono::milliseconds(3000));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    std::filesystem::remove_all(home);
}
