/*
 * Exercises a serial line on a pseudo-terminal: the test plays the device on the master side while
 * the line under test has the slave side open. The line reaches the system through a table of
 * calls, and the Injector fills that table with wrappers that fail, shorten or count calls before
 * passing them on. A test sets its faults and limits, runs one operation and then checks the
 * result, the bytes moved and the number of calls. Results follow one scheme: E_ABORT for a
 * time-out or a cancel, E_HANDLE for a lost line, E_FAIL for other failures.
 */
#include "platform/serial_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <utility>

#include "tests/support/pty_pair.h"
#include "tests/support/runtime_folder.h"

namespace {

using namespace std::chrono_literals;

// Special injected results besides errno values.
constexpr int kReturnZero = -1; // the call returns 0 instead of failing

// Wraps the real system calls: each call first takes the next injected fault of its queue (an
// errno to fail with, or kReturnZero), and passes through when the queue is empty. Transfers
// can be limited to a few bytes per call. Counts every call.
struct Injector {
    // Held by Take() while it changes a queue. The tests fill the queues without it, so they may
    // do so only between operations.
    std::mutex mutex;
    std::deque<int> openFaults, readFaults, writeFaults, pollFaults, ioctlFaults, flushFaults;
    // SIZE_MAX means no limit, because the smaller of the limit and the caller's size is used.
    size_t readLimit = SIZE_MAX;
    size_t writeLimit = SIZE_MAX;
    // Counted before a fault is taken, so calls that were made to fail count as well. Opens have
    // no counter and are missing from Calls().
    std::atomic<int> reads{0}, writes{0}, polls{0}, ioctls{0}, flushes{0};
    // Runs once in place of the poll() numbered stallAtPoll (counted from 1) and gives its result.
    std::function<int()> pollStall;
    // 0 switches the stall off: the poll counter is raised before the comparison, so it is at
    // least 1 by then.
    int stallAtPoll = 0;

    int Calls() const { return reads + writes + polls + ioctls + flushes; }

    // Returns true (and sets errno or *zero) when a fault was taken from the queue.
    bool Take(std::deque<int>& queue, bool* zero)
    {
        std::lock_guard lock(mutex);
        *zero = false;
        if (queue.empty())
            return false;
        const int fault = queue.front();
        queue.pop_front();
        // errno stays as it was in this case, since a call that returns 0 has not failed.
        if (fault == kReturnZero)
            *zero = true;
        else
            errno = fault;
        return true;
    }

    // The wrappers keep a pointer to this Injector, so it must stay in place and outlive every
    // line opened with the table.
    SerialSystemCalls Table()
    {
        const SerialSystemCalls& real = PosixSerialSystemCalls();
        SerialSystemCalls t;
        t.open = [this, &real](const char* path, int flags) {
            bool zero;
            // This queue is for errno values only: an open has no "zero" result, so any entry
            // makes it return -1.
            return Take(openFaults, &zero) ? -1 : real.open(path, flags);
        };
        t.read = [this, &real](int fd, void* buffer, size_t size) -> ssize_t {
            ++reads;
            bool zero;
            if (Take(readFaults, &zero))
                return zero ? 0 : -1;
            return real.read(fd, buffer, std::min(size, readLimit));
        };
        t.write = [this, &real](int fd, const void* data, size_t size) -> ssize_t {
            ++writes;
            bool zero;
            if (Take(writeFaults, &zero))
                return zero ? 0 : -1;
            return real.write(fd, data, std::min(size, writeLimit));
        };
        t.poll = [this, &real](pollfd* fds, nfds_t count, int timeoutMs) {
            ++polls;
            // The stall comes before the fault queue and takes no fault from it. The exchange
            // empties pollStall before running it, so it cannot run twice and a test can see
            // afterwards whether it ran.
            if (pollStall && polls == stallAtPoll)
                return std::exchange(pollStall, nullptr)();
            bool zero;
            if (Take(pollFaults, &zero))
                return zero ? 0 : -1;
            return real.poll(fds, count, timeoutMs);
        };
        t.ioctl = [this, &real](int fd, unsigned long request, void* argument) {
            ++ioctls;
            bool zero;
            return Take(ioctlFaults, &zero) ? (zero ? 0 : -1) : real.ioctl(fd, request, argument);
        };
        t.tcflush = [this, &real](int fd, int queues) {
            ++flushes;
            bool zero;
            return Take(flushFaults, &zero) ? (zero ? 0 : -1) : real.tcflush(fd, queues);
        };
        return t;
    }
};

// Bytes 1, 2, 3 and so on, so that a lost, repeated or swapped byte shows up in a comparison.
// After 255 the count wraps to 0.
std::vector<uint8_t> Sequence(size_t n)
{
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

// Opens one line for each test on a fresh pty, with a cancel event and injected calls. The order
// of the members matters: they are destroyed from the last to the first, so the line closes while
// the injector, the cancel event and the pty it uses still exist.
class SerialLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.Ok());
        table = injector.Table();
        line = OpenSerialLine(pty.SlavePath(), &cancel, &failure, table);
        ASSERT_TRUE(line) << SerialOpenErrorText(failure.reason);
    }

    ScopedRuntimeDir runtime;
    PtyPair pty;
    Event cancel;
    Injector injector;
    SerialSystemCalls table;
    SerialOpenFailure failure;
    std::unique_ptr<SerialLine> line;
};

TEST_F(SerialLineTest, OpenConfiguresRawLineAt38400)
{
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.Master(), &tio), 0); // a pty's settings are shared by both sides
    EXPECT_EQ(cfgetospeed(&tio), B38400);
    EXPECT_EQ(cfgetispeed(&tio), B38400);
    // Eight data bits, no parity, one stop bit and no RTS/CTS handshake; the modem lines are
    // ignored and the receiver is on.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // These modes would change binary data: ICRNL turns 0x0D into 0x0A, and IXON takes 0x11 and
    // 0x13 out of the stream as flow control.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // With both at 0, read() returns at once with whatever is there, which leaves all the waiting
    // to poll() and the line's own deadlines.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(failure.reason, SerialOpenError::None);
}

TEST_F(SerialLineTest, ReadRetriesInterruptionsAndShortTransfers)
{
    struct Case {
        const char* name;
        std::deque<int> pollFaults, readFaults;
        size_t readLimit;
        int expectedReads, expectedPolls;
    };
    // Every read follows a poll, and an interrupted or blocked read goes back to the poll. So one
    // EINTR on read costs two of each, while two on poll cost three polls and a single read. Seven
    // bytes at a time take 7 + 7 + 6 = 20, three rounds.
    const std::vector<Case> cases = {
        {"poll interrupted twice", {EINTR, EINTR}, {}, SIZE_MAX, 1, 3},
        {"read interrupted", {}, {EINTR}, SIZE_MAX, 2, 2},
        {"read would block twice", {}, {EAGAIN, EAGAIN}, SIZE_MAX, 3, 3},
        {"one byte per read", {}, {}, 1, 20, 20},
        {"seven bytes per read", {}, {}, 7, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = Sequence(20);
        ASSERT_TRUE(pty.Write(sent));
        std::this_thread::sleep_for(20ms); // all 20 bytes wait in the slave's queue
        // The counters run on from case to case, so they have to start again here for the exact
        // counts below.
        injector.reads = 0;
        injector.polls = 0;
        injector.pollFaults = c.pollFaults;
        injector.readFaults = c.readFaults;
        injector.readLimit = c.readLimit;
        std::vector<uint8_t> got(20);
        size_t received = 0;
        EXPECT_EQ(line->Read(got.data(), got.size(), 2000, &received), S_OK);
        EXPECT_EQ(received, 20u);
        EXPECT_EQ(got, sent);
        EXPECT_EQ(injector.reads, c.expectedReads);
        EXPECT_EQ(injector.polls, c.expectedPolls);
        EXPECT_FALSE(line->IsLost());
    }
}

// A reader descheduled past its deadline (here a poll() that a signal ends only after the time
// has passed) still takes the bytes that came meanwhile, at the total time-out as at the gap.
TEST_F(SerialLineTest, ReadTakesWhatArrivedWhileTheReaderWasDescheduledPastItsDeadline)
{
    struct Case {
        const char* name;
        size_t waitingBytes; // already in the queue when the read starts
        int timeoutMs;
        int stalledPoll;
        std::chrono::milliseconds stall; // past the deadline of that poll
    };
    // In the first case the first poll lasts 100 ms against a total of 40 ms. In the second the
    // first poll finds 7 bytes, and the next one, which waits only for the 18 ms gap, lasts 60 ms;
    // the 5 s total plays no part.
    const std::vector<Case> cases = {
        {"nothing yet: the total time-out passes", 0, 40, 1, 100ms},
        {"part of the frame: the inter-byte gap passes", 7, 5000, 2, 60ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = Sequence(20);
        const std::vector<uint8_t> first(sent.begin(), sent.begin() + c.waitingBytes);
        const std::vector<uint8_t> rest(sent.begin() + c.waitingBytes, sent.end());
        if (!first.empty()) {
            ASSERT_TRUE(pty.Write(first));
        }
        std::this_thread::sleep_for(20ms);
        // stallAtPoll counts from here, so the number in the case is the poll of this one read.
        injector.polls = 0;
        injector.stallAtPoll = c.stalledPoll;
        // The bytes are written before the sleep, so they are waiting when the deadline passes.
        // EINTR tells the reader nothing about them: it has to look at the queue once more before
        // it gives up.
        injector.pollStall = [&] {
            EXPECT_TRUE(pty.Write(rest));
            std::this_thread::sleep_for(c.stall);
            errno = EINTR;
            return -1;
        };
        std::vector<uint8_t> got(20);
        size_t received = 0;
        EXPECT_EQ(line->Read(got.data(), got.size(), c.timeoutMs, &received), S_OK);
        EXPECT_EQ(received, 20u);
        EXPECT_EQ(got, sent);
        EXPECT_FALSE(injector.pollStall) << "the stalled poll was never reached";
    }
}

TEST_F(SerialLineTest, WriteRetriesInterruptionsWouldBlockAndShortTransfers)
{
    struct Case {
        const char* name;
        std::deque<int> writeFaults;
        size_t writeLimit;
        int expectedWrites;
    };
    // Each fault costs one extra write. A write that takes 0 bytes is tried again and is no sign
    // of a lost line, unlike a read of 0 bytes. Three bytes at a time need six full writes and one
    // of 2 bytes, seven in all.
    const std::vector<Case> cases = {
        {"interrupted twice", {EINTR, EINTR}, SIZE_MAX, 3},
        {"would block", {EAGAIN}, SIZE_MAX, 2},
        {"zero bytes taken", {kReturnZero}, SIZE_MAX, 2},
        {"three bytes per write", {}, 3, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        injector.writes = 0;
        injector.writeFaults = c.writeFaults;
        injector.writeLimit = c.writeLimit;
        const auto data = Sequence(20);
        size_t written = 0;
        EXPECT_EQ(line->Write(data.data(), data.size(), 2000, &written), S_OK);
        EXPECT_EQ(written, 20u);
        EXPECT_EQ(injector.writes, c.expectedWrites);
        // Reading on the master side also empties the pty, so the next case starts with nothing
        // left over.
        EXPECT_EQ(pty.Read(20, 2000), data);
    }
}

// Each way a line is found unplugged ends the operation at once and marks the line lost; every
// later operation fails without a system call, so a caller in a loop cannot spin on the line.
TEST_F(SerialLineTest, LossEndsTheOperationAndEveryLaterOne)
{
    enum class Op { Read, Write, Rts, Flush };
    struct Case {
        const char* name;
        Op op;
        // Names the queue and not its contents, because each case makes an Injector of its own.
        std::deque<int> Injector::*queue;
        int fault;
    };
    // A read of 0 bytes right after poll() reported the port readable counts as the end of the
    // device, just like EIO or ENODEV.
    const std::vector<Case> cases = {
        {"EIO on read", Op::Read, &Injector::readFaults, EIO},
        {"ENODEV on read", Op::Read, &Injector::readFaults, ENODEV},
        {"zero-byte read after readable", Op::Read, &Injector::readFaults, kReturnZero},
        {"EIO on write", Op::Write, &Injector::writeFaults, EIO},
        {"EIO on RTS", Op::Rts, &Injector::ioctlFaults, EIO},
        {"EIO on flush", Op::Flush, &Injector::flushFaults, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A lost line stays lost, so each case needs a new pair and a new line.
        PtyPair peer;
        ASSERT_TRUE(peer.Ok());
        Injector inject;
        auto lossy = OpenSerialLine(peer.SlavePath(), &cancel, nullptr, inject.Table());
        ASSERT_TRUE(lossy);
        (inject.*(c.queue)).push_back(c.fault);
        ASSERT_TRUE(peer.Write(Sequence(20))); // so that a read has something to find
        std::this_thread::sleep_for(10ms);
        uint8_t buffer[20];
        Result r = S_OK;
        switch (c.op) {
        case Op::Read: r = lossy->Read(buffer, sizeof buffer, 5000, nullptr); break;
        case Op::Write: r = lossy->Write(buffer, sizeof buffer, 5000, nullptr); break;
        case Op::Rts: r = lossy->SetRts(true); break;
        case Op::Flush: r = lossy->Flush(SerialQueues::Both); break;
        }
        EXPECT_EQ(r, E_HANDLE);
        EXPECT_TRUE(lossy->IsLost());

        const int calls = inject.Calls();
        EXPECT_EQ(lossy->Read(buffer, sizeof buffer, 5000, nullptr), E_HANDLE);
        EXPECT_EQ(lossy->Write(buffer, sizeof buffer, 5000, nullptr), E_HANDLE);
        EXPECT_EQ(lossy->SetRts(false), E_HANDLE);
        EXPECT_EQ(lossy->SetDtr(false), E_HANDLE);
        EXPECT_EQ(lossy->Flush(SerialQueues::Input), E_HANDLE);
        EXPECT_EQ(inject.Calls(), calls);
    }
}

// A wait whose poll() fails is a failure of the line, not a pause or a transfer done; the line
// stays usable.
TEST_F(SerialLineTest, FailedPollFailsTheWait)
{
    uint8_t buffer[20] = {};
    injector.pollFaults = {EINVAL};
    EXPECT_EQ(line->Pause(1000), E_FAIL);
    // The wait before has used up its one fault, so each assignment starts from an empty queue,
    // and the real read at the end meets no fault.
    injector.pollFaults = {ENOMEM};
    EXPECT_EQ(line->Read(buffer, sizeof buffer, 1000, nullptr), E_FAIL);
    injector.pollFaults = {EINTR}; // an interruption is resumed
    EXPECT_EQ(line->Pause(20), S_OK);
    EXPECT_FALSE(line->IsLost());
    ASSERT_TRUE(pty.Write(Sequence(20)));
    size_t received = 0;
    EXPECT_EQ(line->Read(buffer, sizeof buffer, 1000, &received), S_OK);
    EXPECT_EQ(received, 20u);
}

TEST_F(SerialLineTest, HangUpOfTheFarEndEndsAWaitingReadAsLost)
{
    // The delay lets the read below start waiting first, so that the hang-up has to wake it.
    std::thread hangUp([&] {
        std::this_thread::sleep_for(50ms);
        pty.CloseMaster();
    });
    uint8_t buffer[20];
    const auto start = std::chrono::steady_clock::now();
    const Result r = line->Read(buffer, sizeof buffer, 10000, nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The thread works on the fixture's pty, so it has to end before the test does; a std::thread
    // destroyed without a join would end the program.
    hangUp.join();
    EXPECT_EQ(r, E_HANDLE);
    EXPECT_TRUE(line->IsLost());
    EXPECT_LT(elapsed, 5s); // ended by the hang-up, not by the 10 s time-out
    EXPECT_EQ(line->Write(buffer, sizeof buffer, 1000, nullptr), E_HANDLE);
}

TEST(SerialLineLoss, PollErrorFlagsMarkTheLineLost)
{
    ScopedRuntimeDir runtime;
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    for (short flag : {short(POLLHUP), short(POLLERR), short(POLLNVAL)}) {
        SCOPED_TRACE(flag);
        SerialSystemCalls calls = PosixSerialSystemCalls();
        // Takes the place of the real poll() and reports the flag on the first entry, the port. It
        // also clears a second entry, so it relies on the line passing two even though no cancel
        // event is given.
        calls.poll = [flag](pollfd* fds, nfds_t, int) {
            fds[0].revents = flag;
            fds[1].revents = 0;
            return 1;
        };
        // The line is closed at the end of each round, which frees the same slave path for the
        // next flag.
        auto line = OpenSerialLine(pty.SlavePath(), nullptr, nullptr, calls);
        ASSERT_TRUE(line);
        uint8_t buffer[20];
        EXPECT_EQ(line->Read(buffer, sizeof buffer, 1000, nullptr), E_HANDLE);
        EXPECT_TRUE(line->IsLost());
    }
}

TEST_F(SerialLineTest, ReadEndsOnTheInterByteGapOnceAByteHasArrived)
{
    ASSERT_TRUE(pty.Write(Sequence(5)));
    uint8_t buffer[20];
    size_t received = 0;
    // A 10 s total: only the 18 ms gap can end this read with success.
    EXPECT_EQ(line->Read(buffer, sizeof buffer, 10000, &received), S_OK);
    // A read cut short by the gap still succeeds, so a caller learns only from this count that 5
    // of the 20 bytes came.
    EXPECT_EQ(received, 5u);
}

TEST_F(SerialLineTest, ReadWithoutAnyByteRunsToTheTotalTimeOut)
{
    uint8_t buffer[20];
    // A value that no read of 20 bytes can give, to show that the count is set to 0 even when the
    // read fails.
    size_t received = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(line->Read(buffer, sizeof buffer, 100, &received), E_ABORT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(received, 0u);
}

TEST_F(SerialLineTest, ReadOfBytesThatKeepComingEndsAtTheTotalTimeOut)
{
    std::atomic<bool> stop{false};
    std::atomic<long long> longestGapUs{0};
    // Sends a byte about every millisecond, so the inter-byte gap does not run out. It also
    // records its own longest pause, since a busy machine can hold the thread up.
    std::thread trickle([&] {
        auto last = std::chrono::steady_clock::now();
        while (!stop) {
            pty.Write({0x55});
            std::this_thread::sleep_for(1ms);
            const auto now = std::chrono::steady_clock::now();
            const long long gap =
                std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
            longestGapUs = std::max(longestGapUs.load(), gap);
            last = now;
        }
    });
    // At about one byte per millisecond some 150 bytes arrive in time, far from filling 4096, so
    // only the total time-out is left to end the read.
    std::vector<uint8_t> buffer(4096);
    size_t received = 0;
    const Result r = line->Read(buffer.data(), buffer.size(), 150, &received);
    stop = true;
    trickle.join();
    // The limit of 12 ms lies below the line's gap of 18 ms and leaves 6 ms for delays on the
    // reader's side. With a longer pause the read may rightly end on the gap, so the result would
    // prove nothing.
    if (longestGapUs > 12000)
        GTEST_SKIP() << "the writer could not keep its bytes within the gap on this machine";
    EXPECT_EQ(r, E_ABORT);
    // Unlike the gap, the total time-out is reported as E_ABORT even though bytes were received;
    // they are still counted.
    EXPECT_GT(received, 0u);
}

TEST_F(SerialLineTest, CancelEventEndsWaitingReadsAndWrites)
{
    // Set once and before both operations: the event has to stay set after the read has noticed
    // it, or the write would run to its 10 s time-out.
    cancel.Set();
    uint8_t buffer[20];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(line->Read(buffer, sizeof buffer, 10000, nullptr), E_ABORT);
    // Fill the pty until a write has to wait: the set cancel event ends that wait.
    std::vector<uint8_t> big(1 << 20, 0xAA);
    size_t written = 0;
    EXPECT_EQ(line->Write(big.data(), big.size(), 10000, &written), E_ABORT);
    EXPECT_LT(written, big.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // A cancel ends one operation but leaves the line usable, unlike a loss.
    EXPECT_FALSE(line->IsLost());
}

TEST_F(SerialLineTest, WriteThatCannotFinishTimesOut)
{
    // Nobody reads the master side, so the pty's buffer fills up long before 1 MiB is taken and
    // the write has to wait.
    std::vector<uint8_t> big(1 << 20, 0xAA);
    size_t written = 0;
    EXPECT_EQ(line->Write(big.data(), big.size(), 100, &written), E_ABORT);
    // The count is given on a time-out too, so the caller knows how much of the data has already
    // gone out.
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
}

TEST_F(SerialLineTest, ModemControlOnALineWithoutItCountsAsDone)
{
    EXPECT_EQ(line->SetRts(true), S_OK); // a pty answers ENOTTY / EINVAL itself
    EXPECT_EQ(line->SetDtr(false), S_OK);
    struct Case {
        int fault;
        Result expected;
        bool lost;
    };
    // EINTR ends in S_OK because the call is repeated, and the pty's own refusal of the repeat
    // counts as done. EIO must stay the last case: it marks the shared line lost, and any later
    // call would give E_HANDLE.
    const std::vector<Case> cases = {
        {ENOTTY, S_OK, false},  {EINVAL, S_OK, false}, {EINTR, S_OK, false},
        {EPERM, E_FAIL, false}, {EIO, E_HANDLE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        injector.ioctlFaults = {c.fault};
        EXPECT_EQ(line->SetRts(false), c.expected);
        EXPECT_EQ(line->IsLost(), c.lost);
    }
}

TEST_F(SerialLineTest, FlushDiscardsWaitingInput)
{
    ASSERT_TRUE(pty.Write(Sequence(20)));
    // Gives the bytes time to reach the slave's queue, as a flush discards only what is already
    // there.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(line->Flush(SerialQueues::Input), S_OK);
    uint8_t buffer[20];
    // The time-out shows that the queue is empty: a single byte left over would make this read
    // succeed on the gap.
    EXPECT_EQ(line->Read(buffer, sizeof buffer, 50, nullptr), E_ABORT);
    injector.flushFaults = {EINTR};
    EXPECT_EQ(line->Flush(SerialQueues::Both), S_OK);
    // The counter has run since the fixture was set up, so the exact 3 also shows that opening the
    // line made no counted flush.
    EXPECT_EQ(injector.flushes, 3); // one, then one interrupted and its retry
}

TEST(SerialLineOpen, KeepsTheReasonOfAFailure)
{
    struct Case {
        int error;
        SerialOpenError reason;
    };
    // Several errno values share one reason, and those without a reason of their own, such as
    // EMFILE, become Other. The errno itself is kept beside the reason, so no detail is lost.
    const std::vector<Case> cases = {
        {EACCES, SerialOpenError::NoPermission}, {EPERM, SerialOpenError::NoPermission},
        {EBUSY, SerialOpenError::Busy},          {ENOENT, SerialOpenError::Missing},
        {ENODEV, SerialOpenError::Missing},      {ENXIO, SerialOpenError::Missing},
        {EMFILE, SerialOpenError::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Injector inject;
        // The fault is taken before the real open() is reached, so the path used below need not
        // exist.
        inject.openFaults = {c.error};
        SerialOpenFailure failure;
        EXPECT_EQ(OpenSerialLine("/dev/whatever", nullptr, &failure, inject.Table()), nullptr);
        EXPECT_EQ(failure.reason, c.reason);
        EXPECT_EQ(failure.error, c.error);
    }
}

TEST(SerialLineOpen, RealFailuresOfMissingBusyAndNonTerminalPaths)
{
    ScopedRuntimeDir runtime;
    SerialOpenFailure failure;
    EXPECT_EQ(OpenSerialLine(runtime.Path() + "/no-such-port", nullptr, &failure), nullptr);
    EXPECT_EQ(failure.reason, SerialOpenError::Missing);

    const std::string file = runtime.Path() + "/plain-file";
    // A regular file can be opened like a port, so it takes a check for a terminal, and not just
    // an error from open(), to refuse it.
    std::ofstream(file) << "not a terminal";
    EXPECT_EQ(OpenSerialLine(file, nullptr, &failure), nullptr);
    EXPECT_EQ(failure.reason, SerialOpenError::NotSerial);

    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    auto first = OpenSerialLine(pty.SlavePath(), nullptr, &failure);
    ASSERT_TRUE(first);
    // The first line is held by this same program, so the port has to be closed to a second
    // opening from within the process as well.
    EXPECT_EQ(OpenSerialLine(pty.SlavePath(), nullptr, &failure), nullptr);
    EXPECT_EQ(failure.reason, SerialOpenError::Busy);
    EXPECT_STREQ(SerialOpenErrorText(failure.reason), "busy");
    first.reset(); // closing releases the port for the next program
    EXPECT_NE(OpenSerialLine(pty.SlavePath(), nullptr, &failure), nullptr);
}

} // namespace
