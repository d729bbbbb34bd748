// The q5vrkd-sim program, driven as a child process with posix_spawn (no shell).
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <utility>

#include "termios_client.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"

// POSIX has the program declare this variable itself.
extern char** environ;

namespace {

using namespace simtest;

// Owns one child process, the parent's ends of its two pipes and the output read so far. A test
// talks to it with Say and ReadLine and ends it with a command or a signal followed by Wait; a
// child that was not waited for is killed by the destructor, so a failed assertion leaves no
// process behind.
class SimProcess {
public:
    // Starts the simulator with `args`; stdin from a pipe (or /dev/null), stdout to a pipe.
    SimProcess(const std::vector<std::string>& args, const std::string& runtimeDir,
               bool stdinPipe = true)
    {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child, while the copies made by
        // dup2 on descriptors 0 and 1 stay open. If the child inherited the write end of its own
        // stdin, it would not see the end of its input after CloseInput. When a pipe cannot be
        // made, pid_ stays -1 and Started() is false.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdinPipe)
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

        // The strings are complete before pointers into them are collected, since a vector that
        // grows moves its strings and would leave the pointers dangling. The same order is kept
        // for the environment below.
        std::vector<std::string> argStrings = {Q5VRKD_SIM_PATH};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : argStrings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings = {"XDG_RUNTIME_DIR=" + runtimeDir};
        // The inherited XDG_RUNTIME_DIR is left out, so the child finds one entry with that name,
        // the test's own. 16 is the length of the name with its equals sign.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0)
                envStrings.push_back(*e);
        std::vector<char*> envp;
        for (std::string& s : envStrings)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        if (posix_spawn(&pid_, Q5VRKD_SIM_PATH, &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. While it held out[1] open, reading stdout_ would
        // not come to an end of file when the child exits. Without a stdin pipe for the child,
        // in[0] had no other holder, so Say must not be used then.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~SimProcess()
    {
        // A child already reaped by Wait must not be signalled, because its process number may
        // belong to another process by now. The test for a positive number matters too: kill with
        // -1 addresses every process the user may signal.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        CloseInput();
        if (stdout_ >= 0)
            close(stdout_);
    }

    bool Started() const { return pid_ > 0; }
    void Say(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseInput()
    {
        if (stdin_ >= 0)
            close(stdin_);
        // Marks the input as closed, so that the destructor's call after an explicit one does not
        // close a descriptor number that has been reused.
        stdin_ = -1;
    }
    // The next line of its output, empty after `timeout` or at the end.
    std::string ReadLine(std::chrono::milliseconds timeout = 2000ms)
    {
        const Clock::time_point end = Clock::now() + timeout;
        for (;;) {
            // The buffer is searched before the pipe is polled, because one read can bring several
            // lines. If both port lines arrive together, the second call returns its line without
            // touching the pipe.
            const size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            // The time left is worked out again in each round, so the timeout bounds the whole
            // call and not each piece of output. An unfinished line stays in the buffer for the
            // next call.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[512];
            const ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The exit status after waiting at most `timeout`; -1 when it is still running.
    int Wait(std::chrono::milliseconds timeout = 3000ms)
    {
        const Clock::time_point end = Clock::now() + timeout;
        int status = 0;
        // The child is asked at least once before the deadline counts, so Wait(0ms) is a plain
        // test whether it still runs.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > end)
                return -1;
            std::this_thread::sleep_for(10ms);
        }
        exited_ = true;
        // A child killed by a signal gives 128 plus the signal's number, for example 143 for
        // SIGTERM (15), so an expected 0 also proves that it ended by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Signal(int signal) { kill(pid_, signal); }
    // Everything it writes until it closes its output (or `timeout` passes).
    std::string AllOutput(std::chrono::milliseconds timeout = 3000ms)
    {
        const Clock::time_point end = Clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char chunk[512];
            const ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        // Includes what an earlier ReadLine read but did not return, and leaves the buffer empty
        // for the next call.
        return std::exchange(buffer_, {});
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

struct Port {
    std::string link, slave, kind, devices;
};

// Splits the tab-separated line the tool prints for a port, for example link, slave, "bus" and
// "1,2". Missing fields become empty: after the last tab start is set to the line's length, which
// substr still accepts, while one more would throw.
Port ParsePort(const std::string& line)
{
    Port port;
    std::string* fields[] = {&port.link, &port.slave, &port.kind, &port.devices};
    size_t start = 0;
    for (std::string* field : fields) {
        const size_t tab = line.find('\t', start);
        *field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        start = tab == std::string::npos ? line.size() : tab + 1;
    }
    return port;
}

std::string ReadLink(const std::string& path)
{
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the length comes from its result; a path that is no
    // link gives an empty string.
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

class SimToolTest : public ::testing::Test {
protected:
    std::string Folder() const { return runtime_ + "/q5vrkd/ports"; }
    TempFolder folder_{"q5sim-tool"};
    // Has to stay declared after folder_: members are initialised in the order of their
    // declaration, and this one reads the folder's path.
    std::string runtime_ = folder_.Path().string();
};

TEST_F(SimToolTest, UsageErrorsExitWithTwo)
{
    // Several cases sit just past a limit: address 0, 16 channels, 101 percent and a prefix of 28
    // bytes where 27 are allowed. The whole error output is compared, so a second message would
    // fail the test as well.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no line: give --bus ADDRESSES or --direct"},
        {{"--bus"}, "--bus needs a list of addresses"},
        {{"--bus", "0"}, "--bus: '0' is not a list of distinct addresses 1..255"},
        {{"--bus", "1,2,1"}, "--bus: '1,2,1' is not a list of distinct addresses 1..255"},
        {{"--bus", "1,,2"}, "--bus: '1,,2' is not a list of distinct addresses 1..255"},
        {{"--direct", "--channels", "16"}, "--channels needs a number 1..15"},
        {{"--direct", "--channels"}, "--channels needs a number 1..15"},
        {{"--direct", "--fault", "late"}, "--fault: 'late' is not KIND:PERCENT (0..100)"},
        {{"--direct", "--fault", "late:101"}, "--fault: 'late:101' is not KIND:PERCENT (0..100)"},
        {{"--direct", "--fault", "melt:5"}, "--fault: unknown kind 'melt' (drop, late, corrupt)"},
        {{"--direct", "--type", "a-name-of-fifteen"}, "--type needs a name of 1 to 14 bytes"},
        {{"--direct", "--serial-prefix", std::string(28, 'x')},
         "--serial-prefix needs a text of at most 27 bytes"},
        {{"--direct", "--seed", "-1"}, "--seed needs a number"},
        {{"--direct", "--folder", ""}, "--folder needs a folder"},
        {{"--direct", "--frobnicate"}, "unknown option '--frobnicate'"},
    };
    for (const auto& [args, message] : cases) {
        std::vector<std::string> argv = {Q5VRKD_SIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProgramRun run = RunProgram(
            argv, RunOptions().WithEnvironment(Environment({}, {"XDG_RUNTIME_DIR=" + runtime_})));
        SCOPED_TRACE(args.empty() ? "(no arguments)" : args.back());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "q5vrkd-sim: " + message + "\nTry 'q5vrkd-sim --help'.\n");
    }
    SimProcess help({"--help"}, runtime_);
    // The output is read to its end before Wait, since a child blocked on a full pipe would not
    // exit.
    EXPECT_NE(help.AllOutput().find("replug NAME"), std::string::npos);
    EXPECT_EQ(help.Wait(), 0);
}

TEST_F(SimToolTest, SelftestIdentifiesEveryDevice)
{
    SimProcess sim({"--selftest", "--bus", "1,2,3", "--direct", "--serial-prefix", "T-"}, runtime_);
    const std::string output = sim.AllOutput();
    EXPECT_EQ(sim.Wait(), 0) << output;
    EXPECT_NE(output.find("address 3: answered Q5-VRKD-UV-P10"), std::string::npos) << output;
    EXPECT_NE(output.find("address 252: answered"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/sim-bus1")) << "self-test registers nothing";

    // Dropping all answers makes the self-test fail with status 1, distinct from the 2 of a usage
    // error.
    SimProcess failing({"--selftest", "--direct", "--fault", "drop:100"}, runtime_);
    EXPECT_EQ(failing.Wait(), 1);
}

// With stdin at end of file it keeps running until a signal, then removes its registrations.
TEST_F(SimToolTest, RegistersPortsAndRemovesThemOnSigterm)
{
    SimProcess sim({"--bus", "1,2", "--direct", "--serial-prefix", "ABC-"}, runtime_, false);
    const Port bus = ParsePort(sim.ReadLine());
    const Port direct = ParsePort(sim.ReadLine());
    EXPECT_EQ(bus.link, Folder() + "/sim-bus1");
    EXPECT_EQ(bus.kind, "bus");
    EXPECT_EQ(bus.devices, "1,2");
    EXPECT_EQ(direct.link, Folder() + "/sim-direct1");
    EXPECT_EQ(direct.kind, "direct");
    EXPECT_EQ(direct.devices, "252");
    EXPECT_EQ(ReadLink(bus.link), bus.slave);
    EXPECT_EQ(ReadLink(direct.link), direct.slave);

    // Gives the tool time to notice that its input has ended; checking at once would pass even if
    // it were about to exit.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim.Wait(0ms), -1) << "still running after the end of its input";
    {
        TermiosClient client(direct.link);
        const std::vector<Frame> answer =
            client.Exchange(MakeRequest(252, RequestCommand::ReadSerialNumber, 0), false);
        ASSERT_EQ(answer.size(), 1u);
        // Serial numbers run on across the lines: the two bus devices take the first two, so the
        // direct device has the third.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer[0].Payload())), "ABC-0003");
    }
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    // symlink_status looks at the link itself. A plain exists(path) follows it and would call a
    // left-over link to a vanished terminal missing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(bus.link)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(direct.link)));
}

TEST_F(SimToolTest, CommandsHangUpReplugAndChange)
{
    SimProcess sim({"--bus", "1,2"}, runtime_);
    const Port port = ParsePort(sim.ReadLine());
    ASSERT_EQ(port.link, Folder() + "/sim-bus1");

    // Byte 5 of a value answer carries the device's change state; -1 stands for no answer and
    // cannot be mistaken for a byte. The true tells Exchange that a bus line echoes the request
    // first.
    auto changeState = [&](TermiosClient& client) {
        const std::vector<Frame> answer = client.Exchange(MakeReadValue(2, 1), true);
        return answer.size() == 1 ? answer[0][5] : -1;
    };
    {
        TermiosClient client(port.link);
        const int before = changeState(client);
        ASSERT_GE(before, 0);
        sim.Say("change sim-bus1 2 1");
        // rfind with position 0 tests for a prefix, so the rest of the reply may vary.
        EXPECT_EQ(sim.ReadLine().rfind("ok sim-bus1 address 2 channel 1 changed", 0), 0u);
        EXPECT_NE(changeState(client), before);

        sim.Say("hangup sim-bus1");
        EXPECT_EQ(sim.ReadLine(), "ok sim-bus1 hung up");
        pollfd p{client.Fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        // poll reports POLLHUP although only POLLIN was asked for, so the hang-up wakes the client
        // without a write.
        EXPECT_TRUE(p.revents & POLLHUP);
    }
    sim.Say("replug sim-bus1");
    // A replug prints a port line again. The slave may have another name than before, so the link
    // is compared with the newly printed one.
    const Port again = ParsePort(sim.ReadLine());
    EXPECT_EQ(again.link, port.link);
    EXPECT_EQ(ReadLink(port.link), again.slave);
    {
        TermiosClient client(port.link);
        EXPECT_EQ(client.Exchange(MakeIdentify(1), true).size(), 1u);
    }
    // A command for a port that does not exist must not end the tool or block it: the quit after
    // it still has to give status 0 and remove the link.
    sim.Say("hangup sim-nothing");
    sim.Say("quit");
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(port.link)));
}

} // namespace
