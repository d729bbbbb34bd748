// The port half of the device manager over bare pseudo-terminals: opening and closing, the port
// lock, and line behaviour a simulated device does not show (a differing echo, a block read cut
// short), played by a scripted far end.
#include "device/device_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "device/device_transactions.h"
#include "device/worker_thread.h"
#include "platform/byte_order.h"
#include "platform/port_map.h"
#include "tests/support/pty_pair.h"
#include "tests/support/runtime_folder.h"

namespace {

using namespace std::chrono_literals;

Frame FrameOf(const std::vector<uint8_t>& bytes)
{
    Frame f;
    std::copy_n(bytes.begin(), kFrameSize, f.bytes.begin());
    return f;
}

std::vector<uint8_t> BytesOf(const Frame& f)
{
    return {f.bytes.begin(), f.bytes.end()};
}

// The far end of a pseudo-terminal: for every 20-byte frame the program sends, writes what the
// script returns for it (an echo, answers, or nothing).
class ScriptedPeer {
public:
    using Script = std::function<std::vector<uint8_t>(const Frame& request)>;

    explicit ScriptedPeer(Script script) : script_(std::move(script))
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedPeer()
    {
        stop_ = true;
        thread_.join();
    }
    const std::string& SlavePath() const { return pty_.SlavePath(); }
    int Requests() const { return requests_; }

private:
    void Run()
    {
        while (!stop_) {
            const auto bytes = pty_.Read(kFrameSize, 20);
            if (bytes.size() != kFrameSize)
                continue; // a partial frame is dropped, as a device does after a gap
            ++requests_;
            const auto reply = script_(FrameOf(bytes));
            if (!reply.empty())
                pty_.Write(reply);
        }
    }

    PtyPair pty_;
    Script script_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

Frame AnswerWithPayloadByte(uint8_t value)
{
    Frame f;
    BuildFrame(f, FrameKind::Request, 1);
    std::fill(f.Payload(), f.Payload() + kPayloadSize, value);
    SetChecksum(f);
    return f;
}

class DeviceManagerPortTest : public ::testing::Test {
protected:
    ScopedRuntimeDir runtime;
    WorkerThread scan;
};

TEST_F(DeviceManagerPortTest, InitRefusesAScanObjectThatIsGoneOrStopping)
{
    DeviceManager manager;
    EXPECT_EQ(manager.InitDeviceManager(nullptr, 1), E_INVALIDARG);
    scan.abortEvent.Set();
    EXPECT_EQ(manager.InitDeviceManager(&scan, 1), E_INVALIDARG);
    EXPECT_EQ(manager.ScanObject(), nullptr);
}

TEST_F(DeviceManagerPortTest, InitFailsAndKeepsTheReasonWhenThePortCannotBeOpened)
{
    struct Case {
        const char* name;
        int comPort;
        SerialOpenError reason;
    };
    const int missing = PortNumberForPath(runtime.Path() + "/gone");
    const std::vector<Case> cases = {
        {"number without a path", 100000, SerialOpenError::Missing},
        {"path that does not exist", missing, SerialOpenError::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceManager manager;
        EXPECT_EQ(manager.InitDeviceManager(&scan, c.comPort), E_FAIL);
        EXPECT_EQ(manager.IsPortOpen(), E_FAIL);
        EXPECT_EQ(manager.OpenFailure().reason, c.reason);
        EXPECT_EQ(manager.ComPort(), c.comPort);
    }

    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const int port = PortNumberForPath(pty.SlavePath());
    DeviceManager first, second;
    EXPECT_EQ(first.InitDeviceManager(&scan, port), S_OK);
    EXPECT_EQ(second.InitDeviceManager(&scan, port), E_FAIL);
    EXPECT_EQ(second.OpenFailure().reason, SerialOpenError::Busy);
    EXPECT_EQ(first.OpenFailure().reason, SerialOpenError::None);
}

TEST_F(DeviceManagerPortTest, OpenAndCloseTwiceAnswerNothingToDo)
{
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    DeviceManager manager;
    ASSERT_EQ(manager.InitDeviceManager(&scan, PortNumberForPath(pty.SlavePath())), S_OK);
    EXPECT_EQ(manager.GetLineMode(), LineMode::Direct); // nothing echoed the probe
    EXPECT_EQ(manager.PortName(), pty.SlavePath());
    EXPECT_EQ(manager.IsPortOpen(), S_OK);
    EXPECT_EQ(manager.OpenPort(), S_FALSE);
    EXPECT_EQ(manager.IsPortOpen(), S_OK);
    EXPECT_EQ(manager.ClosePort(), S_OK);
    EXPECT_EQ(manager.ClosePort(), S_FALSE);
    EXPECT_EQ(manager.IsPortOpen(), E_FAIL);

    Frame answer;
    EXPECT_EQ(manager.Transact(DefaultFrame(), answer), E_HANDLE);
    EXPECT_EQ(manager.DetectLineMode(), E_FAIL);
    EXPECT_EQ(manager.OpenPort(), S_OK); // a closed port opens again
    EXPECT_EQ(manager.CloseDeviceManager(), S_OK);
    EXPECT_EQ(manager.IsPortOpen(), E_FAIL);
}

TEST_F(DeviceManagerPortTest, PortLockBelongsToOneThread)
{
    DeviceManager manager;
    Frame frame;
    EXPECT_EQ(manager.UnlockPort(), E_ACCESSDENIED);
    EXPECT_EQ(manager.SendFrame(DefaultFrame()), E_ACCESSDENIED);
    EXPECT_EQ(manager.ReceiveFrame(frame, 10), E_ACCESSDENIED);
    ASSERT_EQ(manager.LockPort(), S_OK);
    EXPECT_EQ(manager.LockPort(), E_FAIL); // never taken twice by one thread
    std::thread other([&] {
        EXPECT_EQ(manager.LockPort(), E_FAIL);
        EXPECT_EQ(manager.UnlockPort(), E_ACCESSDENIED); // not the owner
    });
    other.join();
    EXPECT_EQ(manager.SendFrame(DefaultFrame()), E_HANDLE); // locked, but the port is closed
    EXPECT_EQ(manager.UnlockPort(), S_OK);
    EXPECT_EQ(manager.LockPort(), S_OK);
    EXPECT_EQ(manager.UnlockPort(), S_OK);
}

TEST_F(DeviceManagerPortTest, CancelEventEndsTheWaitForTheLockButNotAFreeLock)
{
    DeviceManager manager;
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        ASSERT_EQ(manager.LockPort(), S_OK);
        held = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
        manager.UnlockPort();
    });
    while (!held)
        std::this_thread::sleep_for(1ms);
    manager.CancelEvent().Set();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.LockPort(), E_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120ms); // not the 150 ms time-out
    release = true;
    holder.join();
    EXPECT_EQ(manager.LockPort(), S_OK); // a free lock is taken despite the cancel event
    EXPECT_EQ(manager.UnlockPort(), S_OK);
}

// The answer is read, but what the device heard is not known: the exchange fails and the line
// is brought back in step.
TEST_F(DeviceManagerPortTest, DifferingEchoOnABusStillReadsTheAnswerButFailsTheExchange)
{
    const Frame answer = AnswerWithPayloadByte(0x5A);
    ScriptedPeer peer([&](const Frame& request) {
        std::vector<uint8_t> reply = BytesOf(request); // the echo
        if (request[1] == static_cast<uint8_t>(FrameKind::Probe))
            return reply;
        reply[7] ^= 0xFF; // the echo comes back damaged
        const auto a = BytesOf(answer);
        reply.insert(reply.end(), a.begin(), a.end());
        return reply;
    });
    DeviceManager manager;
    ASSERT_EQ(manager.InitDeviceManager(&scan, PortNumberForPath(peer.SlavePath())), S_OK);
    ASSERT_EQ(manager.GetLineMode(), LineMode::Bus);

    Frame request;
    BuildRequest(request, 1, RequestCommand::ReadDeviceInfo, 0);
    ASSERT_EQ(manager.LockPort(), S_OK);
    EXPECT_EQ(manager.SendFrame(request), S_FALSE); // the echo differs: still a success
    Frame got;
    EXPECT_EQ(manager.ReceiveFrame(got, kAnswerTimeoutMs), S_OK);
    EXPECT_EQ(got, answer);
    manager.UnlockPort();

    got = Frame{};
    LinkEvent failure = LinkEvent::Exchange;
    EXPECT_EQ(manager.Transact(request, got, AnswerCheck::None, &failure), E_FAIL);
    EXPECT_EQ(failure, LinkEvent::EchoMismatch);
    EXPECT_TRUE(manager.IsOutOfStep());
    const LinkHealth health = manager.RecordHealth(1);
    EXPECT_EQ(health.counts.exchanges, 1u);
    EXPECT_EQ(health.counts.echoMismatches, 1u);
    EXPECT_EQ(health.counts.resyncs, 1u);
}

TEST_F(DeviceManagerPortTest, BlockReadWithFifteenAnswersFails)
{
    std::vector<Frame> pieces;
    for (uint8_t k = 0; k < kBlockAnswerCount; ++k)
        pieces.push_back(AnswerWithPayloadByte(static_cast<uint8_t>(0x10 + k)));
    std::atomic<int> sent{16};
    ScriptedPeer peer([&](const Frame& request) {
        std::vector<uint8_t> reply;
        if (request[1] != static_cast<uint8_t>(FrameKind::Request))
            return reply; // a direct line: no echo, the probe is not answered
        for (int k = 0; k < sent; ++k) {
            const auto b = BytesOf(pieces[static_cast<size_t>(k)]);
            reply.insert(reply.end(), b.begin(), b.end());
        }
        return reply;
    });
    DeviceManager manager;
    ASSERT_EQ(manager.InitDeviceManager(&scan, PortNumberForPath(peer.SlavePath())), S_OK);
    ASSERT_EQ(manager.GetLineMode(), LineMode::Direct);

    Frame request;
    BuildFrame(request, FrameKind::Request, 1);
    request[4] = static_cast<uint8_t>(RequestCommand::ReadChannelBlock);
    SetChecksum(request);
    std::array<Frame, 16> answers{};
    EXPECT_EQ(manager.TransactMulti(request, answers), S_OK);
    for (size_t k = 0; k < answers.size(); ++k)
        EXPECT_EQ(answers[k], pieces[k]) << k;

    sent = 15;
    const Frame untouched = AnswerWithPayloadByte(0xEE);
    answers.fill(untouched);
    // The receive buffer still holds the fifteenth frame: the sixteenth read times out.
    EXPECT_EQ(manager.TransactMulti(request, answers), E_ABORT);
    EXPECT_EQ(answers[14], pieces[14]);
    EXPECT_EQ(answers[15], untouched);
}

TEST_F(DeviceManagerPortTest, BlockReadRefusesABadRequestOrTooSmallAnOutput)
{
    ScriptedPeer peer([](const Frame&) { return std::vector<uint8_t>{}; });
    DeviceManager manager;
    ASSERT_EQ(manager.InitDeviceManager(&scan, PortNumberForPath(peer.SlavePath())), S_OK);
    const int before = peer.Requests();
    Frame request;
    BuildFrame(request, FrameKind::Request, 1);
    request[4] = static_cast<uint8_t>(RequestCommand::ReadChannelBlock); // checksum not updated
    std::array<Frame, 16> answers{};
    EXPECT_EQ(manager.TransactMulti(request, answers), E_UNEXPECTED);
    SetChecksum(request);
    std::array<Frame, 15> fewer{};
    EXPECT_EQ(manager.TransactMulti(request, fewer), E_OUTOFMEMORY);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.Requests(), before); // nothing was sent
}

// Regression: an answer that came too late for an earlier request, ahead of the block's sixteen
// answers, became block frame 0 and the block was stored shifted by 16 bytes. Frame 0 must carry
// the block signature: the read fails, the line is drained (the block's last answer with it) and
// the read is made again.
TEST_F(DeviceManagerPortTest, StaleFrameAheadOfABlockFailsTheReadWhichIsRepeated)
{
    ChannelParameterBlock block = ZeroBlock();
    block.signature = kBlockSignature;
    for (size_t i = 4; i < kBlockSize; ++i)
        block.Bytes()[i] = static_cast<uint8_t>(i);
    std::atomic<int> blockReads{0};
    ScriptedPeer peer([&](const Frame& request) {
        std::vector<uint8_t> reply;
        if (request[1] != static_cast<uint8_t>(FrameKind::Request))
            return reply; // a direct line: no echo, the probe is not answered
        if (blockReads++ == 0) {
            const auto stale = BytesOf(AnswerWithPayloadByte(0x03));
            reply.insert(reply.end(), stale.begin(), stale.end());
        }
        for (size_t k = 0; k < kBlockAnswerCount; ++k) {
            Frame piece;
            BuildFrame(piece, FrameKind::Request, 252);
            std::copy_n(block.Bytes() + k * kPayloadSize, kPayloadSize, piece.Payload());
            SetChecksum(piece);
            const auto b = BytesOf(piece);
            reply.insert(reply.end(), b.begin(), b.end());
        }
        return reply;
    });
    DeviceManager manager;
    ASSERT_EQ(manager.InitDeviceManager(&scan, PortNumberForPath(peer.SlavePath())), S_OK);
    ASSERT_EQ(manager.GetLineMode(), LineMode::Direct);

    ChannelParameterBlock got = ZeroBlock();
    EXPECT_EQ(ReadBlock(manager.Record(kDirectAddress), 0, &got), S_OK);
    EXPECT_EQ(blockReads.load(), 2);
    EXPECT_EQ(LoadU32(got.Bytes()), kBlockSignature);
    EXPECT_EQ(0, std::memcmp(got.Bytes(), block.Bytes(), kBlockSize));
    const LinkHealth health = manager.RecordHealth(kDirectAddress);
    EXPECT_EQ(health.counts.staleAnswers, 1u);
    EXPECT_EQ(health.counts.resyncs, 1u);
    EXPECT_EQ(health.counts.exchanges, 2u);
}

} // namespace
