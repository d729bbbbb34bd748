// The command-line companion run as a program against simulated lines registered as virtual
// ports: every command, its exit status and its messages for what goes wrong. The machine's own
// serial ports may be listed too, so the output is read only for the registered paths.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "device/frame.h"
#include "params/channel_parameter_block.h"
#include "platform/byte_order.h"
#include "platform/port_lock.h"
#include "platform/text_codec.h"
#include "sim/simulator.h"
#include "tests/device/json_check.h"
#include "tests/support/program_run.h"
#include "tests/support/pty_pair.h"
#include "tests/support/runtime_folder.h"
#include "tools/cli_json.h"

namespace {

// "2017-03-17T14:05:09.123Z": 'd' stands for a digit, anything else for itself.
bool IsUtcStamp(const std::string& text)
{
    const std::string form = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != form.size())
        return false;
    for (size_t i = 0; i < form.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (form[i] == 'd' ? !digit : text[i] != form[i])
            return false;
    }
    return true;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    return fields;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The writing commands keep their journal here, not in the user's own.
        setenv("XDG_STATE_HOME", (runtime.Path() + "/state").c_str(), 1);
        alpha = AddLine("alpha", "S-B");
        beta = AddLine("beta", "S-A");
    }
    void TearDown() override
    {
        if (held >= 0)
            close(held);
    }

    sim::SimulatedLine* AddLine(const std::string& name, const std::string& serial)
    {
        sim::LineConfig config;
        config.kind = sim::LineKind::Direct;
        config.name = name;
        sim::DeviceConfig device;
        device.serialNumber = serial;
        config.devices.push_back(device);
        lines.push_back(sim::CreateLine(config));
        EXPECT_FALSE(lines.back()->Register(runtime.Path() + "/q5vrkd/ports").empty());
        return lines.back().get();
    }
    // Holds the port as a second program of ours would.
    void Hold(const sim::SimulatedLine& line)
    {
        held = open(line.RegisteredPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    }
    std::string At252(const sim::SimulatedLine& line) const
    {
        return line.RegisteredPath() + ":252";
    }
    std::string TempFile(const std::string& name) const { return runtime.Path() + "/" + name; }
    static std::vector<uint8_t> ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    static bool SentWrites(const sim::SimulatedLine& line)
    {
        for (const sim::ReceivedFrame& r : line.ReceivedFrames())
            if (r.frame[1] == static_cast<uint8_t>(FrameKind::Request) &&
                r.frame[4] == static_cast<uint8_t>(RequestCommand::WriteChannelBlock))
                return true;
        return false;
    }

    ScopedRuntimeDir runtime;
    std::vector<std::unique_ptr<sim::SimulatedLine>> lines;
    sim::SimulatedLine* alpha = nullptr;
    sim::SimulatedLine* beta = nullptr;
    int held = -1;
};

TEST_F(CliTest, HelpAndUsageErrors)
{
    const ProgramRun help = RunCli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: q5vrkd-cli COMMAND"), std::string::npos);

    const std::string json = "--json is for ports, scan, info, params, stats, watch, rec-info, "
                             "history, diff and apply only";
    const std::string header =
        "--header is for ports and watch only (the table of rec-info has its own)";
    const std::vector<std::pair<std::vector<std::string>, std::string>> wrong = {
        {{}, "no command given"},
        {{"bogus"}, "unknown command: bogus"},
        {{"bogus", "--json"}, json},
        {{"info"}, "info takes DEVICE"},
        {{"ports", "extra"}, "ports takes no arguments"},
        {{"save-params", "S-A252"}, "save-params takes DEVICE FILE"},
        {{"calibrate", "S-A252", "one", "1.0"},
         "CHANNEL must be a channel number from 0 to 15: one"},
        {{"calibrate", "S-A252", "0", "nan"}, "VALUE must be a number: nan"},
        {{"watch", "S-A252", "--count", "0"}, "--count needs a number of at least 1: 0"},
        {{"watch", "S-A252", "--count=x"}, "--count needs a number of at least 1: --count=x"},
        {{"watch", "S-A252", "--every", "3"}, "watch takes DEVICE [--count N]"},
        {{"stats", "S-A", "S-B"}, "stats takes [DEVICE] [--count N]"},
        {{"stats", "--count"}, "stats takes [DEVICE] [--count N]"},
        {{"stats", "--count", "0"}, "--count needs a number of at least 1: 0"},
        {{"rec-info"}, "rec-info takes FILE"},
        {{"rec-export", "f", "--channel", "256"},
         "--channel needs a channel slot from 0 to 255: 256"},
        {{"store", "S-A", "--json"}, json},
        {{"scan", "--header"}, header},
        {{"ports", "--json", "--header"}, "--json and --header exclude each other"},
        {{"--remote"}, "--remote needs a URL"},
        {{"--remote", "http://x", "ports"},
         "not a remote port: http://x (rfc2217://HOST:PORT or tcp://HOST:PORT)"},
    };
    for (const auto& [args, message] : wrong) {
        const ProgramRun run = RunCli(args);
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.out.empty());
        EXPECT_EQ(run.err, "q5vrkd-cli: " + message + "\nTry 'q5vrkd-cli --help'.\n");
    }
}

TEST_F(CliTest, PortsListsEachPortWithWhyItCannotBeOpened)
{
    Hold(*beta);
    const ProgramRun run = RunCli({"ports"});
    ASSERT_EQ(run.status, 0);
    std::map<std::string, std::vector<std::string>> byPath;
    for (const std::string& line : Lines(run.out)) {
        const std::vector<std::string> fields = Fields(line);
        ASSERT_GE(fields.size(), 3u) << line;
        EXPECT_GT(std::stoi(fields[0]), 0);
        byPath[fields[1]] = fields;
    }
    ASSERT_TRUE(byPath.count(alpha->RegisteredPath()));
    ASSERT_TRUE(byPath.count(beta->RegisteredPath()));
    EXPECT_EQ(byPath[alpha->RegisteredPath()][2], "ok");
    EXPECT_EQ(byPath[beta->RegisteredPath()][2], "port busy");
}

TEST_F(CliTest, PortsSaysWhenPermissionIsMissing)
{
    // As root the port's mode does not keep anyone out: run as an unprivileged user instead.
    int uid = -1;
    if (geteuid() == 0) {
        uid = 65534;
        // The runtime folders become that user's own, as they are in a real session.
        for (const std::string& folder :
             {runtime.Path(), runtime.Path() + "/q5vrkd", runtime.Path() + "/q5vrkd/ports"})
            ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    } else {
        chmod(alpha->SlavePath().c_str(), 0);
    }
    const ProgramRun run = RunCli({"ports"}, RunOptions().AsUser(uid));
    if (uid >= 0 && run.status == kCannotExecAsUser)
        GTEST_SKIP() << "the build tree is not reachable by user " << uid;
    ASSERT_EQ(run.status, 0) << run.err;
    bool seen = false;
    for (const std::string& line : Lines(run.out)) {
        const std::vector<std::string> fields = Fields(line);
        if (fields.size() >= 3 && fields[1] == alpha->RegisteredPath()) {
            seen = true;
            EXPECT_EQ(fields[2].rfind("no permission", 0), 0u) << fields[2];
            EXPECT_NE(fields[2].find("dialout"), std::string::npos);
        }
    }
    EXPECT_TRUE(seen) << run.out;
}

TEST_F(CliTest, ScanPrintsTheListLinesInListOrder)
{
    const ProgramRun run = RunCli({"scan"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> ours;
    for (const std::string& line : Lines(run.out))
        if (line.find(runtime.Path()) != std::string::npos)
            ours.push_back(line);
    // Found alpha (S-B) first, listed sorted as the main window's list is.
    const std::vector<std::string> expected = {
        "S-A (V1.0.1, Q5-VRKD-UV-P10, " + beta->RegisteredPath() + ")",
        "S-B (V1.0.1, Q5-VRKD-UV-P10, " + alpha->RegisteredPath() + ")",
    };
    EXPECT_EQ(ours, expected);
}

// The names a DEVICE argument takes, each once: a serial number listed twice (an ambiguous
// name) is not printed twice.
TEST_F(CliTest, ScanNamesPrintsEachSerialNumberOnceInListOrder)
{
    AddLine("gamma", "S-A");
    const ProgramRun run = RunCli({"scan", "--names"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> ours;
    for (const std::string& line : Lines(run.out))
        if (line.rfind("S-", 0) == 0)
            ours.push_back(line);
    EXPECT_EQ(ours, (std::vector<std::string>{"S-A", "S-B"}));
    EXPECT_EQ(RunCli({"scan", "--names", "extra"}).status, 2);
}

TEST_F(CliTest, ScanChoosesAndExcludesPortsAndFailsWhenAPortStayedClosed)
{
    const std::string alphaLine = "S-B (V1.0.1, Q5-VRKD-UV-P10, " + alpha->RegisteredPath() + ")";
    const std::string betaLine = "S-A (V1.0.1, Q5-VRKD-UV-P10, " + beta->RegisteredPath() + ")";
    const ProgramRun excluded = RunCli({"scan", "--exclude", alpha->RegisteredPath()});
    EXPECT_EQ(excluded.out.find(alpha->RegisteredPath()), std::string::npos) << excluded.out;
    EXPECT_NE(excluded.out.find(betaLine), std::string::npos) << excluded.out;
    EXPECT_TRUE(alpha->ReceivedFrames().empty()); // an excluded port is never opened

    const ProgramRun onlyBeta = RunCli({"scan", "--port", beta->RegisteredPath()});
    EXPECT_EQ(onlyBeta.status, 0) << onlyBeta.err;
    EXPECT_EQ(Lines(onlyBeta.out), std::vector<std::string>{betaLine});
    EXPECT_TRUE(onlyBeta.err.empty()) << onlyBeta.err;

    const ProgramRun both = RunCli({"scan", "--port=" + alpha->RegisteredPath(), "--port",
                                    beta->RegisteredPath(), "--exclude", "/dev/ttyUSB*"});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(Lines(both.out), (std::vector<std::string>{betaLine, alphaLine}));

    const ProgramRun none = RunCli({"scan", "--port", alpha->RegisteredPath(),
                                    "--exclude=" + runtime.Path() + "/q5vrkd/ports/*"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "q5vrkd-cli: no serial port left to scan\n");

    // No device found and a port that could not be opened: status 1, each reason on stderr.
    Hold(*alpha);
    const std::string missing = runtime.Path() + "/nothing";
    const ProgramRun closed =
        RunCli({"scan", "--port", alpha->RegisteredPath(), "--port", missing});
    EXPECT_EQ(closed.status, 1);
    EXPECT_TRUE(closed.out.empty());
    EXPECT_EQ(Lines(closed.err),
              (std::vector<std::string>{"q5vrkd-cli: " + alpha->RegisteredPath() + ": port busy",
                                        "q5vrkd-cli: " + missing + ": no such port"}));
    // A device found elsewhere makes it a success; the reason is still told.
    const ProgramRun found =
        RunCli({"scan", "--port", alpha->RegisteredPath(), "--port", beta->RegisteredPath()});
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(Lines(found.out), std::vector<std::string>{betaLine});
    EXPECT_EQ(found.err, "q5vrkd-cli: " + alpha->RegisteredPath() + ": port busy\n");

    for (const std::vector<std::string>& wrong : {std::vector<std::string>{"scan", "--bogus"},
                                                  {"scan", "--port"},
                                                  {"scan", "--exclude="}}) {
        SCOPED_TRACE(wrong.back());
        const ProgramRun run = RunCli(wrong);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("--help"), std::string::npos);
    }
}

// A symlink to a port (as udev's /dev/serial/by-id names are) names that port wherever a port is
// named: in PORT:ADDRESS, in scan --port and in the exclude globs.
TEST_F(CliTest, ASymlinkToAPortNamesThatPort)
{
    const std::string links = runtime.Path() + "/by-id";
    std::filesystem::create_directory(links);
    const std::string link = links + "/usb-Sim_Line_beta-if00-port0";
    std::filesystem::create_symlink(beta->RegisteredPath(), link);
    const std::string betaLine = "S-A (V1.0.1, Q5-VRKD-UV-P10, " + beta->RegisteredPath() + ")";

    const ProgramRun info = RunCli({"info", link + ":252"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("serial number: S-A\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("port: " + beta->RegisteredPath() + "\n"), std::string::npos);

    const ProgramRun chosen = RunCli({"scan", "--port", link});
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(Lines(chosen.out), std::vector<std::string>{betaLine});

    beta->ClearReceivedFrames();
    const ProgramRun excluded = RunCli({"scan", "--exclude", links + "/usb-Sim_*"});
    EXPECT_EQ(excluded.status, 0) << excluded.err;
    EXPECT_EQ(excluded.out.find("S-A"), std::string::npos) << excluded.out;
    EXPECT_NE(excluded.out.find("S-B"), std::string::npos) << excluded.out;
    EXPECT_TRUE(beta->ReceivedFrames().empty()); // an excluded port is never opened
}

TEST_F(CliTest, TwoScansInARowOfASimulatedPortFindTheDeviceBothTimes)
{
    // As an unprivileged user, whom the exclusive mode of a port keeps out: the first scan must
    // not leave it behind on the pseudo-terminal, whose far end stays open.
    int uid = -1;
    if (geteuid() == 0) {
        uid = 65534;
        for (const std::string& path : {runtime.Path(), runtime.Path() + "/q5vrkd",
                                        runtime.Path() + "/q5vrkd/ports", alpha->SlavePath()})
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    const std::vector<std::string> expected = {"S-B (V1.0.1, Q5-VRKD-UV-P10, " +
                                               alpha->RegisteredPath() + ")"};
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const ProgramRun scan =
            RunCli({"scan", "--port", alpha->RegisteredPath()}, RunOptions().AsUser(uid));
        if (uid >= 0 && scan.status == kCannotExecAsUser)
            GTEST_SKIP() << "the build tree is not reachable by user " << uid;
        EXPECT_EQ(scan.status, 0) << scan.err;
        EXPECT_EQ(Lines(scan.out), expected) << scan.err;
    }
}

// A terminal program holding a pseudo-terminal at 9600 baud, run under script(1) for the terminal
// it needs; the test holds the line's master side and sees every byte written to the port.
class TerminalProgram {
public:
    TerminalProgram(const std::string& program, const std::string& command)
    {
        const std::string shell = command;
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0)
            return;
        char* const argv[] = {const_cast<char*>("script"), const_cast<char*>("-qfec"),
                              const_cast<char*>(shell.c_str()), const_cast<char*>("/dev/null"),
                              nullptr};
        pid_ = fork();
        if (pid_ == 0) { // only async-signal-safe calls until exec
            dup2(input[0], 0);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            execvp("script", argv);
            _exit(127);
        }
        close(input[0]);
        input_ = input[1]; // open while the program runs: script ends at the end of its input
        (void)program;
    }
    ~TerminalProgram()
    {
        if (holder_ > 0)
            kill(holder_, SIGKILL);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0)
            close(input_);
    }
    TerminalProgram(const TerminalProgram&) = delete;
    TerminalProgram& operator=(const TerminalProgram&) = delete;

    // Waits until a process called `name` holds `node` open; its PID, or 0.
    pid_t WaitHolding(const std::string& node, const std::string& name)
    {
        for (int i = 0; i < 100 && holder_ == 0; ++i) {
            const std::optional<PortHolder> holder =
                FindProcessHoldingNode(node, DefaultPortGuardOptions());
            if (holder && holder->name == name)
                holder_ = holder->pid;
            else
                usleep(50000);
        }
        return holder_;
    }

private:
    pid_t pid_ = -1;
    pid_t holder_ = 0;
    int input_ = -1;
};

TEST(CliForeignPorts, ScanLeavesAPortHeldByMinicomOrPicocomAlone)
{
    struct Case {
        const char* program;
        const char* command; // %s: the device node
    };
    const std::vector<Case> cases = {
        {"minicom", "minicom -o -b 9600 -D %s"}, // neither flock nor lock file on a pty
        {"picocom", "picocom -q -b 9600 %s"},    // flock
    };
    setenv("TERM", "xterm", 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        if (access((std::string("/usr/bin/") + c.program).c_str(), X_OK) != 0) {
            ADD_FAILURE() << c.program << " is not installed (scripts/install-deps.sh)";
            continue;
        }
        PtyPair pty;
        ASSERT_TRUE(pty.Ok());
        char command[256];
        std::snprintf(command, sizeof command, c.command, pty.SlavePath().c_str());
        TerminalProgram terminal(c.program, command);
        const pid_t pid = terminal.WaitHolding(pty.SlavePath(), c.program);
        ASSERT_GT(pid, 0) << c.program << " did not open " << pty.SlavePath();
        usleep(300000); // its own set-up of the port
        pty.Read(4096, 100);
        termios before{};
        ASSERT_EQ(tcgetattr(pty.Master(), &before), 0);
        EXPECT_EQ(cfgetospeed(&before), B9600);

        const ProgramRun run = RunCli({"scan", "--port", pty.SlavePath()});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.empty());
        EXPECT_EQ(run.err, "q5vrkd-cli: " + pty.SlavePath() + ": in use by another program (PID " +
                               std::to_string(pid) + ", " + c.program + ")\n");
        EXPECT_TRUE(pty.Read(1, 200).empty()); // not a byte written
        termios after{};
        ASSERT_EQ(tcgetattr(pty.Master(), &after), 0);
        EXPECT_EQ(cfgetospeed(&after), B9600);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
    }
}

TEST_F(CliTest, InfoNamesTheDeviceBySerialNumberOrByPortAndAddress)
{
    const std::vector<std::string> expected = {
        "serial number: S-A", "type name: Q5-VRKD-UV-P10",       "version: V1.0.1", "channels: 2",
        "line mode: direct",  "port: " + beta->RegisteredPath(), "address: 252",
    };
    for (const std::string& name : {std::string("S-A"), At252(*beta)}) {
        SCOPED_TRACE(name);
        const ProgramRun run = RunCli({"info", name});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_GE(lines.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()),
                  expected);
        // Then the link's health: the identification's four exchanges, all answered.
        const std::vector<std::string> health(lines.begin() + expected.size(), lines.end());
        for (const char* line : {"exchanges: 4", "time-outs: 0", "checksum failures: 0",
                                 "short frames: 0", "echo mismatches: 0", "resynchronisations: 0",
                                 "stale answers caught: 0", "in step: yes"})
            EXPECT_NE(std::find(health.begin(), health.end(), line), health.end()) << line;
        ASSERT_FALSE(health.empty());
        EXPECT_EQ(health.back().rfind("line: exchanges 4, time-outs 0,", 0), 0u) << health.back();
    }
}

TEST(TerminalText, ControlCharactersAreShownAsHex)
{
    EXPECT_EQ(TerminalText(u"plain \u00b5V \u20ac"), "plain \xc2\xb5V \xe2\x82\xac");
    EXPECT_EQ(TerminalText(u"\x1b]0;t\x07|\r\n|\x7f|\x80\x9b\x9f|\xa0"),
              "\\x1B]0;t\\x07|\\x0D\\x0A|\\x7F|\\x80\\x9B\\x9F|\xc2\xa0");
    EXPECT_EQ(TerminalText(std::u16string(1, u'\0')), "\\x00");
    EXPECT_EQ(TerminalText(u""), "");
}

// A device whose type name and serial number carry ESC, BEL, CR, LF and a C1 CSI: the scan
// line stays one line and no control character reaches the terminal.
TEST_F(CliTest, DeviceTextsReachTheTerminalWithoutControlCharacters)
{
    sim::LineConfig config;
    config.kind = sim::LineKind::Direct;
    config.name = "gamma";
    sim::DeviceConfig device;
    device.typeName = "Q5\x1b]0;x\x07";
    device.serialNumber = "S-C\r\nS\x7f\xc2\x9b";
    config.devices.push_back(device);
    lines.push_back(sim::CreateLine(config));
    sim::SimulatedLine& gamma = *lines.back();
    ASSERT_FALSE(gamma.Register(runtime.Path() + "/q5vrkd/ports").empty());
    ChannelParameterBlock block = gamma.Device(kDirectAddress)->Block(0);
    SetScaleName(block, u"Flow\x1b[2J");
    SetUnitText(block, u"m\x07");
    gamma.Device(kDirectAddress)->SetBlock(0, block);

    const auto noControls = [](const std::string& text) {
        for (const char c : text) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\n') || u == 0x7F)
                return false;
        }
        return text.find("\xc2\x9b") == std::string::npos; // the C1 CSI in UTF-8
    };
    const ProgramRun scan = RunCli({"scan"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_TRUE(noControls(scan.out));
    const std::vector<std::string> scanLines = Lines(scan.out);
    EXPECT_NE(std::find(scanLines.begin(), scanLines.end(),
                        "S-C\\x0D\\x0AS\\x7F\\x9B (V1.0.1, Q5\\x1B]0;x\\x07, " +
                            gamma.RegisteredPath() + ")"),
              scanLines.end())
        << scan.out;

    const ProgramRun info = RunCli({"info", At252(gamma)});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(noControls(info.out));
    const std::vector<std::string> infoLines = Lines(info.out);
    ASSERT_GE(infoLines.size(), 2u);
    EXPECT_EQ(infoLines[0], "serial number: S-C\\x0D\\x0AS\\x7F\\x9B");
    EXPECT_EQ(infoLines[1], "type name: Q5\\x1B]0;x\\x07");

    const ProgramRun params = RunCli({"params", At252(gamma)});
    ASSERT_EQ(params.status, 0) << params.err;
    EXPECT_TRUE(noControls(params.out));
    const std::vector<std::string> paramLines = Lines(params.out);
    EXPECT_NE(std::find(paramLines.begin(), paramLines.end(), "scaleName = \"Flow\\x1B[2J\""),
              paramLines.end());
    EXPECT_NE(std::find(paramLines.begin(), paramLines.end(), "unitText = \"m\\x07\""),
              paramLines.end());
}

// One line per device each second, with the counts of the faults its link met.
TEST_F(CliTest, StatsPrintsTheLinkHealthOfEachDeviceOnceASecond)
{
    const ProgramRun all = RunCli({"stats", "--count", "2"});
    ASSERT_EQ(all.status, 0) << all.err;
    std::vector<std::string> lines = Lines(all.out);
    ASSERT_EQ(lines.size(), 4u) << all.out; // both devices, once a round
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = Fields(line);
        ASSERT_EQ(fields.size(), 12u) << line;
        EXPECT_TRUE(IsUtcStamp(fields[0])) << fields[0];
        EXPECT_TRUE(fields[1] == "S-A" || fields[1] == "S-B") << fields[1];
        EXPECT_EQ(fields[2].rfind("exchanges=", 0), 0u);
        EXPECT_EQ(fields[11].rfind("in_step=", 0), 0u);
    }

    // The first Identify of beta goes unanswered; its second attempt finds the device.
    beta->InjectFault(sim::Fault::DropAnswer);
    const ProgramRun one = RunCli({"stats", "S-A", "--count", "3"});
    ASSERT_EQ(one.status, 0) << one.err;
    lines = Lines(one.out);
    ASSERT_EQ(lines.size(), 3u) << one.out;
    long previous = -1;
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = Fields(line);
        ASSERT_EQ(fields.size(), 12u) << line;
        EXPECT_EQ(fields[1], "S-A");
        const long exchanges = std::stol(fields[2].substr(std::string("exchanges=").size()));
        EXPECT_GT(exchanges, previous);
        previous = exchanges;
    }
    // Seconds of polls at 25 Hz, two channels; the dropped answer shows as a time-out after
    // which the line was resynchronised.
    const std::vector<std::string> last = Fields(lines.back());
    EXPECT_GT(previous, 100);
    EXPECT_EQ(last[3], "timeouts=1");
    EXPECT_EQ(last[7], "resyncs=1");
    EXPECT_EQ(last[8], "stale=0");
    EXPECT_EQ(last[11], "in_step=yes");

    const ProgramRun wrong = RunCli({"stats", "S-A", "--count", "0"});
    EXPECT_EQ(wrong.status, 2);
}

TEST_F(CliTest, ParamsDecodesEveryChannelFieldByField)
{
    ChannelParameterBlock block = beta->Device(kDirectAddress)->Block(1);
    SetScaleName(block, u"Flow");
    block.switchPoints[2].lowValue = 7.25f;
    beta->Device(kDirectAddress)->SetBlock(1, block);

    const ProgramRun run = RunCli({"params", At252(*beta)});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    const auto index = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto channel1 = index("[channel 1]");
    ASSERT_LT(index("[channel 0]"), channel1);
    ASSERT_LT(channel1, static_cast<long>(lines.size()));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "signature = 0x27092004"), 2);
    EXPECT_LT(index("scaleName = \"Voltage\""), channel1);
    EXPECT_GT(index("scaleName = \"Flow\""), channel1);
    EXPECT_GT(index("switchPoints[2].lowValue = 7.25"), channel1);
    EXPECT_LT(index("rangeTo = 10"), channel1);
}

TEST_F(CliTest, ParameterFilesAreSavedLoadedAndRefusedWithTheReason)
{
    const std::string file = TempFile("set.vrkd");
    ProgramRun run = RunCli({"save-params", "S-A", file});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<uint8_t> saved = ReadFile(file);
    ASSERT_EQ(saved.size(), 768u);

    // A change made meanwhile is undone by loading the saved set.
    sim::SimulatedDevice& device = *beta->Device(kDirectAddress);
    ChannelParameterBlock changed = device.Block(0);
    changed.windowTo = 5.0f;
    device.SetBlock(0, changed);
    run = RunCli({"load-params", At252(*beta), file});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(device.Block(0).windowTo, 10.0f);

    std::vector<uint8_t> wrongStamp = saved;
    wrongStamp[0x38] ^= 0x01;
    WriteFile(TempFile("stamp.vrkd"), wrongStamp);
    WriteFile(TempFile("short.vrkd"), std::vector<uint8_t>(saved.begin(), saved.begin() + 200));
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"stamp.vrkd", "not a parameter file (wrong format stamp)"},
        {"short.vrkd", "too short for a parameter file (200 bytes)"},
        {"missing.vrkd", "no such file"},
    };
    for (const auto& [name, reason] : refused) {
        SCOPED_TRACE(name);
        beta->ClearReceivedFrames();
        run = RunCli({"load-params", At252(*beta), TempFile(name)});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "q5vrkd-cli: file refused: " + TempFile(name) + ": " + reason + "\n");
        EXPECT_FALSE(SentWrites(*beta));
    }

    run = RunCli({"save-params", "S-A", runtime.Path() + "/no/such/folder/set.vrkd"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot create"), std::string::npos);
}

// Regression: a chunk the device refused (answering with the bytes it keeps) was reported as
// written. The command must fail, and the device keeps its bytes.
// A save that the system stops says why in its words: here a file size limit below the file's
// 768 bytes (as a full disk would, with "No space left on device").
TEST_F(CliTest, SaveFailureSaysWhatTheSystemReported)
{
    const std::string file = TempFile("limited.vrkd");
    WriteFile(file, {1, 2, 3});
    const std::string err = TempFile("err.txt");
    const std::string command = "trap '' XFSZ; ulimit -f 1; exec '" + std::string(Q5VRKD_CLI) +
                                "' save-params S-A '" + file + "' 2>'" + err + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::vector<uint8_t> message = ReadFile(err);
    EXPECT_EQ(std::string(message.begin(), message.end()),
              "q5vrkd-cli: " + file + " was not written: " + std::strerror(EFBIG) +
                  "; an existing file is unchanged\n");
    EXPECT_EQ(ReadFile(file), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(CliTest, ChunkRefusedByTheDeviceFailsTheCommand)
{
    sim::SimulatedDevice& device = *alpha->Device(kDirectAddress);
    ChannelParameterBlock changed = device.Block(1);
    SetUnitText(changed, u"bar");
    device.SetBlock(1, changed);
    for (int offset = 0; offset < static_cast<int>(kBlockSize); offset += 8)
        device.RefuseWrites(1, offset, 3);
    const ProgramRun run = RunCli({"defaults", "S-B"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.err.find("did not take the default parameters: the device's answer did not "
                           "echo what was sent\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(GetUnitText(device.Block(1)), u"bar");
}

// Guards against a load that stored no block reporting success: every whole block loads, the
// dropped ones are named, and a file of which none loads fails without writing to the device.
TEST_F(CliTest, ParameterLoadsSayWhatWasDropped)
{
    const std::string file = TempFile("whole.vrkd");
    ASSERT_EQ(RunCli({"save-params", "S-A", file}).status, 0);
    const std::vector<uint8_t> saved = ReadFile(file);
    std::vector<uint8_t> countless(saved.begin(), saved.begin() + 256);
    countless[0xFC] = countless[0xFD] = countless[0xFE] = countless[0xFF] = 0xFF;
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> nothing = {
        {"header.vrkd", std::vector<uint8_t>(saved.begin(), saved.begin() + 256)},
        {"cut0.vrkd", std::vector<uint8_t>(saved.begin(), saved.begin() + 256 + 100)},
        {"countless.vrkd", countless},
    };
    for (const auto& [name, bytes] : nothing) {
        SCOPED_TRACE(name);
        WriteFile(TempFile(name), bytes);
        beta->ClearReceivedFrames();
        const ProgramRun run = RunCli({"load-params", At252(*beta), TempFile(name)});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("file refused: " + TempFile(name) + ": no block loaded"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(SentWrites(*beta));
    }
    // Two whole blocks and a cut third: both load, the cut one is named.
    std::vector<uint8_t> cut = saved;
    cut.insert(cut.end(), saved.begin() + 256, saved.begin() + 256 + 40);
    WriteFile(TempFile("cut2.vrkd"), cut);
    const ProgramRun run = RunCli({"load-params", At252(*beta), TempFile("cut2.vrkd")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "q5vrkd-cli: warning: " + TempFile("cut2.vrkd") +
                           ": 1 block dropped (1 cut short by the end of the file)\n");
    EXPECT_NE(run.out.find(": 2 blocks: "), std::string::npos) << run.out;
}

TEST_F(CliTest, DefaultsStoreAndCalibrateReachTheDevice)
{
    sim::SimulatedDevice& device = *alpha->Device(kDirectAddress);
    ChannelParameterBlock changed = device.Block(1);
    SetUnitText(changed, u"bar");
    device.SetBlock(1, changed);
    ProgramRun run = RunCli({"defaults", "S-B"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(GetUnitText(device.Block(1)), u"mA");

    run = RunCli({"store", "S-B"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "parameters stored\n");
    EXPECT_EQ(device.StoreCount(), 1);

    run = RunCli({"calibrate", At252(*alpha), "1", "2.5"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "channel 1 calibrated to 2.5\n");
    const std::vector<Frame> calibrations = device.Calibrations();
    ASSERT_EQ(calibrations.size(), 1u);
    EXPECT_EQ(calibrations[0][6], 1);
    EXPECT_EQ(LoadF32(calibrations[0].bytes.data() + 12), 2.5f);

    run = RunCli({"calibrate", At252(*alpha), "2", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("has no channel 2"), std::string::npos);
    EXPECT_EQ(device.Calibrations().size(), 1u);
}

TEST_F(CliTest, WatchPrintsOneLinePerPollWithTimeValuesAndOutputs)
{
    sim::SimulatedDevice& device = *beta->Device(kDirectAddress);
    device.SetMeasuredValue(0, 1.5f);
    device.SetMeasuredValue(1, 12.25f);
    const ProgramRun run = RunCli({"watch", "S-A", "--count", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 3u);
    std::string previous;
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = Fields(line);
        ASSERT_EQ(fields.size(), 5u) << line;
        EXPECT_TRUE(IsUtcStamp(fields[0])) << fields[0];
        EXPECT_GE(fields[0], previous);
        previous = fields[0];
        EXPECT_EQ(fields[1], "1.5");
        EXPECT_EQ(fields[3], "12.25");
        for (const std::string& outputs : {fields[2], fields[4]})
            EXPECT_TRUE(outputs == "0" || outputs == "1" || outputs == "2" || outputs == "3");
    }
}

TEST(JsonWriter, EscapesTextsAndWritesNonFiniteNumbersAsNull)
{
    JsonWriter json;
    json.BeginObject()
        .Field("quote\"back\\slash", std::string("a\x01"
                                                 "b\nc\x1F"))
        .Field("utf8", std::string("\xC2\xB0"
                                   "C \xE2\x82\xAC"))
        .Field("broken", std::string("x\xFFy\xC3"))
        .Key("numbers")
        .BeginArray()
        .Number(std::nan(""))
        .Number(INFINITY)
        .Number(-0.5)
        .Number(1.1f)
        .Integer(-3)
        .EndArray()
        .Key("empty")
        .BeginObject()
        .EndObject()
        .Field("yes", true)
        .EndObject();
    EXPECT_EQ(json.Text(), "{\"quote\\\"back\\\\slash\":\"a\\u0001b\\u000Ac\\u001F\","
                           "\"utf8\":\"\xC2\xB0"
                           "C \xE2\x82\xAC\",\"broken\":\"x\xEF\xBF\xBDy\xEF\xBF\xBD\","
                           "\"numbers\":[null,null,-0.5,1.1,-3],\"empty\":{},\"yes\":true}");
    ScopedRuntimeDir scratch;
    EXPECT_EQ(
        JsonEval(json.Text(), "d['quote\"back\\\\slash'] == 'a\\x01b\\nc\\x1f'", scratch.Path()),
        "True");
    EXPECT_EQ(JsonEval(json.Text(), "d['broken'] == 'x\\ufffdy\\ufffd'", scratch.Path()), "True");
}

// --json gives one document with the facts of the text output (one object a line for stats and
// watch); --header puts a heading line over the tab-separated lines.
TEST_F(CliTest, JsonAndHeaderOutputsHoldTheFactsOfTheText)
{
    const std::string scratch = runtime.Path();
    const auto eval = [&](const ProgramRun& run, const std::string& expr, bool lines = false) {
        EXPECT_EQ(run.status, 0) << run.err;
        return JsonEval(run.out, expr, scratch, lines);
    };
    Hold(*alpha);
    const ProgramRun portsText = RunCli({"ports"});
    const ProgramRun ports = RunCli({"ports", "--json"});
    // Only this test's own lines: the state of the machine's other ports can change between the
    // two runs (another program probing one of them for a moment).
    int own = 0;
    for (const std::string& line : Lines(portsText.out)) {
        const std::vector<std::string> f = Fields(line);
        ASSERT_GE(f.size(), 3u);
        if (f[1] != alpha->RegisteredPath() && f[1] != beta->RegisteredPath())
            continue;
        ++own;
        const std::string entry = "[p for p in d if p['path'] == '" + f[1] + "'][0]";
        EXPECT_EQ(eval(ports, entry + "['number']"), f[0]);
        EXPECT_EQ(eval(ports, entry + "['state']"), f[2]);
        EXPECT_EQ(eval(ports, entry + "['ok']"), f[2] == "ok" ? "True" : "False");
    }
    EXPECT_EQ(own, 2) << portsText.out;
    EXPECT_EQ(eval(ports, "[(p['virtual'], p['stable_name']) for p in d if p['path'] == '" +
                              beta->RegisteredPath() + "']"),
              "[(True, None)]");
    const ProgramRun header = RunCli({"ports", "--header"});
    ASSERT_EQ(header.status, 0);
    EXPECT_EQ(Lines(header.out).front(), "number\tpath\tstate\tdescription\tstable_name");
    EXPECT_EQ(Lines(header.out).size(), Lines(portsText.out).size() + 1);
    close(held);
    held = -1;

    const ProgramRun scan = RunCli({"scan", "--json"});
    EXPECT_EQ(eval(scan, "sorted((x['serial'], x['port'], x['address']) for x in d['devices'] "
                         "if x['serial'])"),
              "[('S-A', '" + beta->RegisteredPath() + "', 252), ('S-B', '" +
                  alpha->RegisteredPath() + "', 252)]");
    const std::vector<std::string> scanText = Lines(RunCli({"scan"}).out);
    EXPECT_EQ(eval(scan, "len(d['devices'])"), std::to_string(scanText.size()));
    for (size_t i = 0; i < scanText.size(); ++i)
        EXPECT_EQ(eval(scan, "d['devices'][" + std::to_string(i) + "]['line']"), scanText[i]);
    EXPECT_EQ(eval(RunCli({"scan", "--names", "--json"}), "d['devices']"), "['S-A', 'S-B']");

    const ProgramRun info = RunCli({"info", "S-A", "--json"});
    EXPECT_EQ(eval(info, "(d['serial_number'], d['type_name'], d['version'], d['channels'], "
                         "d['line_mode'], d['port'], d['address'])"),
              "('S-A', 'Q5-VRKD-UV-P10', [1, 0, 1], 2, 'direct', '" + beta->RegisteredPath() +
                  "', 252)");
    EXPECT_EQ(eval(info, "(d['health']['exchanges'], d['health']['timeouts'], "
                         "d['health']['in_step'], d['line']['exchanges'])"),
              "(4, 0, True, 4)");

    ChannelParameterBlock block = beta->Device(kDirectAddress)->Block(1);
    SetScaleName(block, u"Fl\"ow\\");
    block.switchPoints[2].lowValue = NAN;
    beta->Device(kDirectAddress)->SetBlock(1, block);
    const ProgramRun params = RunCli({"--json", "params", "S-A"});
    EXPECT_EQ(eval(params, "[(c['channel'], c['fields']['signature'], c['fields']['scaleName'], "
                           "c['fields']['switchPoints[2].lowValue']) for c in d['channels']]"),
              "[(0, '0x27092004', 'Voltage', 5), (1, '0x27092004', 'Fl\"ow\\\\', None)]");
    EXPECT_EQ(eval(params, "d['channels'][0]['fields']['rangeTo']"), "10");

    const ProgramRun stats = RunCli({"stats", "--count", "2", "--json"});
    EXPECT_EQ(eval(stats, "sorted(x['device'] for x in d)", true), "['S-A', 'S-A', 'S-B', 'S-B']");
    EXPECT_EQ(eval(stats,
                   "all(x['health']['exchanges'] > 20 and x['health']['in_step'] and "
                   "x['health']['latency_ms']['min'] <= x['health']['latency_ms']['max'] "
                   "and len(x['time']) == 24 for x in d)",
                   true),
              "True");

    sim::SimulatedDevice& device = *alpha->Device(kDirectAddress);
    device.SetMeasuredValue(0, 1.5f);
    device.SetMeasuredValue(1, 12.25f);
    const ProgramRun watch = RunCli({"watch", "S-B", "--count", "3", "--json"});
    EXPECT_EQ(eval(watch, "[[c['value'] for c in x['channels']] for x in d]", true),
              "[[1.5, 12.25], [1.5, 12.25], [1.5, 12.25]]");
    EXPECT_EQ(
        eval(watch, "all(c['outputs'] in (0, 1, 2, 3) for x in d for c in x['channels'])", true),
        "True");
    const ProgramRun watchHeader = RunCli({"watch", "S-B", "--count", "2", "--header"});
    ASSERT_EQ(watchHeader.status, 0);
    ASSERT_EQ(Lines(watchHeader.out).size(), 3u);
    EXPECT_EQ(Lines(watchHeader.out)[0], "time\tvalue0\toutputs0\tvalue1\toutputs1");

    for (const std::vector<std::string>& args : {std::vector<std::string>{"store", "S-A", "--json"},
                                                 {"scan", "--header"},
                                                 {"ports", "--json", "--header"}})
        EXPECT_EQ(RunCli(args).status, 2) << args[0];
}

// A run ended by a signal exits with 128 + the signal, also one of --count rounds cut short.
TEST_F(CliTest, WatchAndStatsEndedByASignalExitWith128PlusTheSignal)
{
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"watch", "S-A"}, SIGINT},
        {{"watch", "S-A", "--count", "100000"}, SIGTERM},
        {{"stats", "S-B", "--count", "1000"}, SIGINT},
        {{"stats"}, SIGTERM},
    };
    for (const auto& [args, signal] : cases) {
        SCOPED_TRACE(args[0] + " " + std::to_string(args.size()) + " " + strsignal(signal));
        const ProgramRun run = RunCli(args, RunOptions().SignalAfterFirstLine(signal));
        EXPECT_EQ(run.status, 128 + signal) << run.err;
        EXPECT_FALSE(run.out.empty());
        EXPECT_TRUE(run.err.empty()) << run.err;
    }
}

TEST_F(CliTest, FailuresEndWithStatus1AndOneLineNamingWhatFailed)
{
    Hold(*alpha);
    // The pieces each message must hold (the machine's own ports may add to the first one).
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"info", "NO-SUCH"},
         {"q5vrkd-cli: no such device: NO-SUCH (not opened: ",
          alpha->RegisteredPath() + ": port busy"}},
        {{"info", At252(*alpha)}, {"q5vrkd-cli: " + alpha->RegisteredPath() + ": port busy"}},
        {{"store", beta->RegisteredPath() + ":7"},
         {"q5vrkd-cli: no answer from " + beta->RegisteredPath() + ":7 within 150 ms",
          "a direct line answers at 252 only"}},
        {{"--verbose", "info", beta->RegisteredPath() + ":9"},
         {"q5vrkd-cli: no answer from " + beta->RegisteredPath() + ":9 within 150 ms (E_FAIL)"}},
        {{"info", runtime.Path() + "/nothing:252"},
         {"q5vrkd-cli: " + runtime.Path() + "/nothing: no such port"}},
    };
    for (const auto& [args, pieces] : cases) {
        SCOPED_TRACE(args[1]);
        const ProgramRun run = RunCli(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.empty());
        EXPECT_EQ(Lines(run.err).size(), 1u);
        EXPECT_EQ(run.err.rfind(pieces[0], 0), 0u) << run.err;
        for (const std::string& piece : pieces)
            EXPECT_NE(run.err.find(piece), std::string::npos) << run.err;
        // Words, not result codes, unless --verbose asked for them.
        if (args[0] != "--verbose") {
            EXPECT_EQ(run.err.find("E_"), std::string::npos) << run.err;
        }
    }
}

} // namespace
