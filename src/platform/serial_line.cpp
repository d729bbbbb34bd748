#include "platform/serial_line.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <linux/serial.h>
#include <optional>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Errors that mean the device behind the descriptor is gone.
bool IsLossError(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV;
}

SerialOpenError ReasonOfOpenError(int error)
{
    switch (error) {
    case EACCES:
    case EPERM: return SerialOpenError::NoPermission;
    case EBUSY: return SerialOpenError::Busy;
    case ENOENT:
    case ENODEV:
    case ENXIO: return SerialOpenError::Missing;
    default: return SerialOpenError::Other;
    }
}

int IoctlRetrying(const SerialSystemCalls& calls, int fd, unsigned long request, void* argument)
{
    int r;
    do {
        r = calls.ioctl(fd, request, argument);
    } while (r < 0 && errno == EINTR);
    return r;
}

// A table whose empty members are the real calls.
SerialSystemCalls Completed(const SerialSystemCalls& calls)
{
    const SerialSystemCalls& real = PosixSerialSystemCalls();
    SerialSystemCalls t = calls;
    const auto fill = [](auto& member, const auto& fallback) {
        if (!member)
            member = fallback;
    };
    fill(t.open, real.open);
    fill(t.read, real.read);
    fill(t.write, real.write);
    fill(t.poll, real.poll);
    fill(t.ioctl, real.ioctl);
    fill(t.tcflush, real.tcflush);
    fill(t.tcgetattr, real.tcgetattr);
    fill(t.tcsetattr, real.tcsetattr);
    fill(t.flock, real.flock);
    return t;
}

// An open port descriptor with what is needed to leave the port as it was found: its settings,
// modem lines and driver flags before the program changed them, and the program's lock file.
// Closing it clears the exclusive mode, puts them back, closes the descriptor and removes the
// lock file; a pseudo-terminal whose far end stays open otherwise keeps TIOCEXCL and refuses the
// next non-root program.
class PortHandle {
public:
    PortHandle(UniqueFd fd, SerialSystemCalls calls) : fd_(std::move(fd)), calls_(std::move(calls))
    {
    }
    ~PortHandle() { Close(); }
    PortHandle(const PortHandle&) = delete;
    PortHandle& operator=(const PortHandle&) = delete;

    int Fd() const { return fd_.Get(); }
    const SerialSystemCalls& Calls() const { return calls_; }
    PortLockFile& Lock() { return lock_; }

    // Remembers the settings as found; false when the port has none (not a terminal).
    bool SaveSettings()
    {
        int r;
        do {
            r = calls_.tcgetattr(fd_.Get(), &settings_);
        } while (r < 0 && errno == EINTR);
        if (r != 0)
            return false;
        haveSettings_ = true;
        haveModem_ = IoctlRetrying(calls_, fd_.Get(), TIOCMGET, &modem_) == 0;
        return true;
    }
    void SetExclusive()
    {
        exclusive_ =
            IoctlRetrying(calls_, fd_.Get(), TIOCEXCL, nullptr) == 0; // refused by some drivers
    }
    // The driver's low-latency mode, when it has one; the flags as found are kept.
    void SetLowLatency()
    {
        serial_struct serial{};
        if (IoctlRetrying(calls_, fd_.Get(), TIOCGSERIAL, &serial) != 0)
            return;
        serial_ = serial;
        serial.flags |= ASYNC_LOW_LATENCY;
        haveSerial_ = serial.flags != serial_.flags &&
                      IoctlRetrying(calls_, fd_.Get(), TIOCSSERIAL, &serial) == 0;
    }

    void Close()
    {
        if (!fd_.Valid())
            return;
        const int fd = fd_.Get();
        // Best effort: a lost line refuses all of it, and there is nothing left to put back.
        if (haveSerial_)
            IoctlRetrying(calls_, fd, TIOCSSERIAL, &serial_);
        if (haveSettings_) {
            int r;
            do {
                r = calls_.tcsetattr(fd, TCSANOW, &settings_);
            } while (r < 0 && errno == EINTR);
        }
        if (haveModem_) {
            int lines = modem_ & (TIOCM_DTR | TIOCM_RTS);
            IoctlRetrying(calls_, fd, TIOCMBIS, &lines);
            lines = ~modem_ & (TIOCM_DTR | TIOCM_RTS);
            IoctlRetrying(calls_, fd, TIOCMBIC, &lines);
        }
        if (exclusive_)
            IoctlRetrying(calls_, fd, TIOCNXCL, nullptr);
        fd_.Reset(); // also releases the flock
        lock_.Release();
    }

private:
    UniqueFd fd_;
    const SerialSystemCalls calls_;
    PortLockFile lock_;
    termios settings_{};
    bool haveSettings_ = false;
    int modem_ = 0;
    bool haveModem_ = false;
    serial_struct serial_{};
    bool haveSerial_ = false;
    bool exclusive_ = false;
};

class TermiosLine final : public SerialLine {
public:
    TermiosLine(std::unique_ptr<PortHandle> port, const Event* cancel)
        : port_(std::move(port)), fd_(port_->Fd()), cancel_(cancel), calls_(port_->Calls())
    {
    }
    ~TermiosLine() override { port_->Close(); }

    Result SetRts(bool on) override { return SetModemLine(TIOCM_RTS, on); }
    Result SetDtr(bool on) override { return SetModemLine(TIOCM_DTR, on); }
    Result Flush(SerialQueues queues) override;
    Result Write(const uint8_t* data, size_t size, int timeoutMs, size_t* written) override;
    Result Read(uint8_t* buffer, size_t size, int timeoutMs, size_t* received) override;
    Result Pause(int timeoutMs) override;
    bool IsLost() const override { return lost_.load(std::memory_order_acquire); }

private:
    Result Lose()
    {
        lost_.store(true, std::memory_order_release);
        return E_HANDLE;
    }
    // Waits until the descriptor reports `events`, the cancel event is signalled or the
    // deadline passes.
    DescriptorWait WaitReady(short events, Clock::time_point deadline);
    Result SetModemLine(int bits, bool on);

    const std::unique_ptr<PortHandle> port_;
    const int fd_;
    const Event* const cancel_;
    const SerialSystemCalls& calls_; // the table the port handle keeps
    std::atomic<bool> lost_{false};
};

DescriptorWait TermiosLine::WaitReady(short events, Clock::time_point deadline)
{
    const DescriptorWait wait = WaitDescriptor(calls_.poll, fd_, events, cancel_, deadline);
    if (wait == DescriptorWait::HungUp)
        Lose();
    return wait;
}

Result TermiosLine::Pause(int timeoutMs)
{
    if (IsLost())
        return E_HANDLE;
    // No events asked for: poll() still reports a hang-up.
    return PauseResult(WaitReady(0, Clock::now() + std::chrono::milliseconds(timeoutMs)));
}

Result TermiosLine::SetModemLine(int bits, bool on)
{
    if (IsLost())
        return E_HANDLE;
    int r;
    do {
        r = calls_.ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits);
    } while (r < 0 && errno == EINTR);
    if (r == 0 || errno == ENOTTY || errno == EINVAL)
        return S_OK;
    return IsLossError(errno) ? Lose() : E_FAIL;
}

Result TermiosLine::Flush(SerialQueues queues)
{
    if (IsLost())
        return E_HANDLE;
    const int which = queues == SerialQueues::Input    ? TCIFLUSH
                      : queues == SerialQueues::Output ? TCOFLUSH
                                                       : TCIOFLUSH;
    int r;
    do {
        r = calls_.tcflush(fd_, which);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return S_OK;
    return IsLossError(errno) ? Lose() : E_FAIL;
}

Result TermiosLine::Write(const uint8_t* data, size_t size, int timeoutMs, size_t* written)
{
    size_t done = 0;
    const auto finish = [&](Result r) {
        if (written)
            *written = done;
        return r;
    };
    if (IsLost())
        return finish(E_HANDLE);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (done < size) {
        const ssize_t n = calls_.write(fd_, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (Clock::now() >= deadline)
                return finish(E_ABORT);
            continue;
        }
        if (n < 0 && errno != EAGAIN)
            return finish(IsLossError(errno) ? Lose() : E_FAIL);
        // The driver's queue is full: wait until it takes more.
        switch (WaitReady(POLLOUT, deadline)) {
        case DescriptorWait::Ready: break;
        case DescriptorWait::TimedOut:
        case DescriptorWait::Cancelled: return finish(E_ABORT);
        case DescriptorWait::HungUp: return finish(E_HANDLE);
        case DescriptorWait::Error: return finish(E_FAIL);
        }
    }
    return finish(S_OK);
}

Result TermiosLine::Read(uint8_t* buffer, size_t size, int timeoutMs, size_t* received)
{
    size_t done = 0;
    const auto finish = [&](Result r) {
        if (received)
            *received = done;
        return r;
    };
    if (IsLost())
        return finish(E_HANDLE);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Clock::time_point lastByte;
    while (done < size) {
        // Once a byte has arrived, the gap after the last byte ends the read, unless the total
        // time-out comes first.
        auto until = deadline;
        bool gapWait = false;
        if (done > 0 && lastByte + std::chrono::milliseconds(kInterByteGapMs) <= deadline) {
            until = lastByte + std::chrono::milliseconds(kInterByteGapMs);
            gapWait = true;
        }
        switch (WaitReady(POLLIN, until)) {
        case DescriptorWait::Ready: break;
        case DescriptorWait::TimedOut: return finish(gapWait ? S_OK : E_ABORT);
        case DescriptorWait::Cancelled: return finish(E_ABORT);
        case DescriptorWait::HungUp: return finish(E_HANDLE);
        case DescriptorWait::Error: return finish(E_FAIL);
        }
        const ssize_t n = calls_.read(fd_, buffer + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            lastByte = Clock::now();
            continue;
        }
        // With VMIN = VTIME = 0 a read without data returns 0; after poll() reported the line
        // readable, 0 means end of file: the far end hung up.
        if (n == 0)
            return finish(Lose());
        if (errno == EINTR || errno == EAGAIN)
            continue;
        return finish(IsLossError(errno) ? Lose() : E_FAIL);
    }
    return finish(S_OK);
}

// 38400 baud 8N1 raw without flow control; the line's own time-outs replace VMIN/VTIME.
bool ConfigureLine(const SerialSystemCalls& calls, int fd)
{
    termios tio{};
    if (calls.tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB | CSIZE);
    tio.c_cflag |= CS8;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, B38400) != 0 || cfsetospeed(&tio, B38400) != 0)
        return false;
    int r;
    do {
        r = calls.tcsetattr(fd, TCSANOW, &tio);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

} // namespace

const SerialSystemCalls& PosixSerialSystemCalls()
{
    static const SerialSystemCalls calls{
        [](const char* path, int flags) { return ::open(path, flags); },
        [](int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); },
        [](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
        [](pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); },
        [](int fd, unsigned long request, void* argument) {
            return ::ioctl(fd, request, argument);
        },
        [](int fd, int queues) { return ::tcflush(fd, queues); },
        [](int fd, termios* settings) { return ::tcgetattr(fd, settings); },
        [](int fd, int when, const termios* settings) { return ::tcsetattr(fd, when, settings); },
        [](int fd, int operation) { return ::flock(fd, operation); },
    };
    return calls;
}

Result PauseResult(DescriptorWait wait)
{
    switch (wait) {
    case DescriptorWait::Ready:
    case DescriptorWait::TimedOut: return S_OK;
    case DescriptorWait::Cancelled: return E_ABORT;
    case DescriptorWait::HungUp: return E_HANDLE;
    case DescriptorWait::Error: break;
    }
    return E_FAIL;
}

const char* SerialOpenErrorText(SerialOpenError reason)
{
    switch (reason) {
    case SerialOpenError::None: return "ok";
    case SerialOpenError::NoPermission: return "no permission";
    case SerialOpenError::Busy: return "busy";
    case SerialOpenError::Missing: return "missing";
    case SerialOpenError::NotSerial: return "not a serial port";
    case SerialOpenError::Other: break;
    }
    return "cannot be opened";
}

std::unique_ptr<SerialLine> OpenSerialLine(const std::string& path, const Event* cancel,
                                           SerialOpenFailure* failure,
                                           const SerialSystemCalls& givenCalls,
                                           const PortGuardOptions& guard)
{
    const auto fail = [&](SerialOpenError reason, int error,
                          PortHolder holder = {}) -> std::unique_ptr<SerialLine> {
        if (failure)
            *failure = SerialOpenFailure{reason, error, std::move(holder)};
        return nullptr;
    };
    // Another program's port is not touched at all: no open, no settings, no byte.
    const std::string node = ResolveDeviceNode(path);
    if (std::optional<PortHolder> holder = FindLockHolder(node, guard))
        return fail(SerialOpenError::Busy, EBUSY, std::move(*holder));
    if (std::optional<PortHolder> holder = FindProcessHoldingNode(node, guard))
        return fail(SerialOpenError::Busy, EBUSY, std::move(*holder));

    const SerialSystemCalls calls = Completed(givenCalls);
    UniqueFd fd;
    do {
        fd.Reset(calls.open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    } while (!fd.Valid() && errno == EINTR);
    if (!fd.Valid())
        return fail(ReasonOfOpenError(errno), errno);

    // The flock comes first: a port refused here is closed without any change.
    int r;
    do {
        r = calls.flock(fd.Get(), LOCK_EX | LOCK_NB);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == EWOULDBLOCK)
        return fail(SerialOpenError::Busy, EWOULDBLOCK);
    auto port = std::make_unique<PortHandle>(std::move(fd), calls);
    if (port->Lock().Acquire(node, guard) == PortLockFile::Outcome::Held)
        return fail(SerialOpenError::Busy, EBUSY, port->Lock().Holder()); // locked meanwhile
    if (!port->SaveSettings())
        return fail(SerialOpenError::NotSerial, errno);
    port->SetExclusive();
    if (!ConfigureLine(port->Calls(), port->Fd()))
        return fail(SerialOpenError::NotSerial, errno); // the port handle puts settings back
    // FTDI-like adapters otherwise hold received bytes for up to 16 ms; without the setting
    // (pseudo-terminals, some drivers) the line works as it is.
    port->SetLowLatency();
    if (failure)
        *failure = SerialOpenFailure{};
    return std::make_unique<TermiosLine>(std::move(port), cancel);
}
