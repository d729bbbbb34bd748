// A plain termios client on the slave side of a simulated line, as the program would open it:
// raw 38400 8N1, non-blocking, reads with a time-out over poll().
#pragma once

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "device/frame.h"

namespace simtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns one descriptor for its whole life. The constructor doesn't throw or report when opening
// fails: fd_ stays negative, IsOpen() returns false and Write() fails, so tests see missing
// answers.
class TermiosClient {
public:
    explicit TermiosClient(const std::string& path)
    {
        // O_NOCTTY keeps the line from becoming the test process's controlling terminal.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios tio{};
        if (fd_ < 0 || tcgetattr(fd_, &tio) != 0)
            return;
        // Without raw mode the terminal layer could hold input back until a line end, echo it, or
        // translate bytes of the binary frames.
        cfmakeraw(&tio);
        cfsetispeed(&tio, B38400);
        cfsetospeed(&tio, B38400);
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd_, TCSANOW, &tio);
        // Drops bytes queued before the settings took effect, so that the first read starts with
        // fresh data.
        tcflush(fd_, TCIOFLUSH);
    }
    ~TermiosClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor a second time.
    TermiosClient(const TermiosClient&) = delete;
    TermiosClient& operator=(const TermiosClient&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    bool Write(const uint8_t* data, size_t size)
    {
        // A partial write counts as failure and isn't resumed, although some bytes may already
        // have gone out.
        return fd_ >= 0 && write(fd_, data, size) == static_cast<ssize_t>(size);
    }
    bool Send(const Frame& frame) { return Write(frame.bytes.data(), frame.bytes.size()); }

    // Reads until `count` bytes arrived or `timeout` passed; returns what arrived.
    std::vector<uint8_t> Read(size_t count, std::chrono::milliseconds timeout)
    {
        std::vector<uint8_t> bytes;
        // One deadline covers the whole read, so bytes trickling in don't extend it.
        const Clock::time_point end = Clock::now() + timeout;
        while (bytes.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            // The cast to milliseconds rounds down, so one is added to wait out the remainder: 1.9
            // ms left becomes 1, and poll waits 2.
            if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
                break;
            if (!(p.revents & POLLIN))
                break; // hang-up without data
            uint8_t buffer[512];
            // Never takes more than is still wanted, so the bytes of a following frame stay queued
            // for the next call.
            const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

    std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = 300ms)
    {
        const std::vector<uint8_t> bytes = Read(kFrameSize, timeout);
        // A short read yields no frame, and the bytes it took are gone for later reads.
        if (bytes.size() != kFrameSize)
            return std::nullopt;
        Frame frame;
        std::copy(bytes.begin(), bytes.end(), frame.bytes.begin());
        return frame;
    }

    // Sends the request, takes the echo off a bus line, and reads `answers` answer frames.
    std::vector<Frame> Exchange(const Frame& request, bool bus, int answers = 1,
                                std::chrono::milliseconds timeout = 300ms)
    {
        std::vector<Frame> frames;
        if (!Send(request))
            return frames;
        // The echo is checked for length only, not for content. Left in place, it would be
        // returned as the first answer.
        if (bus && Read(kFrameSize, timeout).size() != kFrameSize)
            return frames;
        // Stops at the first missing answer, so callers must check the size before indexing. Each
        // read gets the full timeout: two answers on a bus line can take about 900 ms at the
        // default.
        for (int i = 0; i < answers; ++i) {
            std::optional<Frame> frame = ReadFrame(timeout);
            if (!frame)
                break;
            frames.push_back(*frame);
        }
        return frames;
    }

private:
    int fd_ = -1;
};

inline Frame MakeRequest(uint8_t address, RequestCommand command, uint8_t parameter = 0)
{
    Frame frame;
    BuildRequest(frame, address, command, parameter);
    return frame;
}

inline Frame MakeIdentify(uint8_t address)
{
    Frame frame;
    BuildFrame(frame, FrameKind::Identify, address);
    return frame;
}

inline Frame MakeReadValue(uint8_t address, uint8_t channel)
{
    Frame frame = MakeRequest(address, RequestCommand::ReadMeasuredValue, kMeasuredValueParameter);
    frame[6] = channel;
    frame[7] = 2;
    // Must come last, since bytes 6 and 7 were changed after the request was built.
    SetChecksum(frame);
    return frame;
}

// Always carries eight bytes, placed at frame bytes 8 to 15, so data must point to at least eight
// readable bytes even when fewer matter.
inline Frame MakeWrite(uint8_t address, uint8_t channel, uint8_t offset, const uint8_t* data)
{
    Frame frame = MakeRequest(address, RequestCommand::WriteChannelBlock, channel);
    frame[6] = offset;
    frame[7] = 8;
    std::copy(data, data + 8, frame.bytes.begin() + 8);
    SetChecksum(frame);
    return frame;
}

} // namespace simtest
