// The serial transport of the device manager against simulated devices on pseudo-terminals:
// line-mode detection, single and block exchanges on direct and bus lines, answer faults, the
// port lock between threads, and an unplug in the middle of an exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "device/device_manager.h"
#include "device/worker_thread.h"
#include "platform/port_map.h"
#include "sim/simulator.h"
#include "tests/support/runtime_folder.h"

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kBusAddress = 1;

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

class TransportTest : public ::testing::TestWithParam<sim::LineKind> {
protected:
    void SetUp() override { Connect(GetParam()); }

    void Connect(sim::LineKind kind, bool wireTiming = false)
    {
        sim::LineConfig config;
        config.kind = kind;
        config.wireTiming = wireTiming;
        sim::DeviceConfig device;
        device.address = kind == sim::LineKind::Bus ? kBusAddress : kDirectAddress;
        config.devices.push_back(device);
        config.name = kind == sim::LineKind::Bus ? "test-bus" : "test-direct";
        line = sim::CreateLine(config);
        ASSERT_TRUE(line);
        const std::string path = line->Register(runtime.Path() + "/q5vrkd/ports");
        ASSERT_FALSE(path.empty());
        port = PortNumberForPath(path);
        ASSERT_EQ(manager.InitDeviceManager(&scan, port), S_OK);
        address = static_cast<uint8_t>(device.address);
    }

    Frame Request(RequestCommand command, uint8_t parameter = 0) const
    {
        Frame f;
        BuildRequest(f, address, command, parameter);
        return f;
    }
    Frame BlockRequest(uint8_t channel) const
    {
        Frame f;
        BuildFrame(f, FrameKind::Request, address);
        f[4] = static_cast<uint8_t>(RequestCommand::ReadChannelBlock);
        f[5] = channel;
        SetChecksum(f);
        return f;
    }
    Frame Identify() const
    {
        Frame f;
        BuildFrame(f, FrameKind::Identify, address);
        return f;
    }

    ScopedRuntimeDir runtime;
    WorkerThread scan;
    std::unique_ptr<sim::SimulatedLine> line;
    DeviceManager manager;
    int port = 0;
    uint8_t address = 0;
};

TEST_P(TransportTest, DetectsTheLineModeAndExchangesSingleAndBlockAnswers)
{
    const LineMode expected = GetParam() == sim::LineKind::Bus ? LineMode::Bus : LineMode::Direct;
    EXPECT_EQ(manager.GetLineMode(), expected);

    Frame answer;
    ASSERT_EQ(manager.Transact(Identify(), answer), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answer[4]), 14), "Q5-VRKD-UV-P10");
    EXPECT_EQ(answer[3], address);

    std::array<Frame, 16> pieces{};
    ASSERT_EQ(manager.TransactMulti(BlockRequest(1), pieces), S_OK);
    const ChannelParameterBlock expectedBlock = line->Device(address)->Block(1);
    for (size_t k = 0; k < pieces.size(); ++k)
        EXPECT_EQ(0, memcmp(pieces[k].Payload(), expectedBlock.Bytes() + 16 * k, 16)) << k;
    EXPECT_TRUE(IsValidBlock(expectedBlock));
}

// With every byte taking its time on a 38400-baud wire, the echo and the sixteen block answers
// still arrive within their windows.
TEST_P(TransportTest, ExchangesOnATimedWire)
{
    manager.CloseDeviceManager();
    line.reset();
    DeviceManager timed;
    sim::LineConfig config;
    config.kind = GetParam();
    sim::DeviceConfig device;
    device.address = address;
    config.devices.push_back(device);
    config.wireTiming = true;
    auto timedLine = sim::CreateLine(config);
    ASSERT_TRUE(timedLine);
    ASSERT_EQ(timed.InitDeviceManager(&scan, PortNumberForPath(timedLine->SlavePath())), S_OK);
    EXPECT_EQ(timed.GetLineMode(),
              GetParam() == sim::LineKind::Bus ? LineMode::Bus : LineMode::Direct);
    Frame answer;
    EXPECT_EQ(timed.Transact(Identify(), answer), S_OK);
    std::array<Frame, 16> pieces{};
    EXPECT_EQ(timed.TransactMulti(BlockRequest(0), pieces), S_OK);
}

TEST_P(TransportTest, SendsItsOwnCopyWithTheChecksumSet)
{
    Frame request = Request(RequestCommand::ReadDeviceInfo);
    request[0] ^= 0x5A; // a caller's stale checksum
    const Frame asGiven = request;
    line->ClearReceivedFrames();
    Frame answer;
    ASSERT_EQ(manager.LockPort(), S_OK);
    EXPECT_EQ(manager.SendFrame(request), S_OK); // on a bus: the echo was identical
    EXPECT_EQ(manager.ReceiveFrame(answer, kAnswerTimeoutMs), S_OK);
    manager.UnlockPort();
    EXPECT_EQ(request, asGiven);
    const auto frames = line->ReceivedFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(CheckFrame(frames[0].frame), S_OK);
    EXPECT_EQ(answer[4], 16); // DeviceInfo: family code
}

TEST_P(TransportTest, EachAnswerFaultFailsOnlyItsOwnExchange)
{
    struct Case {
        const char* name;
        sim::Fault fault;
        Result expected;
    };
    // The receive buffer holds the previous (equal) answer when a fault strikes.
    const std::vector<Case> cases = {
        {"wrong checksum", sim::Fault::CorruptChecksum, E_FAIL},
        {"garbage", sim::Fault::Garbage, E_FAIL},
        {"no answer", sim::Fault::DropAnswer, E_ABORT},
        {"short frame", sim::Fault::ShortFrame, E_UNEXPECTED},
    };
    Frame answer;
    ASSERT_EQ(manager.Transact(Identify(), answer), S_OK);
    const Frame good = answer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        line->InjectFault(c.fault);
        Frame out = DefaultFrame();
        EXPECT_EQ(manager.Transact(Identify(), out), c.expected);
        EXPECT_EQ(out, DefaultFrame()); // a failed exchange delivers nothing
        EXPECT_EQ(manager.Transact(Identify(), out), S_OK);
        EXPECT_EQ(out, good);
    }
}

TEST_P(TransportTest, TimeOutBeforeAnyAcceptedFrameReportsFail)
{
    // The receive buffer is still all zero, which fails the frame check.
    line->InjectFault(sim::Fault::DropAnswer);
    Frame answer;
    EXPECT_EQ(manager.Transact(Identify(), answer), E_FAIL);
}

TEST_P(TransportTest, LateAnswerTimesOutAndIsNotTakenForTheNextAnswer)
{
    Frame answer;
    ASSERT_EQ(manager.Transact(Identify(), answer), S_OK);
    line->InjectFault(sim::Fault::LateAnswer);
    EXPECT_EQ(manager.Transact(Request(RequestCommand::ReadDeviceInfo), answer), E_ABORT);
    std::this_thread::sleep_for(sim::kLateAnswerDelay); // the late DeviceInfo is in the queue now

    ASSERT_EQ(manager.Transact(Request(RequestCommand::ReadSerialNumber, 0), answer), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.Payload()), 16), "20150304-000000-");
}

TEST_P(TransportTest, BlockReadMissingOneAnswerFails)
{
    std::array<Frame, 16> pieces{};
    ASSERT_EQ(manager.TransactMulti(BlockRequest(0), pieces), S_OK);
    line->InjectFault(sim::Fault::DropAnswer); // fifteen of the sixteen answers arrive
    EXPECT_TRUE(Failed(manager.TransactMulti(BlockRequest(0), pieces)));
    EXPECT_EQ(manager.TransactMulti(BlockRequest(0), pieces), S_OK);
}

TEST_P(TransportTest, ThreadBlockedOnTheLockTooLongFailsWithoutSending)
{
    std::atomic<bool> held{false};
    std::thread holder([&] {
        ASSERT_EQ(manager.LockPort(), S_OK);
        held = true;
        std::this_thread::sleep_for(400ms);
        manager.UnlockPort();
    });
    while (!held)
        std::this_thread::sleep_for(1ms);
    line->ClearReceivedFrames();
    Frame answer;
    EXPECT_EQ(manager.Transact(Identify(), answer), E_FAIL);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(line->ReceivedFrames().empty());
    holder.join();
    EXPECT_EQ(manager.Transact(Identify(), answer), S_OK);
}

// Answers are taken by order, not by content: only the lock keeps two threads' exchanges apart.
TEST_P(TransportTest, ExchangesOfTwoThreadsNeverInterleave)
{
    std::atomic<int> mismatches{0}, failures{0};
    const auto run = [&](Frame request, uint8_t expectedKindByte4) {
        for (int i = 0; i < 25; ++i) {
            Frame answer;
            const Result r = manager.Transact(request, answer);
            if (Failed(r))
                ++failures;
            else if (answer[4] != expectedKindByte4)
                ++mismatches;
        }
    };
    // Identify answers carry the type name ('Q'), DeviceInfo answers the family code (16).
    std::thread a(run, Identify(), uint8_t{'Q'});
    std::thread b(run, Request(RequestCommand::ReadDeviceInfo), uint8_t{16});
    a.join();
    b.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(failures, 0);
}

// Regression: an unplugged adapter must end the exchange at once and leave nothing that spins.
TEST_P(TransportTest, UnplugDuringAnExchangeFailsAtOnceAndDoesNotSpin)
{
    Frame answer;
    ASSERT_EQ(manager.Transact(Identify(), answer), S_OK);
    line->InjectFault(sim::Fault::HangUp);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.Transact(Identify(), answer), E_HANDLE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(manager.IsLineLost());
    EXPECT_EQ(manager.IsPortOpen(), E_FAIL);

    // A poll thread keeps asking every 40 ms for a second: far below a core.
    const double cpuBefore = ProcessCpuSeconds();
    const auto until = std::chrono::steady_clock::now() + 1s;
    int attempts = 0;
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_EQ(manager.Transact(Identify(), answer), E_HANDLE);
        std::this_thread::sleep_for(40ms);
        ++attempts;
    }
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    EXPECT_LT(cpu, 0.2) << "CPU seconds used in one second after the unplug";
    EXPECT_GT(attempts, 10);
    EXPECT_EQ(manager.ClosePort(), S_FALSE);

    // The port comes back: it opens again and works.
    ASSERT_EQ(line->Reconnect(), S_OK);
    ASSERT_EQ(manager.OpenPort(), S_OK);
    EXPECT_FALSE(manager.IsLineLost());
    ASSERT_EQ(manager.DetectLineMode(), S_OK);
    EXPECT_EQ(manager.Transact(Identify(), answer), S_OK);
}

INSTANTIATE_TEST_SUITE_P(LineKinds, TransportTest,
                         ::testing::Values(sim::LineKind::Direct, sim::LineKind::Bus),
                         [](const auto& info) {
                             return info.param == sim::LineKind::Bus ? "Bus" : "Direct";
                         });

} // namespace
