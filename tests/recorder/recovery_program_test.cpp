// kill -9 of the real q5vrkd (offscreen) recording a simulated device into its default recording,
// then a clean start, then the program once more closed with SIGTERM: every sample older than the
// allowed loss before the kill is in the recording, none twice, and a clean close leaves no
// recovery file.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/day_number.h"
#include "platform/text_codec.h"
#include "recorder/recording_file.h"
#include "recorder/recovery_file.h"
#include "tests/support/temp_folder.h"

namespace {

// Times are counted in days here: a difference divided by kSecond gives seconds, and seconds
// multiplied by it give a difference.
constexpr double kSecond = 1.0 / 86400.0;
// Written to the program's configuration and used again in the allowed loss, so the limit follows
// the setting: 2 * (200 + 100) / 1000 = 0.6 s.
constexpr int kFlushMs = 200;

// Runs the simulator and the program as child processes in an environment of their own. A pid
// stays in its member until the child has been reaped, and TearDown uses that to kill whatever a
// failed assertion left running.
class ProgramRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(folder_ / "runtime");
        // XDG_RUNTIME_DIR has to be open to its owner alone; create_directories applies the umask,
        // which may leave group and others access, so the mode is replaced by 0700.
        std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(folder_ / "config" / "Talvor");
        std::filesystem::create_directories(folder_ / "home" / "Documents");
        recording_ = (folder_ / "default.rec").string();
        std::ofstream(folder_ / "config" / "Talvor" / "Talvor.ini")
            << "[Configuration]\nRecorderDefaultPath=" << recording_
            << "\nRecorderRecoveryFlushMs=" << kFlushMs << "\n";
        // Spawn passes this list as the child's whole environment, so the user's own settings,
        // home and display do not reach the program.
        env_ = {"XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
                "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                "HOME=" + (folder_ / "home").string(),
                "QT_QPA_PLATFORM=offscreen",
                "LANG=de_DE.UTF-8",
                "PATH=/usr/bin:/bin"};
        // A sanitizer build's programs report as the test itself is told to.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                env_.push_back(std::string(name) + "=" + value);
        base::SetFullPath(path_, FromUtf8(recording_));
    }
    void TearDown() override
    {
        // A pid of -1 must be skipped: kill(-1, SIGKILL) would signal every process the user may
        // signal. The waitpid after it leaves no zombie behind.
        for (pid_t pid : {program_, sim_}) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (simInput_ >= 0)
            ::close(simInput_);
    }

    // What the program and the simulator wrote to stdout and stderr.
    std::string Log() const
    {
        std::ifstream in(folder_ / "log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Takes args by value because argv needs writable strings that live through the call. args[0]
    // must be a path, as posix_spawn does not search PATH; a non-negative input becomes the
    // child's standard input.
    pid_t Spawn(std::vector<std::string> args, int input = -1)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (folder_ / "log").string();
        // Both streams of both programs go to one file; O_APPEND puts each write at its end, where
        // separate offsets would overwrite one another.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        if (input >= 0)
            posix_spawn_file_actions_adddup2(&actions, input, 0);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env_)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    void StartSimulator()
    {
        int fds[2];
        // Without O_CLOEXEC the program spawned later would inherit the write end too and hold the
        // simulator's input open.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        sim_ = Spawn({Q5VRKD_SIM, "--direct", "--channels", "2"}, fds[0]);
        ::close(fds[0]);
        simInput_ = fds[1];
        ASSERT_TRUE(WaitFor(
            [&] {
                std::error_code e;
                return std::filesystem::exists(
                    folder_ / "runtime" / "q5vrkd" / "ports" / "sim-direct1", e);
            },
            10000));
    }

    // Tests the condition before the clock, so done runs at least once, and never again after it
    // has returned true. The steady clock keeps the limit independent of changes to the system
    // time.
    template <class F> static bool WaitFor(F done, int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The recovery file has grown beyond `beyond` bytes (the program records), and then for
    // another while.
    bool RecordingRuns(int moreMs, uintmax_t beyond = 2000)
    {
        const std::string recovery = RecoveryPathFor(path_);
        // A file that does not exist yet counts as 0 bytes, so waiting can begin before the
        // program has created it.
        auto size = [&] {
            std::error_code e;
            const auto n = std::filesystem::file_size(recovery, e);
            return e ? uintmax_t{0} : n;
        };
        if (!WaitFor([&] { return size() > beyond; }, 20000))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(moreMs));
        return true;
    }

    TempFolder folder_;
    std::string recording_;
    base::FileDialogHelper path_;
    std::vector<std::string> env_;
    pid_t sim_ = -1;
    pid_t program_ = -1;
    int simInput_ = -1;
};

// The channels' samples in time order, and whether any came twice or out of order.
void CheckSeries(const RecorderChannels& channels, double& last, size_t& total)
{
    last = 0.0;
    total = 0;
    for (int slot = 0; slot < channels.ChannelCount(); ++slot) {
        const RecorderDataStore* store = channels.Store(slot);
        ASSERT_NE(store, nullptr);
        const int32_t n = store->SampleCount();
        // Strictly less: a sample present in both the recording and the recovery file would show
        // up here as two equal times.
        for (int32_t i = 1; i < n; ++i)
            ASSERT_LT(store->SampleAt(static_cast<size_t>(i - 1)).time,
                      store->SampleAt(static_cast<size_t>(i)).time)
                << "slot " << slot << ": a sample twice or out of order at " << i;
        if (n > 0)
            last = std::max(last, store->SampleAt(static_cast<size_t>(n) - 1).time);
        total += static_cast<size_t>(n);
    }
}

TEST_F(ProgramRecovery, KillNineThenCleanStartKeepsAllButTheLastFlush)
{
    StartSimulator();
    program_ = Spawn({Q5VRKD});
    ASSERT_TRUE(RecordingRuns(1500)) << "the program did not record into its recovery file";
    // Read before the signal, so a sample recorded in between can only make the measured loss
    // smaller.
    const double killTime = base::Now();
    ASSERT_EQ(::kill(program_, SIGKILL), 0);
    ::waitpid(program_, nullptr, 0);
    // Already reaped: the system may give the number to another process, which TearDown must not
    // kill.
    program_ = -1;

    double last = 0.0;
    size_t recovered = 0;
    {
        RecorderChannels channels;
        // Recording first, then the journal into the same channels, so that CheckSeries judges
        // both together.
        ASSERT_EQ(LoadRecording(channels, path_), S_OK);
        RecoveryJournal journal(RecoveryPathFor(path_));
        RecoveryReplayReport report;
        ASSERT_EQ(journal.OpenAndReplay(channels, &report), S_OK);
        ASSERT_EQ(channels.ChannelCount(), 2) << "both channels of the device";
        CheckSeries(channels, last, recovered);
        EXPECT_GT(recovered, 20u);
        std::printf("q5vrkd killed: last recovered sample %.0f ms before the kill (flush %d ms)\n",
                    (killTime - last) / kSecond * 1000.0, kFlushMs);
        // Allowed: one flush period and a sampling cycle, doubled for a loaded machine.
        EXPECT_GT(last, killTime - 2 * (kFlushMs + 100) / 1000.0 * kSecond)
            << "lost " << (killTime - last) / kSecond << " s";
    }

    // Started again, the program replays the file and records on; SIGTERM closes it cleanly.
    std::error_code e;
    // The file had already passed the default 2000 bytes in the first run, so only growth beyond
    // this size shows that the second run records.
    const uintmax_t kept = std::filesystem::file_size(RecoveryPathFor(path_), e);
    program_ = Spawn({Q5VRKD});
    ASSERT_TRUE(RecordingRuns(1000, kept + 1000));
    ASSERT_EQ(::kill(program_, SIGTERM), 0);
    int status = 0;
    // With WNOHANG waitpid returns 0 while the program runs and its pid once, when it is reaped;
    // WaitFor stops there and status is set.
    ASSERT_TRUE(WaitFor([&] { return ::waitpid(program_, &status, WNOHANG) == program_; }, 20000));
    program_ = -1;
    // Death by the signal itself would make WIFEXITED false, so the program has to handle SIGTERM
    // and exit with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Log();
    EXPECT_FALSE(std::filesystem::exists(RecoveryPathFor(path_))) << "a clean close removes it";
    // Loaded without a journal: the samples recovered from the first run must by now be in the
    // recording itself.
    RecorderChannels channels;
    ASSERT_EQ(LoadRecording(channels, path_), S_OK);
    double lastAfter = 0.0;
    size_t total = 0;
    CheckSeries(channels, lastAfter, total);
    EXPECT_GT(total, recovered) << "the first run's samples and the second's";
    EXPECT_GT(lastAfter, last);
}

} // namespace
