// The network serial line against a TCP peer on 127.0.0.1: raw transfers, the telnet set-up of
// an RFC 2217 server as the peer sees it, escaping both ways, the ways a connection is lost, the
// reasons an open fails, and system-call faults injected through the line's seam.
#include "platform/tcp_serial_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>

#include "platform/telnet_codec.h"
#include "tests/platform/tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kIac = telnet::kIac;
constexpr uint8_t kSb = telnet::kSb;
constexpr uint8_t kSe = telnet::kSe;
constexpr uint8_t kCom = telnet::kComPort;

Bytes Sequence(size_t n)
{
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

// IAC SB COM-PORT-OPTION code value IAC SE (the values used here hold no 255).
Bytes Sub(uint8_t code, const Bytes& value)
{
    Bytes out;
    out.reserve(value.size() + 6);
    for (const uint8_t b : {kIac, kSb, kCom, code})
        out.push_back(b);
    for (const uint8_t b : value)
        out.push_back(b);
    out.push_back(kIac);
    out.push_back(kSe);
    return out;
}

// What the RFC 2217 server of a test does.
struct ServerScript {
    bool acceptComPort = true;
    bool answerSettings = true;
    uint32_t baudAnswer = 38400;
    bool answerModemLines = false;
    bool closeAtOnce = false; // closes after its opening, as a busy ser2net port does
};

// Accepts one connection and plays the server: its own opening (as ser2net's: SGA, ECHO,
// BINARY, DO COM-PORT-OPTION only once asked), then the answers to the line settings in another
// order than asked, as a server completing them one by one. Returns everything received up to
// the purge request.
Bytes ServeRfc2217(TcpPeer& peer, const ServerScript& script)
{
    if (!peer.Accept())
        return {};
    peer.Send({kIac, telnet::kWill, telnet::kSuppressGoAhead, kIac, telnet::kDo,
               telnet::kSuppressGoAhead, kIac, telnet::kWill, telnet::kEcho, kIac, telnet::kDo,
               telnet::kBinary, kIac, telnet::kWill, telnet::kBinary});
    if (script.closeAtOnce) {
        peer.Send({'P', 'o', 'r', 't', ' ', 'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'});
        peer.CloseConnection();
        return {};
    }
    Bytes received = peer.ReceiveThrough({kIac, telnet::kWill, kCom});
    peer.Send({kIac, script.acceptComPort ? telnet::kDo : telnet::kDont, kCom});
    if (!script.acceptComPort)
        return received;
    const Bytes rest = peer.ReceiveThrough(Sub(12, {3}));
    received.insert(received.end(), rest.begin(), rest.end());
    if (!script.answerSettings)
        return received;
    Bytes answers = Sub(112, {3});
    const uint32_t b = script.baudAnswer;
    for (const Bytes& a :
         {Sub(105, {1}),
          Sub(101, {uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)}),
          Sub(107, {0x30}), Sub(102, {8}), Sub(104, {1}), Sub(103, {1})})
        answers.insert(answers.end(), a.begin(), a.end());
    if (script.answerModemLines)
        for (const Bytes& a : {Sub(105, {9}), Sub(105, {12})})
            answers.insert(answers.end(), a.begin(), a.end());
    // One byte at a time: the line must put the answers together across reads.
    for (const uint8_t byte : answers)
        if (!peer.Send({byte}))
            break; // the client gave up (a setting it refuses) and closed
    return received;
}

struct Rfc2217Open {
    std::unique_ptr<TcpSerialLine> line;
    SerialOpenFailure failure;
    Bytes received; // by the server
    Clock::duration took{};
};

Rfc2217Open OpenAgainst(TcpPeer& peer, const ServerScript& script, const Event* cancel = nullptr)
{
    Rfc2217Open result;
    std::thread server([&] { result.received = ServeRfc2217(peer, script); });
    const auto start = Clock::now();
    result.line = OpenTcpSerialLine(peer.Url("rfc2217"), cancel, &result.failure);
    result.took = Clock::now() - start;
    server.join();
    return result;
}

TEST(RemotePortUrl, ParsesTheTwoSchemesAndRejectsAnythingElse)
{
    struct Case {
        const char* url;
        bool ok;
        RemoteProtocol protocol;
        const char* host;
        const char* port;
    };
    const std::vector<Case> cases = {
        {"tcp://10.0.0.5:4001", true, RemoteProtocol::Raw, "10.0.0.5", "4001"},
        {"rfc2217://cabinet-7.plant.example:2000", true, RemoteProtocol::Rfc2217,
         "cabinet-7.plant.example", "2000"},
        {"rfc2217://[fe80::1%eth0]:65535", true, RemoteProtocol::Rfc2217, "fe80::1%eth0", "65535"},
        {"tcp://[::1]:1", true, RemoteProtocol::Raw, "::1", "1"},
        {"tcp://host", false, {}, "", ""},
        {"tcp://host:", false, {}, "", ""},
        {"tcp://:2000", false, {}, "", ""},
        {"tcp://host:0", false, {}, "", ""},
        {"tcp://host:65536", false, {}, "", ""},
        {"tcp://host:02000", false, {}, "", ""},
        {"tcp://host:20x0", false, {}, "", ""},
        {"tcp://host:2000/", false, {}, "", ""},
        {"tcp://host:2000:252", false, {}, "", ""},
        {"tcp://ho st:2000", false, {}, "", ""},
        {"tcp://user@host:2000", false, {}, "", ""},
        {"tcp://::1:2000", false, {}, "", ""},
        {"tcp://[host]:2000", false, {}, "", ""},
        {"telnet://host:2000", false, {}, "", ""},
        {"TCP://host:2000", false, {}, "", ""},
        {"/dev/ttyUSB0", false, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = ParseRemotePortUrl(c.url);
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(parsed->protocol, c.protocol);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
    }
    EXPECT_TRUE(IsRemotePortName("tcp://anything"));
    EXPECT_TRUE(IsRemotePortName("rfc2217://"));
    EXPECT_FALSE(IsRemotePortName("/dev/ttyS0"));
    EXPECT_FALSE(IsRemotePortName("/run/user/1000/q5vrkd/ports/tcp://x"));
}

class RawLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        line = OpenTcpSerialLine(peer.Url("tcp"), &cancel, &failure);
        ASSERT_TRUE(line) << SerialOpenErrorText(failure.reason);
        ASSERT_TRUE(peer.Accept());
    }
    TcpPeer peer;
    Event cancel;
    SerialOpenFailure failure;
    std::unique_ptr<TcpSerialLine> line;
};

TEST_F(RawLineTest, CarriesBytesUnchangedBothWays)
{
    EXPECT_EQ(line->Protocol(), RemoteProtocol::Raw);
    EXPECT_EQ(failure.reason, SerialOpenError::None);
    Bytes frame = Sequence(20);
    frame[3] = kIac; // a raw line has no escapes
    frame[4] = 13;
    size_t written = 0;
    EXPECT_EQ(line->Write(frame.data(), frame.size(), 150, &written), S_OK);
    EXPECT_EQ(written, 20u);
    EXPECT_EQ(peer.Receive(20), frame);

    EXPECT_TRUE(peer.Send(frame));
    Bytes buffer(20);
    size_t received = 0;
    EXPECT_EQ(line->Read(buffer.data(), buffer.size(), 150, &received), S_OK);
    EXPECT_EQ(received, 20u);
    EXPECT_EQ(buffer, frame);
    // Modem lines are not switched over the network; the calls succeed and send nothing.
    EXPECT_EQ(line->SetRts(true), S_OK);
    EXPECT_EQ(line->SetDtr(false), S_OK);
    EXPECT_TRUE(peer.Receive(1, 50).empty());
}

TEST_F(RawLineTest, ReadEndsOnTheGapOnTheTimeOutOrOnCancel)
{
    Bytes buffer(20);
    size_t received = 0;
    // Part of a frame, then silence: the 18 ms gap ends the read long before its 5 s.
    EXPECT_TRUE(peer.Send(Sequence(7)));
    auto start = Clock::now();
    EXPECT_EQ(line->Read(buffer.data(), buffer.size(), 5000, &received), S_OK);
    EXPECT_EQ(received, 7u);
    EXPECT_LT(Clock::now() - start, 1s);

    // Nothing at all: the total time-out.
    start = Clock::now();
    EXPECT_EQ(line->Read(buffer.data(), buffer.size(), 60, &received), E_ABORT);
    EXPECT_EQ(received, 0u);
    EXPECT_GE(Clock::now() - start, 55ms);

    // A frame split over two segments 5 ms apart is still one read.
    std::thread late([&] {
        EXPECT_TRUE(peer.Send(Sequence(10)));
        std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(peer.Send(Sequence(10)));
    });
    EXPECT_EQ(line->Read(buffer.data(), buffer.size(), 1000, &received), S_OK);
    late.join();
    EXPECT_EQ(received, 20u);

    // The cancel event ends a long wait at once.
    std::thread canceller([&] {
        std::this_thread::sleep_for(30ms);
        cancel.Set();
    });
    start = Clock::now();
    EXPECT_EQ(line->Read(buffer.data(), buffer.size(), 10000, &received), E_ABORT);
    canceller.join();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(line->Pause(10000), E_ABORT);
    cancel.Reset();
}

// A block read's answers arrive during the pause before the reads: they are kept, in order.
TEST_F(RawLineTest, WhatArrivesDuringAPauseIsReadAfterIt)
{
    EXPECT_TRUE(peer.Send(Sequence(40)));
    EXPECT_EQ(line->Pause(40), S_OK);
    Bytes first(20), second(20);
    EXPECT_EQ(line->Read(first.data(), 20, 16, nullptr), S_OK);
    EXPECT_EQ(line->Read(second.data(), 20, 16, nullptr), S_OK);
    const Bytes all = Sequence(40);
    EXPECT_EQ(first, Bytes(all.begin(), all.begin() + 20));
    EXPECT_EQ(second, Bytes(all.begin() + 20, all.end()));
}

TEST_F(RawLineTest, FlushDropsWhatArrivedUnread)
{
    EXPECT_TRUE(peer.Send(Sequence(15)));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(line->Flush(SerialQueues::Both), S_OK);
    EXPECT_TRUE(peer.Send({99}));
    uint8_t b = 0;
    size_t received = 0;
    EXPECT_EQ(line->Read(&b, 1, 500, &received), S_OK);
    EXPECT_EQ(b, 99);
}

// However the server goes away, the operation running (or the next one) reports E_HANDLE and
// the line stays lost.
TEST(TcpLineLoss, AClosedOrResetConnectionIsALostLine)
{
    enum class Op { Read, Pause, FlushInput, Write };
    struct Case {
        const char* name;
        bool reset;
        Op op;
    };
    const std::vector<Case> cases = {
        {"close during a read", false, Op::Read},        {"reset during a read", true, Op::Read},
        {"close during a pause", false, Op::Pause},      {"reset during a pause", true, Op::Pause},
        {"close before a flush", false, Op::FlushInput}, {"reset before a write", true, Op::Write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer peer;
        auto line = OpenTcpSerialLine(peer.Url("tcp"), nullptr, nullptr);
        ASSERT_TRUE(line);
        ASSERT_TRUE(peer.Accept());
        std::thread away([&] {
            std::this_thread::sleep_for(30ms);
            peer.CloseConnection(c.reset);
        });
        if (c.op == Op::FlushInput || c.op == Op::Write) {
            away.join();
            std::this_thread::sleep_for(20ms);
        }
        Bytes buffer(20);
        const auto start = Clock::now();
        Result r = S_OK;
        switch (c.op) {
        case Op::Read: r = line->Read(buffer.data(), 20, 10000, nullptr); break;
        case Op::Pause: r = line->Pause(10000); break;
        case Op::FlushInput: r = line->Flush(SerialQueues::Input); break;
        case Op::Write: r = line->Write(buffer.data(), 20, 150, nullptr); break;
        }
        if (away.joinable())
            away.join();
        EXPECT_EQ(r, E_HANDLE);
        EXPECT_TRUE(line->IsLost());
        EXPECT_LT(Clock::now() - start, 2s);
        EXPECT_EQ(line->Read(buffer.data(), 20, 10, nullptr), E_HANDLE);
        EXPECT_EQ(line->Write(buffer.data(), 20, 10, nullptr), E_HANDLE);
        EXPECT_EQ(line->SetRts(false), E_HANDLE);
    }
}

TEST(TcpLineLoss, AnAnswerSentJustBeforeTheCloseIsStillDelivered)
{
    TcpPeer peer;
    auto line = OpenTcpSerialLine(peer.Url("tcp"), nullptr, nullptr);
    ASSERT_TRUE(line);
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(peer.Send(Sequence(20)));
    peer.CloseConnection();
    std::this_thread::sleep_for(20ms);
    Bytes buffer(20);
    EXPECT_EQ(line->Read(buffer.data(), 20, 150, nullptr), S_OK);
    EXPECT_EQ(buffer, Sequence(20));
    EXPECT_EQ(line->Read(buffer.data(), 20, 150, nullptr), E_HANDLE);
}

TEST(TcpLineOpen, FailsWithTheReasonAUserCanActOn)
{
    {
        SCOPED_TRACE("nobody listening");
        TcpPeer peer;
        const std::string url = peer.Url("tcp");
        peer.StopListening();
        SerialOpenFailure failure;
        EXPECT_EQ(OpenTcpSerialLine(url, nullptr, &failure), nullptr);
        EXPECT_EQ(failure.reason, SerialOpenError::Missing);
        EXPECT_EQ(failure.error, ECONNREFUSED);
    }
    {
        SCOPED_TRACE("not a URL");
        SerialOpenFailure failure;
        EXPECT_EQ(OpenTcpSerialLine("tcp://127.0.0.1", nullptr, &failure), nullptr);
        EXPECT_EQ(failure.reason, SerialOpenError::NotSerial);
    }
    {
        SCOPED_TRACE("unknown host");
        SerialOpenFailure failure;
        EXPECT_EQ(OpenTcpSerialLine("tcp://no-such-host.invalid:2000", nullptr, &failure), nullptr);
        EXPECT_EQ(failure.reason, SerialOpenError::Missing);
    }
    {
        SCOPED_TRACE("the server closes at once: busy");
        TcpPeer peer;
        std::thread server([&] {
            if (peer.Accept()) {
                EXPECT_TRUE(peer.Send({'P', 'o', 'r', 't', ' ', 'b', 'u', 's', 'y', '\r', '\n'}));
                peer.CloseConnection();
            }
        });
        SerialOpenFailure failure;
        EXPECT_EQ(OpenTcpSerialLine(peer.Url("tcp"), nullptr, &failure), nullptr);
        server.join();
        EXPECT_EQ(failure.reason, SerialOpenError::Busy);
    }
    {
        SCOPED_TRACE("cancelled");
        TcpPeer peer;
        Event cancel;
        cancel.Set();
        SerialOpenFailure failure;
        EXPECT_EQ(OpenTcpSerialLine(peer.Url("tcp"), &cancel, &failure), nullptr);
        EXPECT_EQ(failure.reason, SerialOpenError::Other);
        EXPECT_EQ(failure.error, ECANCELED);
    }
}

// A name lookup can wait for the resolver's own time-outs: a cancel must end the opening at once
// and leave the lookup to end by itself. An unknown name looked up on that thread still fails.
TEST(TcpLineOpen, ACancelEndsTheOpeningDuringANameLookup)
{
    static Event release; // outlives the lookup's thread
    static std::atomic<bool> lookupEnded{false};
    TcpSystemCalls calls = PosixTcpSystemCalls();
    calls.getaddrinfo = [](const char*, const char*, const addrinfo*, addrinfo**) {
        Event* events[] = {&release};
        WaitAny(events, 10'000);
        lookupEnded = true;
        return EAI_AGAIN;
    };
    Event cancel;
    cancel.Set();
    SerialOpenFailure failure;
    EXPECT_EQ(OpenTcpSerialLine("tcp://slow-resolver.invalid:2000", &cancel, &failure, calls),
              nullptr);
    EXPECT_FALSE(lookupEnded) << "the opening waited for the name lookup";
    EXPECT_EQ(failure.reason, SerialOpenError::Other);
    EXPECT_EQ(failure.error, ECANCELED);
    release.Set();
    while (!lookupEnded)
        std::this_thread::sleep_for(1ms);

    Event notCancelled;
    EXPECT_EQ(OpenTcpSerialLine("tcp://no-such-host.invalid:2000", &notCancelled, &failure),
              nullptr);
    EXPECT_EQ(failure.reason, SerialOpenError::Missing);
    EXPECT_EQ(failure.error, EHOSTUNREACH);
}

TEST(Rfc2217Line, SetsUpTheServersPortAndTellsWhetherItHasModemLines)
{
    for (const bool modemLines : {false, true}) {
        SCOPED_TRACE(modemLines ? "server answers SET-CONTROL" : "server ignores SET-CONTROL");
        TcpPeer peer;
        ServerScript script;
        script.answerModemLines = modemLines;
        Rfc2217Open open = OpenAgainst(peer, script);
        ASSERT_TRUE(open.line) << SerialOpenErrorText(open.failure.reason);
        EXPECT_EQ(open.line->Protocol(), RemoteProtocol::Rfc2217);
        EXPECT_EQ(open.line->HasModemLines(), modemLines);
        // A server without modem lines costs only the short grace, not the whole time-out.
        EXPECT_LT(open.took, std::chrono::milliseconds(kRemoteNegotiationTimeoutMs));

        const Bytes& r = open.received;
        EXPECT_TRUE(Contains(r, {kIac, telnet::kDont, telnet::kEcho})) << "the echo is refused";
        EXPECT_TRUE(Contains(r, {kIac, telnet::kWill, telnet::kBinary}));
        EXPECT_TRUE(Contains(r, Sub(1, {0x00, 0x00, 0x96, 0x00}))) << "38400 baud";
        EXPECT_TRUE(Contains(r, Sub(2, {8})));
        EXPECT_TRUE(Contains(r, Sub(3, {telnet::kParityNone})));
        EXPECT_TRUE(Contains(r, Sub(4, {telnet::kStopBitsOne})));
        EXPECT_TRUE(Contains(r, Sub(5, {telnet::kControlNoFlowOutbound})));
        EXPECT_TRUE(Contains(r, Sub(5, {telnet::kControlDtrOff})));
        EXPECT_TRUE(Contains(r, Sub(5, {telnet::kControlRtsOff})));
        EXPECT_TRUE(Contains(r, Sub(12, {telnet::kPurgeBoth})));

        // Later RTS changes stay here: nothing goes to the server.
        ASSERT_GE(peer.Connection(), 0);
        EXPECT_EQ(open.line->SetRts(true), S_OK);
        EXPECT_EQ(open.line->SetRts(false), S_OK);
        EXPECT_TRUE(peer.Receive(1, 50).empty());
    }
}

TEST(Rfc2217Line, EscapesIacBothWaysAndAnswersOptionsAmidData)
{
    TcpPeer peer;
    Rfc2217Open open = OpenAgainst(peer, ServerScript{});
    ASSERT_TRUE(open.line);
    TcpSerialLine& line = *open.line;

    const Bytes data = {kIac, 1, 13, kIac};
    size_t written = 0;
    EXPECT_EQ(line.Write(data.data(), data.size(), 150, &written), S_OK);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(peer.Receive(6), (Bytes{kIac, kIac, 1, 13, kIac, kIac})) << "binary: CR alone";

    // Data with an escaped 255, a NOP, a modem-state notification and a new option request
    // between its bytes.
    Bytes in = {kIac, kIac, 2};
    in.insert(in.end(), {kIac, telnet::kNop});
    const Bytes notify = Sub(107, {0x10});
    in.insert(in.end(), notify.begin(), notify.end());
    in.insert(in.end(), {kIac, telnet::kDo, 24, kIac, kIac});
    EXPECT_TRUE(peer.Send(in));
    Bytes buffer(3);
    size_t received = 0;
    EXPECT_EQ(line.Read(buffer.data(), 3, 500, &received), S_OK);
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(buffer, (Bytes{kIac, 2, kIac}));
    EXPECT_EQ(peer.Receive(3, 500), (Bytes{kIac, telnet::kWont, 24}));

    // Only telnet traffic and no data: a read times out as on a silent line.
    EXPECT_TRUE(peer.Send({kIac, telnet::kNop, kIac, telnet::kNop}));
    EXPECT_EQ(line.Read(buffer.data(), 3, 50, &received), E_ABORT);
    EXPECT_EQ(received, 0u);
}

TEST(Rfc2217Line, AServerThatWillNotSetUpThePortIsNotASerialPort)
{
    struct Case {
        const char* name;
        ServerScript script;
        SerialOpenError reason;
    };
    ServerScript refuses;
    refuses.acceptComPort = false;
    ServerScript silent;
    silent.answerSettings = false;
    ServerScript otherBaud;
    otherBaud.baudAnswer = 9600;
    ServerScript busy;
    busy.closeAtOnce = true;
    const std::vector<Case> cases = {
        {"refuses the COM-PORT-OPTION", refuses, SerialOpenError::NotSerial},
        {"never answers the settings", silent, SerialOpenError::NotSerial},
        {"keeps another baud rate", otherBaud, SerialOpenError::NotSerial},
        {"closes at once", busy, SerialOpenError::Busy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer peer;
        Rfc2217Open open = OpenAgainst(peer, c.script);
        EXPECT_EQ(open.line, nullptr);
        EXPECT_EQ(open.failure.reason, c.reason);
        EXPECT_LT(open.took, std::chrono::milliseconds(kRemoteNegotiationTimeoutMs + 1000));
    }
}

// ---- Faults through the seam ------------------------------------------------------------

// Wraps the real calls: each call first takes the next injected errno of its queue, and passes
// through when it is empty. Sends can be limited to a few bytes per call.
struct Injector {
    std::mutex mutex;
    std::deque<int> recvFaults, sendFaults, pollFaults;
    size_t sendLimit = SIZE_MAX;
    std::atomic<int> recvs{0}, sends{0}, polls{0};
    std::atomic<bool> pollTimesOut{false}; // every poll returns 0 without waiting
    std::atomic<int> sendsBeforeFull{-1};  // when not negative: sends that pass, then EAGAIN

    bool Take(std::deque<int>& queue)
    {
        std::lock_guard lock(mutex);
        if (queue.empty())
            return false;
        errno = queue.front();
        queue.pop_front();
        return true;
    }

    TcpSystemCalls Table()
    {
        const TcpSystemCalls& real = PosixTcpSystemCalls();
        TcpSystemCalls t = real;
        t.recv = [this, &real](int fd, void* buffer, size_t size, int flags) -> ssize_t {
            ++recvs;
            return Take(recvFaults) ? -1 : real.recv(fd, buffer, size, flags);
        };
        t.send = [this, &real](int fd, const void* data, size_t size, int flags) -> ssize_t {
            ++sends;
            if (sendsBeforeFull == 0) {
                errno = EAGAIN;
                return -1;
            }
            if (sendsBeforeFull > 0)
                --sendsBeforeFull;
            return Take(sendFaults) ? -1 : real.send(fd, data, std::min(size, sendLimit), flags);
        };
        t.poll = [this, &real](pollfd* fds, nfds_t count, int timeoutMs) {
            ++polls;
            if (pollTimesOut)
                return 0;
            return Take(pollFaults) ? -1 : real.poll(fds, count, timeoutMs);
        };
        return t;
    }
};

TEST(TcpLineFaults, InterruptedAndWouldBlockCallsAreRetried)
{
    TcpPeer peer;
    Injector inject;
    auto line = OpenTcpSerialLine(peer.Url("tcp"), nullptr, nullptr, inject.Table());
    ASSERT_TRUE(line);
    ASSERT_TRUE(peer.Accept());
    inject.sendFaults = {EINTR, EAGAIN, EINTR};
    inject.sendLimit = 3;
    const Bytes frame = Sequence(20);
    size_t written = 0;
    EXPECT_EQ(line->Write(frame.data(), 20, 150, &written), S_OK);
    EXPECT_EQ(written, 20u);
    EXPECT_EQ(peer.Receive(20), frame);

    EXPECT_TRUE(peer.Send(frame));
    inject.pollFaults = {EINTR};
    inject.recvFaults = {EINTR, EAGAIN};
    Bytes buffer(20);
    EXPECT_EQ(line->Read(buffer.data(), 20, 500, nullptr), S_OK);
    EXPECT_EQ(buffer, frame);
    EXPECT_FALSE(line->IsLost());
}

TEST(TcpLineFaults, AFailedPollFailsThePauseAndKeepsTheLine)
{
    TcpPeer peer;
    Injector inject;
    auto line = OpenTcpSerialLine(peer.Url("tcp"), nullptr, nullptr, inject.Table());
    ASSERT_TRUE(line);
    ASSERT_TRUE(peer.Accept());
    inject.pollFaults = {EINVAL};
    EXPECT_EQ(line->Pause(1000), E_FAIL);
    EXPECT_FALSE(line->IsLost());
    const Bytes frame = Sequence(20);
    EXPECT_TRUE(peer.Send(frame));
    Bytes buffer(20);
    EXPECT_EQ(line->Read(buffer.data(), 20, 500, nullptr), S_OK);
    EXPECT_EQ(buffer, frame);
}

TEST(TcpLineFaults, ResetAndBrokenPipeFromTheCallsLoseTheLine)
{
    for (const bool onSend : {false, true}) {
        SCOPED_TRACE(onSend ? "EPIPE from send" : "ECONNRESET from recv");
        TcpPeer peer;
        Injector inject;
        auto line = OpenTcpSerialLine(peer.Url("tcp"), nullptr, nullptr, inject.Table());
        ASSERT_TRUE(line);
        ASSERT_TRUE(peer.Accept());
        Bytes buffer = Sequence(20);
        Result r;
        if (onSend) {
            inject.sendFaults = {EPIPE};
            r = line->Write(buffer.data(), 20, 150, nullptr);
        } else {
            EXPECT_TRUE(peer.Send(buffer));
            inject.recvFaults = {ECONNRESET};
            r = line->Read(buffer.data(), 20, 150, nullptr);
        }
        EXPECT_EQ(r, E_HANDLE);
        EXPECT_TRUE(line->IsLost());
        const int calls = inject.recvs + inject.sends + inject.polls;
        EXPECT_EQ(line->Read(buffer.data(), 20, 150, nullptr), E_HANDLE);
        EXPECT_EQ(line->Pause(10), E_HANDLE);
        EXPECT_EQ(inject.recvs + inject.sends + inject.polls, calls) << "no call once lost";
    }
}

// A server that never stops sending cannot hold a read for ever, nor fill the memory: the read
// takes its bytes from what came first.
TEST(TcpLineFaults, AFloodingServerDoesNotHoldTheRead)
{
    TcpPeer peer;
    Injector inject;
    TcpSystemCalls calls = inject.Table();
    std::atomic<bool> flood{false};
    std::atomic<long> flooded{0};
    const auto realRecv = calls.recv;
    calls.recv = [&](int fd, void* buffer, size_t size, int flags) -> ssize_t {
        if (!flood)
            return realRecv(fd, buffer, size, flags);
        std::memset(buffer, 0x55, size);
        flooded += static_cast<long>(size);
        return static_cast<ssize_t>(size); // always a full buffer, never EAGAIN
    };
    const auto realPoll = calls.poll;
    calls.poll = [&](pollfd* fds, nfds_t count, int timeoutMs) {
        if (!flood)
            return realPoll(fds, count, timeoutMs);
        fds[0].revents = POLLIN;
        fds[1].revents = 0;
        return 1;
    };
    auto line = OpenTcpSerialLine(peer.Url("tcp"), nullptr, nullptr, calls);
    ASSERT_TRUE(line);
    flood = true;
    Bytes buffer(20);
    size_t received = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(line->Read(buffer.data(), 20, 150, &received), S_OK);
        EXPECT_EQ(received, 20u);
    }
    EXPECT_EQ(buffer, Bytes(20, 0x55));
    EXPECT_EQ(line->Pause(5), S_OK);
    EXPECT_FALSE(line->IsLost());
}

// A write that times out half-way through an escaped 255 must still finish the escape, or the
// server would read the next byte as a telnet command; the data not begun is dropped.
TEST(TcpLineFaults, AWriteTimedOutInsideAnEscapeFinishesItWithTheNextWrite)
{
    TcpPeer peer;
    Injector inject;
    std::thread server([&] { ServeRfc2217(peer, ServerScript{}); });
    auto line = OpenTcpSerialLine(peer.Url("rfc2217"), nullptr, nullptr, inject.Table());
    server.join();
    ASSERT_TRUE(line);

    // One byte goes out (the first IAC of the escape), then the socket stays full.
    inject.sendLimit = 1;
    inject.sendsBeforeFull = 1;
    inject.pollTimesOut = true;
    const Bytes data = {kIac, 0x41, 0x42};
    size_t written = 99;
    EXPECT_EQ(line->Write(data.data(), data.size(), 20, &written), E_ABORT);
    EXPECT_EQ(written, 0u);

    inject.sendLimit = SIZE_MAX;
    inject.sendsBeforeFull = -1;
    inject.pollTimesOut = false;
    const uint8_t next = 0x43;
    EXPECT_EQ(line->Write(&next, 1, 150, &written), S_OK);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(peer.Receive(4, 200), (Bytes{kIac, kIac, 0x43}));
    EXPECT_FALSE(line->IsLost());
}

} // namespace
