// Remote ports against the real server: ser2net on 127.0.0.1 in front of simulated lines on
// pseudo-terminals, raw and with RFC 2217. The scan finds the same devices through it as on the
// pseudo-terminals, a bus stays a bus, the poll keeps its rate, a killed server is a lost line
// whose devices come back with the server, and edits written while polling on a faulty line all
// reach the device. Skipped, with a message, where ser2net is not installed.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "app/poll_thread.h"
#include "device/device_manager.h"
#include "device/device_transactions.h"
#include "device/worker_thread.h"
#include "platform/port_map.h"
#include "platform/tcp_serial_line.h"
#include "sim/simulator.h"
#include "tests/platform/tcp_peer.h"
#include "tests/remote/ser2net_server.h"
#include "tests/support/program_run.h"
#include "tests/support/runtime_folder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using q5remote::Mode;
using q5remote::Ser2netServer;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The serial numbers of the scan's lines that name the port ("... , PORT)").
std::set<std::string> SerialsOn(const std::string& scanOutput, const std::string& port)
{
    std::set<std::string> serials;
    const std::string tail = ", " + port + ")";
    for (const std::string& line : Lines(scanOutput))
        if (line.size() > tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            serials.insert(line.substr(0, line.find(' ')));
    return serials;
}

// Seconds since the epoch of a watch line's "2026-12-19T00:03:49.513Z"; negative when unreadable.
double StampSeconds(const std::string& line)
{
    std::tm t{};
    int ms = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<double>(timegm(&t)) + ms / 1000.0;
}

std::string ScaleNameOf(const ChannelParameterBlock& block)
{
    const char* name = reinterpret_cast<const char*>(block.scaleName);
    return std::string(name, strnlen(name, kScaleNameSize));
}

class Ser2netTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        if (q5remote::Ser2netProgram().empty())
            GTEST_SKIP() << q5remote::kSer2netMissing;
        server = std::make_unique<Ser2netServer>(runtime.Path());
    }

    sim::SimulatedLine& AddLine(sim::LineKind kind, std::vector<uint8_t> addresses,
                                const std::string& name)
    {
        sim::LineConfig config;
        config.kind = kind;
        config.name = name;
        config.seed = lines.size() + 1;
        for (const uint8_t address : addresses) {
            sim::DeviceConfig device;
            device.address = address;
            device.serialNumber = name + "-" + std::to_string(address);
            config.devices.push_back(device);
        }
        lines.push_back(sim::CreateLine(config));
        EXPECT_TRUE(lines.back());
        return *lines.back();
    }

    // The scan object sees only these ports.
    void ScanOnly(std::vector<std::string> ports)
    {
        scan.SetPortSource([ports] {
            PortEnumerationOptions options;
            options.sysfsRoot = "/nonexistent";
            options.devRoot = "/nonexistent";
            options.useUdev = false;
            options.remotePorts = ports;
            return EnumerateSerialPorts(options);
        });
    }
    void Scan()
    {
        const Result started = created_ ? scan.StartScan() : scan.CreateScan({});
        created_ = true;
        ASSERT_EQ(started, S_OK);
        ASSERT_EQ(scan.WaitScan(), S_OK);
    }
    DeviceManager* ManagerOf(const std::string& port) const
    {
        const int number = PortNumberForPath(port);
        for (int i = 0; DeviceManager* m = scan.Manager(i); ++i)
            if (m->ComPort() == number)
                return m;
        return nullptr;
    }

    ScopedRuntimeDir runtime;
    std::vector<std::unique_ptr<sim::SimulatedLine>> lines;
    std::unique_ptr<Ser2netServer> server; // after the lines: ends before they go
    WorkerThread scan;                     // after the server: shut down first

private:
    bool created_ = false;
};

TEST_P(Ser2netTest, ScanFindsTheSameDevicesAsOnThePseudoTerminalsAndABusStaysABus)
{
    sim::SimulatedLine& bus = AddLine(sim::LineKind::Bus, {1, 2, 3}, "remote-bus");
    sim::SimulatedLine& direct = AddLine(sim::LineKind::Direct, {kDirectAddress}, "remote-direct");
    const std::string folder = runtime.Path() + "/q5vrkd/ports";
    ASSERT_FALSE(bus.Register(folder).empty());
    ASSERT_FALSE(direct.Register(folder).empty());
    const ProgramRun local = RunCli({"scan"});
    ASSERT_EQ(local.status, 0) << local.err;
    const std::set<std::string> onPty = SerialsOn(local.out, bus.RegisteredPath());
    const std::set<std::string> onPtyDirect = SerialsOn(local.out, direct.RegisteredPath());
    EXPECT_EQ(onPty, (std::set<std::string>{"remote-bus-1", "remote-bus-2", "remote-bus-3"}));
    EXPECT_EQ(onPtyDirect, (std::set<std::string>{"remote-direct-252"}));
    // Unregistered, so that only ser2net opens the pseudo-terminals now.
    bus.Unregister();
    direct.Unregister();

    const std::string busUrl = server->Add(GetParam(), bus.SlavePath());
    const std::string directUrl = server->Add(GetParam(), direct.SlavePath());
    ASSERT_TRUE(server->Start()) << server->Log();
    const ProgramRun remote = RunCli({"--remote", busUrl, "--remote", directUrl, "scan"});
    ASSERT_EQ(remote.status, 0) << remote.err;
    EXPECT_EQ(SerialsOn(remote.out, busUrl), onPty) << remote.out;
    EXPECT_EQ(SerialsOn(remote.out, directUrl), onPtyDirect) << remote.out;

    const ProgramRun ports = RunCli({"--remote", busUrl, "ports"});
    EXPECT_NE(ports.out.find(busUrl + "\tok\tnetwork port"), std::string::npos) << ports.out;

    const ProgramRun busInfo = RunCli({"info", busUrl + ":2"});
    ASSERT_EQ(busInfo.status, 0) << busInfo.err;
    EXPECT_NE(busInfo.out.find("serial number: remote-bus-2\n"), std::string::npos);
    EXPECT_NE(busInfo.out.find("line mode: bus\n"), std::string::npos) << busInfo.out;
    EXPECT_NE(busInfo.out.find("port: " + busUrl + "\n"), std::string::npos);
    const ProgramRun directInfo = RunCli({"info", directUrl + ":252"});
    ASSERT_EQ(directInfo.status, 0) << directInfo.err;
    EXPECT_NE(directInfo.out.find("line mode: direct\n"), std::string::npos) << directInfo.out;
}

TEST_P(Ser2netTest, WatchKeepsThePollRateOnABus)
{
    sim::SimulatedLine& bus = AddLine(sim::LineKind::Bus, {1}, "rate-bus");
    const std::string url = server->Add(GetParam(), bus.SlavePath());
    ASSERT_TRUE(server->Start()) << server->Log();
    const ProgramRun run = RunCli({"watch", url + ":1", "--count", "250"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 250u);
    const double first = StampSeconds(lines.front());
    const double last = StampSeconds(lines.back());
    ASSERT_GT(first, 0);
    const double rate = 249.0 / (last - first);
    std::printf("watch through ser2net (%s): %.2f polls/s\n", q5remote::ModeName(GetParam()), rate);
    EXPECT_GE(rate, 24.0);
}

TEST_P(Ser2netTest, AKilledServerIsALostLineWithinASecondAndItsDevicesComeBack)
{
    sim::SimulatedLine& bus = AddLine(sim::LineKind::Bus, {1, 2}, "kill-bus");
    const std::string url = server->Add(GetParam(), bus.SlavePath());
    ASSERT_TRUE(server->Start()) << server->Log();
    ScanOnly({url});
    ASSERT_NO_FATAL_FAILURE(Scan());
    ASSERT_EQ(scan.DeviceTotal(), 2);
    DeviceManager* manager = ManagerOf(url);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->GetLineMode(), LineMode::Bus);
    EXPECT_EQ(manager->PortName(), url);
    DeviceRecord& record = manager->Record(1);
    ASSERT_EQ(record.Status(), S_OK);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Event stop;
        PollThread poll;
        ASSERT_TRUE(poll.Start(stop, [&record] { PollDevice(record); }));
        std::this_thread::sleep_for(300ms);
        ASSERT_FALSE(manager->IsLineLost());
        const auto killed = Clock::now();
        server->Kill(SIGKILL);
        while (!manager->IsLineLost() && Clock::now() - killed < 3s)
            std::this_thread::sleep_for(1ms);
        const auto noticed = Clock::now() - killed;
        std::printf("ser2net (%s) killed: line lost after %.1f ms\n",
                    q5remote::ModeName(GetParam()),
                    std::chrono::duration<double, std::milli>(noticed).count());
        EXPECT_TRUE(manager->IsLineLost());
        EXPECT_LE(noticed, 1s) << std::chrono::duration<double, std::milli>(noticed).count()
                               << " ms";
        EXPECT_LT(record.Status(), 0);
        stop.Set();
        poll.Join();

        // Away: the scan cannot reach it and lists nothing there.
        ASSERT_NO_FATAL_FAILURE(Scan());
        EXPECT_EQ(scan.DeviceTotal(), 0);
        // Back on the same port: the next scan finds the same devices in the same records.
        ASSERT_TRUE(server->Start()) << server->Log();
        ASSERT_NO_FATAL_FAILURE(Scan());
        EXPECT_EQ(scan.DeviceTotal(), 2);
        EXPECT_EQ(ManagerOf(url), manager);
        EXPECT_FALSE(manager->IsLineLost());
        EXPECT_EQ(record.Status(), S_OK);
        EXPECT_EQ(PollDevice(record), S_OK);
    }
}

// The soak's edit loop through ser2net: ten edits a second beside the 25 Hz poll while the
// simulator spoils answers; an edit the device accepted must be on the device.
TEST_P(Ser2netTest, EditsWrittenBesideThePollOnAFaultyLineAllReachTheDevice)
{
    sim::SimulatedLine& bus = AddLine(sim::LineKind::Bus, {1}, "edit-bus");
    const std::string url = server->Add(GetParam(), bus.SlavePath());
    ASSERT_TRUE(server->Start()) << server->Log();
    ScanOnly({url});
    ASSERT_NO_FATAL_FAILURE(Scan());
    DeviceManager* manager = ManagerOf(url);
    ASSERT_NE(manager, nullptr);
    DeviceRecord& record = manager->Record(1);
    ASSERT_EQ(RefreshDevice(record), S_OK);
    bus.SetFaultRates(sim::FaultRates{0.01, 0.005, 0.005});

    Event stop;
    PollThread poll;
    ASSERT_TRUE(poll.Start(stop, [&record] { PollDevice(record); }));
    int accepted = 0, failed = 0, superseded = 0, lost = 0;
    std::string lostExample;
    for (int n = 0; n < 80; ++n) {
        std::this_thread::sleep_for(100ms);
        const int channel = n % 2;
        char name[kScaleNameSize] = {};
        std::snprintf(name, sizeof name, "remote edit %d", n);
        record.Update([&](DeviceRecordData& d) {
            std::memcpy(d.workingBlocks[static_cast<size_t>(channel)].scaleName, name,
                        kScaleNameSize);
            return 0;
        });
        if (Failed(WriteBlock(record, channel))) {
            ++failed;
            continue;
        }
        if (ScaleNameOf(record.Snapshot().workingBlocks[static_cast<size_t>(channel)]) != name) {
            ++superseded;
            continue;
        }
        ++accepted;
        const std::string onDevice = ScaleNameOf(bus.Device(1)->Block(channel));
        if (onDevice != name) {
            ++lost;
            lostExample = std::string(name) + " -> " + onDevice;
        }
    }
    stop.Set();
    poll.Join();
    std::printf("edits through ser2net (%s): %d accepted, %d failed, %d superseded, %d lost\n",
                q5remote::ModeName(GetParam()), accepted, failed, superseded, lost);
    EXPECT_EQ(lost, 0) << lostExample;
    EXPECT_GE(accepted, 60); // most edits get through despite the faults
}

INSTANTIATE_TEST_SUITE_P(BothModes, Ser2netTest, ::testing::Values(Mode::Raw, Mode::Rfc2217),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(q5remote::ModeName(info.param));
                         });

// Without any server program: the manager's line mode over a network line comes from the far
// end, as on a local port: a peer that echoes every byte is a bus, a silent one a direct line.
TEST(RemoteManager, DetectsTheLineModeOfTheFarEnd)
{
    for (const bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echoing peer" : "silent peer");
        TcpPeer peer;
        std::atomic<bool> done{false};
        std::thread far([&] {
            if (!peer.Accept())
                return;
            while (!done) {
                const std::vector<uint8_t> bytes = peer.ReceiveSome(20);
                if (echo && !bytes.empty())
                    peer.Send(bytes);
            }
        });
        WorkerThread scan;
        DeviceManager manager;
        const std::string url = peer.Url("tcp");
        EXPECT_EQ(manager.InitDeviceManager(&scan, PortNumberForPath(url)), S_OK);
        EXPECT_EQ(manager.GetLineMode(), echo ? LineMode::Bus : LineMode::Direct);
        EXPECT_EQ(manager.PortName(), url);
        manager.CloseDeviceManager();
        done = true;
        far.join();
    }
}

// Without any server: a malformed URL is a usage error, and a port nobody serves is listed with
// the reason, also by the scan, since the user named it.
TEST(RemoteCli, SaysWhatIsWrongWithARemotePort)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--remote"},
                                                 {"--remote", "ports"},
                                                 {"--remote", "tcp://host", "ports"},
                                                 {"--remote", "/dev/ttyS0", "scan"}}) {
        SCOPED_TRACE(args.back());
        const ProgramRun run = RunCli(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    }
    ScopedRuntimeDir runtime;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(q5remote::FreeLocalPort());
    const ProgramRun ports = RunCli({"--remote", url, "ports"});
    EXPECT_EQ(ports.status, 0);
    EXPECT_NE(ports.out.find(url + "\tcannot connect (Connection refused)\tnetwork port (raw TCP)"),
              std::string::npos)
        << ports.out;
    // No device found, and a port that could not be opened: the scan fails and says why.
    const ProgramRun scan = RunCli({"--remote", url, "scan"});
    EXPECT_EQ(scan.status, 1);
    EXPECT_NE(scan.err.find("q5vrkd-cli: " + url + ": cannot connect"), std::string::npos)
        << scan.err;
    const ProgramRun info = RunCli({"info", url + ":252"});
    EXPECT_EQ(info.status, 1);
    EXPECT_NE(info.err.find(url + ": cannot connect"), std::string::npos) << info.err;
    // The port of the URL forgotten: what is left is no remote port.
    const ProgramRun noPort = RunCli({"info", "tcp://127.0.0.1:252"});
    EXPECT_EQ(noPort.status, 1);
    EXPECT_NE(noPort.err.find("tcp://127.0.0.1: not a remote port"), std::string::npos)
        << noPort.err;
}

} // namespace
