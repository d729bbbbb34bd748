// The background scan against simulated lines registered as virtual ports: the addresses a pass
// visits, the notification, the device list and its selection, hot-plug of a kept port, ports
// scanned in parallel, ports that cannot be opened, and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "device/device_list.h"
#include "device/device_manager.h"
#include "device/device_transactions.h"
#include "device/worker_thread.h"
#include "platform/port_enumeration.h"
#include "platform/port_filter.h"
#include "platform/port_lock.h"
#include "platform/port_map.h"
#include "platform/text_codec.h"
#include "sim/simulator.h"
#include "tests/platform/other_program.h"
#include "tests/support/pty_pair.h"
#include "tests/support/runtime_folder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the simulated ports: the machine's own serial ports must not take part.
        scan.SetPortSource([this] {
            std::vector<SerialPortInfo> ports;
            std::lock_guard lock(mutex);
            for (SerialPortInfo& info : EnumerateSerialPorts())
                if (registered.count(info.path))
                    ports.push_back(std::move(info));
            return ports;
        });
    }

    sim::SimulatedLine& AddLine(sim::LineKind kind, std::vector<uint8_t> addresses,
                                const std::string& name, const std::string& serialPrefix = "")
    {
        sim::LineConfig config;
        config.kind = kind;
        config.name = name;
        for (const uint8_t address : addresses) {
            sim::DeviceConfig device;
            device.address = address;
            if (!serialPrefix.empty())
                device.serialNumber = serialPrefix + std::to_string(address);
            config.devices.push_back(device);
        }
        lines.push_back(sim::CreateLine(config));
        sim::SimulatedLine& line = *lines.back();
        const std::string path = line.Register(runtime.Path() + "/q5vrkd/ports");
        EXPECT_FALSE(path.empty());
        std::lock_guard lock(mutex);
        registered.insert(path);
        return line;
    }

    Result Create()
    {
        return scan.CreateScan(
            [this](uint32_t param) {
                std::lock_guard lock(mutex);
                notes.push_back(param);
            },
            [this] {
                std::lock_guard lock(mutex);
                ++beeps;
            });
    }
    // A scan from start to end: the first one through CreateScan, later ones through StartScan.
    void Scan()
    {
        const Result started = created ? scan.StartScan() : Create();
        created = true;
        ASSERT_EQ(started, S_OK);
        ASSERT_EQ(scan.WaitScan(), S_OK);
    }
    std::vector<uint32_t> Notes()
    {
        std::lock_guard lock(mutex);
        return notes;
    }
    int Beeps()
    {
        std::lock_guard lock(mutex);
        return beeps;
    }
    DeviceManager* ManagerOf(const sim::SimulatedLine& line) const
    {
        const int port = PortNumberForPath(line.RegisteredPath());
        for (int i = 0; DeviceManager* m = scan.Manager(i); ++i)
            if (m->ComPort() == port)
                return m;
        return nullptr;
    }
    static std::vector<int> IdentifiedAddresses(const sim::SimulatedLine& line)
    {
        std::vector<int> addresses;
        for (const sim::ReceivedFrame& received : line.ReceivedFrames())
            if (received.frame[1] == static_cast<uint8_t>(FrameKind::Identify))
                addresses.push_back(received.frame[3]);
        return addresses;
    }
    static std::u16string Line(const std::string& serial, const sim::SimulatedLine& line)
    {
        return FromUtf8(serial + " (V1.0.1, Q5-VRKD-UV-P10, " + line.RegisteredPath() + ")");
    }

    ScopedRuntimeDir runtime;
    std::mutex mutex;
    std::set<std::string> registered;
    std::vector<uint32_t> notes;
    int beeps = 0;
    std::vector<std::unique_ptr<sim::SimulatedLine>> lines;
    WorkerThread scan; // after the lines: shut down before they go
    bool created = false;
};

TEST_F(ScanTest, BusPassFindsNumberedDevicesAndVisitsTheExtraAddresses)
{
    sim::SimulatedLine& gap = AddLine(sim::LineKind::Bus, {1, 2, 8}, "bus-a");
    AddLine(sim::LineKind::Bus, {1, 2, 3}, "bus-b");
    Scan();

    const std::vector<sim::ReceivedFrame> frames = gap.ReceivedFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().frame[1], static_cast<uint8_t>(FrameKind::Probe));
    // Found devices answer the first Identify; an empty address gets two. Five misses in a row
    // end the first pass, so the device at 8 is never asked for.
    const std::vector<int> expected = {1, 2, 3, 3,   4,   4,   5,   5,   6,
                                       6, 7, 7, 251, 251, 249, 249, 255, 255};
    EXPECT_EQ(IdentifiedAddresses(gap), expected);

    DeviceManager* manager = ManagerOf(gap);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->GetLineMode(), LineMode::Bus);
    EXPECT_EQ(manager->Record(1).Status(), S_OK);
    EXPECT_EQ(manager->Record(2).Status(), S_OK);
    EXPECT_LT(manager->Record(8).Status(), 0);

    EXPECT_EQ(Notes(), (std::vector<uint32_t>{0, 0x00020005}));
    EXPECT_EQ(scan.DeviceTotal(), 5);
    EXPECT_EQ(Beeps(), 0);
}

TEST_F(ScanTest, DirectLineVisitsOnlyAddress252AndIsSelectedAlone)
{
    sim::SimulatedLine& line = AddLine(sim::LineKind::Direct, {kDirectAddress}, "direct");
    Scan();

    EXPECT_EQ(IdentifiedAddresses(line), std::vector<int>{kDirectAddress});
    EXPECT_EQ(Notes(), (std::vector<uint32_t>{0, 0x00010001}));

    MemoryDeviceList list;
    EXPECT_EQ(scan.FillDeviceList(list), S_OK);
    ASSERT_EQ(list.LineCount(), 1);
    EXPECT_EQ(list.Lines()[0].text, Line("20150304-000000-0000", line));
    EXPECT_EQ(list.Selection(), 0);
    DeviceRecord* selected = nullptr;
    ASSERT_EQ(scan.GetSelectedDevice(&list, &selected), S_OK);
    EXPECT_EQ(selected, scan.GetNthDevice(0));
    EXPECT_EQ(selected->Address(), kDirectAddress);
}

TEST_F(ScanTest, StartScanWhileRunningReturns1WithoutNotification)
{
    AddLine(sim::LineKind::Bus, {1}, "bus");
    ASSERT_EQ(Create(), S_OK);
    EXPECT_EQ(scan.StartScan(), S_FALSE);
    EXPECT_EQ(Notes(), std::vector<uint32_t>{0});
    ASSERT_EQ(scan.WaitScan(), S_OK);
    EXPECT_EQ(Notes(), (std::vector<uint32_t>{0, 0x00010001}));
}

// Guards against the selection jumping to another device's line when lines added later are
// sorted in before the remembered one.
TEST_F(ScanTest, SelectionStaysWithItsRecordAcrossARescan)
{
    // Listed in port order (B first) but sorted by text (A first).
    AddLine(sim::LineKind::Direct, {kDirectAddress}, "port-1", "B-");
    AddLine(sim::LineKind::Direct, {kDirectAddress}, "port-2", "A-");
    Scan();

    MemoryDeviceList list;
    EXPECT_EQ(scan.FillDeviceList(list), S_FALSE); // two devices: none selected
    EXPECT_EQ(list.Selection(), -1);
    ASSERT_EQ(list.LineCount(), 2);
    ASSERT_EQ(list.LineRecord(1)->SerialNumber(), u"B-252");
    DeviceRecord* chosen = list.LineRecord(1);
    list.Select(1);

    Scan();
    EXPECT_EQ(scan.FillDeviceList(list), S_OK);
    DeviceRecord* selected = nullptr;
    ASSERT_EQ(scan.GetSelectedDevice(&list, &selected), S_OK);
    EXPECT_EQ(selected, chosen);
}

TEST_F(ScanTest, DeviceAt255IsCountedNeverListedAndAGapBeeps)
{
    AddLine(sim::LineKind::Bus, {1, 255}, "bus");
    Scan();

    EXPECT_EQ(scan.DeviceTotal(), 2);
    EXPECT_EQ(Notes().back(), 0x00010002u);
    ASSERT_NE(scan.GetNthDevice(0), nullptr);
    EXPECT_EQ(scan.GetNthDevice(0)->Address(), 1);
    EXPECT_EQ(scan.GetNthDevice(1), nullptr);
    MemoryDeviceList list;
    scan.FillDeviceList(list);
    EXPECT_EQ(list.LineCount(), 1);
    // Addresses 1.. stop at 2, far below 240.
    EXPECT_EQ(Beeps(), 1);
}

// Guards against a kept port never coming back after its adapter was unplugged and plugged in.
TEST_F(ScanTest, HotPlugBringsTheDevicesBackIntoTheSameRecord)
{
    sim::SimulatedLine& line = AddLine(sim::LineKind::Direct, {kDirectAddress}, "hot");
    Scan();
    DeviceRecord* record = scan.GetNthDevice(0);
    ASSERT_NE(record, nullptr);
    DeviceManager* manager = record->Manager();
    MemoryDeviceList list;

    const auto expectBack = [&] {
        EXPECT_EQ(record->Status(), S_OK);
        EXPECT_EQ(record->Address(), kDirectAddress);
        EXPECT_EQ(record->Manager(), manager);
        EXPECT_EQ(scan.GetNthDevice(0), record);
        EXPECT_EQ(scan.FillDeviceList(list), S_OK);
        EXPECT_EQ(list.LineRecord(0), record);
        EXPECT_EQ(ReadValue(*record, 0), S_OK); // the reopened port carries frames
    };

    // Unplugged and back before the next scan: the lost line is noticed without any exchange.
    line.HangUp();
    ASSERT_EQ(line.Reconnect(), S_OK);
    Scan();
    expectBack();

    // Unplugged at the next scan: not listed, not counted, but the manager stays.
    line.HangUp();
    Scan();
    EXPECT_LT(record->Status(), 0);
    EXPECT_EQ(scan.GetNthDevice(0), nullptr);
    EXPECT_EQ(scan.ManagerCount(), 1);
    EXPECT_EQ(Notes().back(), 0u);
    EXPECT_EQ(scan.FillDeviceList(list), S_FALSE);
    EXPECT_EQ(list.LineCount(), 0);

    ASSERT_EQ(line.Reconnect(), S_OK);
    Scan();
    expectBack();
    EXPECT_EQ(Notes().back(), 0x00010001u);

    // Back on a sound line, but silent during that scan: searched again at the next one.
    line.HangUp();
    ASSERT_EQ(line.Reconnect(), S_OK);
    line.InjectFault(sim::Fault::DropAnswer, 2); // both Identify attempts
    Scan();
    EXPECT_LT(record->Status(), 0);
    EXPECT_EQ(Notes().back(), 0u);
    Scan();
    expectBack();
}

TEST_F(ScanTest, PortsAreScannedInParallel)
{
    AddLine(sim::LineKind::Bus, {1, 2}, "single");
    auto start = Clock::now();
    Scan();
    const auto single = Clock::now() - start;
    ASSERT_EQ(scan.DeviceTotal(), 2);

    for (int i = 0; i < 8; ++i)
        AddLine(sim::LineKind::Bus, {1, 2}, "many-" + std::to_string(i));
    start = Clock::now();
    Scan(); // the kept line is not searched again: eight new bus passes
    const auto eight = Clock::now() - start;

    EXPECT_EQ(scan.DeviceTotal(), 18);
    EXPECT_EQ(scan.PortsWithDevices(), 9);
    EXPECT_LT(eight, 3 * single);
}

TEST_F(ScanTest, PortsThatCannotBeOpenedAreListedWithTheReasonAndTriedAgain)
{
    sim::SimulatedLine& line = AddLine(sim::LineKind::Direct, {kDirectAddress}, "held");
    const std::string path = line.RegisteredPath();
    const int held = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0); // another program of ours uses the port
    Scan();

    EXPECT_EQ(scan.GetNthDevice(0), nullptr);
    std::vector<PortOpenProblem> problems = scan.PortsNotOpened();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].path, path);
    EXPECT_EQ(problems[0].comPort, PortNumberForPath(path));
    EXPECT_EQ(problems[0].failure.reason, SerialOpenError::Busy);

    if (geteuid() != 0) { // root opens any device node whatever its mode
        close(held);
        chmod(line.SlavePath().c_str(), 0);
        Scan();
        problems = scan.PortsNotOpened();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].failure.reason, SerialOpenError::NoPermission);
        chmod(line.SlavePath().c_str(), 0620);
    } else {
        close(held);
    }

    Scan();
    EXPECT_NE(scan.GetNthDevice(0), nullptr);
    EXPECT_TRUE(scan.PortsNotOpened().empty());
}

TEST_F(ScanTest, PortOfAnotherProgramIsReportedWithItsHolderAndNotTouched)
{
    sim::SimulatedLine& line = AddLine(sim::LineKind::Direct, {kDirectAddress}, "foreign");
    const std::string lockFile = LockFilePath("/run/lock", line.SlavePath());
    if (access("/run/lock", W_OK) != 0)
        GTEST_SKIP() << "/run/lock is not writable";
    struct Case {
        const char* what;
        bool holdsPort;
        bool lockFile;
    };
    for (const Case c : {Case{"holds the port at 9600 baud", true, false},
                         Case{"holds the port and a lock file", true, true},
                         Case{"holds only a lock file", false, true}}) {
        SCOPED_TRACE(c.what);
        OtherProgram other("terminal", c.holdsPort ? line.SlavePath() : std::string());
        ASSERT_TRUE(other.Ready());
        if (c.lockFile) {
            char content[16];
            std::snprintf(content, sizeof content, "%10d\n", static_cast<int>(other.Pid()));
            std::ofstream(lockFile) << content;
        }
        termios before{};
        const int own = open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(own, 0);
        ASSERT_EQ(tcgetattr(own, &before), 0);
        Scan();
        EXPECT_EQ(scan.GetNthDevice(0), nullptr);
        const std::vector<PortOpenProblem> problems = scan.PortsNotOpened();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].failure.reason, SerialOpenError::Busy);
        EXPECT_EQ(problems[0].failure.holder.pid, other.Pid());
        EXPECT_EQ(problems[0].failure.holder.name, "terminal");
        EXPECT_TRUE(line.ReceivedFrames().empty()); // not a byte written
        termios after{};
        ASSERT_EQ(tcgetattr(own, &after), 0);
        close(own);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        if (c.holdsPort) {
            EXPECT_EQ(cfgetospeed(&after), B9600);
        }
        unlink(lockFile.c_str());
    }
    // With the other program gone the device is found.
    Scan();
    EXPECT_NE(scan.GetNthDevice(0), nullptr);
}

TEST_F(ScanTest, ExcludedPortsAreNeverOpened)
{
    sim::SimulatedLine& byPath = AddLine(sim::LineKind::Direct, {kDirectAddress}, "printer", "P");
    sim::SimulatedLine& byNode = AddLine(sim::LineKind::Direct, {kDirectAddress}, "gps", "G");
    sim::SimulatedLine& kept = AddLine(sim::LineKind::Direct, {kDirectAddress}, "conv", "C");
    const std::string patterns = runtime.Path() + "/q5vrkd/ports/print* ; " + byNode.SlavePath();
    scan.SetExcludedPorts(ParsePortPatterns(patterns));
    Scan();
    EXPECT_TRUE(byPath.ReceivedFrames().empty());
    EXPECT_TRUE(byNode.ReceivedFrames().empty());
    EXPECT_FALSE(kept.ReceivedFrames().empty());
    EXPECT_TRUE(scan.PortsNotOpened().empty());
    EXPECT_EQ(scan.DeviceTotal(), 1);
    ASSERT_NE(scan.GetNthDevice(0), nullptr);
    EXPECT_EQ(FormatDeviceLine(*scan.GetNthDevice(0)), Line("C252", kept));

    // A port excluded later loses its kept manager's devices at the next scan.
    scan.SetExcludedPorts(ParsePortPatterns(patterns + ";" + kept.RegisteredPath()));
    Scan();
    EXPECT_EQ(scan.GetNthDevice(0), nullptr);
    EXPECT_EQ(scan.DeviceTotal(), 0);
    EXPECT_TRUE(byPath.ReceivedFrames().empty());
    EXPECT_TRUE(byNode.ReceivedFrames().empty());
}

TEST_F(ScanTest, EnumerationKeepsTheFirst60PortsAndNoPortEndsTheScanUnannounced)
{
    std::vector<SerialPortInfo> many;
    for (int i = 0; i < 70; ++i)
        many.push_back({"/nonexistent/q5-scan-port-" + std::to_string(i), "", true});
    ASSERT_EQ(scan.SetPortSource([many] { return many; }), S_OK);
    EXPECT_EQ(scan.EnumerateComPorts(), S_OK);
    const std::vector<int32_t> ports = scan.Ports();
    ASSERT_EQ(ports.size(), 60u);
    EXPECT_EQ(ports.front(), PortNumberForPath(many.front().path));
    EXPECT_EQ(ports.back(), PortNumberForPath(many[59].path));

    ASSERT_EQ(scan.SetPortSource([] { return std::vector<SerialPortInfo>{}; }), S_OK);
    EXPECT_EQ(scan.EnumerateComPorts(), E_FAIL);
    Scan();
    EXPECT_EQ(Notes(), std::vector<uint32_t>{0}); // only the start was announced
}

TEST_F(ScanTest, GetSelectedDeviceRefusesWhatIsNotItsOwn)
{
    DeviceRecord* record = nullptr;
    EXPECT_EQ(scan.GetSelectedDevice(nullptr, &record), E_INVALIDARG);
    MemoryDeviceList list;
    EXPECT_EQ(scan.GetSelectedDevice(&list, &record), E_FAIL);

    DeviceRecord stranger;
    list.AddLine(u"stranger", &stranger);
    list.Select(0);
    EXPECT_EQ(scan.GetSelectedDevice(&list, &record), E_UNEXPECTED);
    EXPECT_EQ(record, nullptr);
    // A list whose selected line is not ours is refilled without taking that line for a record.
    EXPECT_EQ(scan.FillDeviceList(list), S_FALSE);
    EXPECT_EQ(list.LineCount(), 0);
}

// A line where something never stops sending (a device of another kind, a wrong baud rate):
// each identification there fails and then drains the line for up to two seconds, twice.
// Shutting down does not wait for that.
TEST_F(ScanTest, ShutdownEndsTheScanOfAChatteringLineAtOnce)
{
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_EQ(fcntl(pty.Master(), F_SETFL, fcntl(pty.Master(), F_GETFL) | O_NONBLOCK), 0);
    const std::string folder = runtime.Path() + "/q5vrkd/ports";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/chatter";
    ASSERT_EQ(symlink(pty.SlavePath().c_str(), path.c_str()), 0);
    {
        std::lock_guard lock(mutex);
        registered.insert(path);
    }
    std::atomic<bool> quiet{false};
    std::thread chatter([&] {
        const uint8_t noise[7] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
        while (!quiet) {
            [[maybe_unused]] const ssize_t n = write(pty.Master(), noise, sizeof noise);
            std::this_thread::sleep_for(5ms);
        }
    });
    ASSERT_EQ(Create(), S_OK);
    std::this_thread::sleep_for(400ms); // the first identification has failed: a drain runs
    EXPECT_TRUE(scan.IsScanRunning());
    const auto start = Clock::now();
    EXPECT_EQ(scan.ShutdownScan(), S_OK);
    const auto took = Clock::now() - start;
    quiet = true;
    chatter.join();
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(scan.IsScanRunning());
}

// The poll thread's exchanges with a held manager end on its cancel event too: the owner
// cancels the ports before it joins that thread.
TEST_F(ScanTest, CancelPortsReachesTheHeldManagersAndEndsTheirExchanges)
{
    sim::SimulatedLine& line = AddLine(sim::LineKind::Direct, {kDirectAddress}, "held");
    Scan();
    DeviceManager* m = ManagerOf(line);
    ASSERT_NE(m, nullptr);
    DeviceRecord& record = m->Record(kDirectAddress);
    ASSERT_EQ(ReadValue(record, 0), S_OK);
    line.InjectFault(sim::Fault::DropAnswer, 100);
    scan.CancelPorts();
    EXPECT_TRUE(m->CancelEvent().IsSet());
    const auto start = Clock::now();
    EXPECT_LT(ReadValue(record, 0), 0);
    EXPECT_LT(Clock::now() - start, 100ms); // no 150 ms answer time-out, no drain
    EXPECT_EQ(scan.StartScan(), E_ABORT);
}

TEST_F(ScanTest, ShutdownDuringAScanStopsItAndRefusesNewScans)
{
    AddLine(sim::LineKind::Bus, {1}, "bus");
    ASSERT_EQ(Create(), S_OK);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(scan.ShutdownScan(), S_OK);
    EXPECT_FALSE(scan.IsScanRunning());
    EXPECT_EQ(scan.IsScanAllowed(), E_ABORT);
    EXPECT_EQ(scan.StartScan(), E_ABORT);
    EXPECT_EQ(scan.GetNthDevice(0), nullptr);
    EXPECT_EQ(scan.ManagerCount(), 0);
    EXPECT_EQ(scan.ShutdownScan(), S_OK);
}

} // namespace
