#include "platform/tcp_serial_line.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/telnet_codec.h"
#include "platform/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using telnet::ComPortCommand;

constexpr std::string_view kRawScheme = "tcp://";
constexpr std::string_view kRfc2217Scheme = "rfc2217://";
constexpr uint32_t kBaudRate = 38400;
constexpr uint8_t kDataBits = 8;
constexpr size_t kReceiveChunk = 4096;
// At most this much is read from the socket in one go, so that a flooding server cannot hold a
// read for ever; data beyond kMaxPending unread bytes is dropped, as a full input queue drops it
// (a real line brings 3.8 kB a second); a server that does not take our answers to its telnet
// requests until kMaxQueued bytes wait is not a serial port server.
constexpr int kReceiveChunksAtOnce = 16;
constexpr size_t kMaxPending = 65536;
constexpr size_t kMaxQueued = 65536;

// Errors after which the connection is gone.
bool IsLossError(int error)
{
    switch (error) {
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case EPIPE:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EIO: return true;
    default: return false;
    }
}

bool IsDigits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void SetOption(int fd, int level, int name, int value)
{
    setsockopt(fd, level, name, &value, sizeof value); // an option the kernel lacks is not needed
}

class TcpLine final : public TcpSerialLine {
public:
    TcpLine(UniqueFd socket, RemoteProtocol protocol, const Event* cancel,
            const TcpSystemCalls& calls)
        : socket_(std::move(socket)), fd_(socket_.Get()), protocol_(protocol), cancel_(cancel),
          calls_(calls), codec_(protocol == RemoteProtocol::Rfc2217)
    {
    }
    // The opening steps; each returns the reason of a failure, None on success.
    SerialOpenError WatchForRefusal();
    SerialOpenError Negotiate();

    RemoteProtocol Protocol() const override { return protocol_; }
    bool HasModemLines() const override { return modemLines_; }

    Result SetRts(bool) override { return IsLost() ? E_HANDLE : S_OK; }
    Result SetDtr(bool) override { return IsLost() ? E_HANDLE : S_OK; }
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
    bool Telnet() const { return protocol_ == RemoteProtocol::Rfc2217; }
    DescriptorWait WaitReady(short events, Clock::time_point deadline);
    // Reads what the socket holds now (without waiting), decodes it into pending_ and queues the
    // codec's answers. S_OK (also when nothing was there), E_HANDLE when the line is lost,
    // E_FAIL for another error.
    Result ReceiveNow();
    // Sends out_ until it is empty or the deadline passes (a passed deadline still sends what
    // the socket takes at once). `sent` counts the bytes taken from out_.
    Result SendQueued(Clock::time_point deadline, size_t* sent = nullptr);
    // Waits until `done` says so, the deadline passes, the line is lost or cancelled, receiving
    // and answering meanwhile.
    DescriptorWait ReceiveUntil(Clock::time_point deadline, const std::function<bool()>& done);

    const UniqueFd socket_;
    const int fd_;
    const RemoteProtocol protocol_;
    const Event* const cancel_;
    const TcpSystemCalls calls_;
    telnet::Codec codec_;
    std::atomic<bool> lost_{false};
    bool modemLines_ = false;
    std::vector<uint8_t> pending_; // data received and not read yet
    size_t pendingStart_ = 0;
    std::vector<uint8_t> out_; // bytes for the server not sent yet; always whole telnet units
};

DescriptorWait TcpLine::WaitReady(short events, Clock::time_point deadline)
{
    // A reset connection reports POLLERR (and POLLHUP); a closed one only becomes readable,
    // and the zero-byte read says so.
    const DescriptorWait wait = WaitDescriptor(calls_.poll, fd_, events, cancel_, deadline);
    if (wait == DescriptorWait::HungUp)
        Lose();
    return wait;
}

Result TcpLine::ReceiveNow()
{
    uint8_t chunk[kReceiveChunk];
    for (int chunks = 0; chunks < kReceiveChunksAtOnce; ++chunks) {
        const ssize_t n = calls_.recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0)
            return Lose();
        if (n < 0) {
            if (errno == EINTR) {
                --chunks;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return IsLossError(errno) ? Lose() : E_FAIL;
        }
        // Acknowledged at once, not after the 40 ms of a delayed ACK: a server sending with
        // Nagle's algorithm (ser2net) holds a bus's answer back until the echo before it is
        // acknowledged. The kernel leaves quick-ACK mode by itself, so it is set after each read.
        SetOption(fd_, IPPROTO_TCP, TCP_QUICKACK, 1);
        if (pendingStart_ == pending_.size()) {
            pending_.clear();
            pendingStart_ = 0;
        } else if (pendingStart_ > kMaxPending) {
            pending_.erase(pending_.begin(),
                           pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
            pendingStart_ = 0;
        }
        if (Telnet()) {
            std::vector<uint8_t> replies;
            codec_.Decode({chunk, static_cast<size_t>(n)}, pending_, replies);
            out_.insert(out_.end(), replies.begin(), replies.end());
        } else {
            pending_.insert(pending_.end(), chunk, chunk + n);
        }
        if (pending_.size() - pendingStart_ > kMaxPending)
            pending_.resize(pendingStart_ + kMaxPending);
        if (out_.size() > kMaxQueued)
            return Lose();
        if (static_cast<size_t>(n) < sizeof chunk)
            break;
    }
    // The codec's answers go out at once; what the socket does not take waits for the next send.
    if (!out_.empty() && SendQueued(Clock::now()) == E_HANDLE)
        return E_HANDLE;
    return S_OK;
}

Result TcpLine::SendQueued(Clock::time_point deadline, size_t* sent)
{
    size_t total = 0;
    const auto finish = [&](Result r) {
        if (sent)
            *sent = total;
        return r;
    };
    while (!out_.empty()) {
        const ssize_t n = calls_.send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out_.erase(out_.begin(), out_.begin() + n);
            total += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (Clock::now() >= deadline)
                return finish(E_ABORT);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return finish(IsLossError(errno) ? Lose() : E_FAIL);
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

DescriptorWait TcpLine::ReceiveUntil(Clock::time_point deadline, const std::function<bool()>& done)
{
    while (!done()) {
        const DescriptorWait w = WaitReady(POLLIN, deadline);
        if (w != DescriptorWait::Ready)
            return w;
        const Result r = ReceiveNow();
        if (r == E_HANDLE)
            return DescriptorWait::HungUp;
        if (Failed(r))
            return DescriptorWait::Error;
        // A server that never stops sending keeps the socket readable: the deadline ends it.
        if (!done() && Clock::now() >= deadline)
            return DescriptorWait::TimedOut;
    }
    return DescriptorWait::Ready;
}

Result TcpLine::Flush(SerialQueues queues)
{
    if (IsLost())
        return E_HANDLE;
    if (queues == SerialQueues::Output)
        return S_OK; // a timed-out write has already dropped what it could not send
    const Result r = ReceiveNow();
    pending_.clear();
    pendingStart_ = 0;
    return r;
}

Result TcpLine::Write(const uint8_t* data, size_t size, int timeoutMs, size_t* written)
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
    // Bytes still queued before this write's data (answers to the server, the rest of an
    // escape), then the data, with the end of each data byte's encoding.
    const size_t base = out_.size();
    std::vector<size_t> ends(size);
    for (size_t i = 0; i < size; ++i) {
        if (Telnet())
            codec_.EncodeData({data + i, 1}, out_);
        else
            out_.push_back(data[i]);
        ends[i] = out_.size() - base;
    }
    size_t sent = 0;
    const Result r = SendQueued(deadline, &sent);
    const size_t dataSent = sent > base ? sent - base : 0;
    done = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), dataSent) - ends.begin());
    if (r == S_OK || r == E_HANDLE)
        return finish(r);
    // Not all sent: the data not begun is dropped, as a cancelled write; the queued bytes before
    // it and the rest of a data byte's escape already begun must still go out.
    if (sent < base) {
        out_.resize(base - sent);
    } else {
        const size_t unitEnd = done < size ? ends[done] : dataSent;
        const size_t unitStart = done == 0 ? 0 : ends[done - 1];
        out_.resize(dataSent > unitStart ? unitEnd - dataSent : 0);
    }
    return finish(r);
}

Result TcpLine::Read(uint8_t* buffer, size_t size, int timeoutMs, size_t* received)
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
    for (;;) {
        const size_t available = pending_.size() - pendingStart_;
        if (available > 0) {
            const size_t take = std::min(available, size - done);
            std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_), take,
                        buffer + done);
            pendingStart_ += take;
            done += take;
            lastByte = Clock::now();
        }
        if (done == size)
            return finish(S_OK);
        // Data that came with the close has been delivered; now the loss shows.
        if (IsLost())
            return finish(E_HANDLE);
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
        if (const Result r = ReceiveNow(); Failed(r) && r != E_HANDLE)
            return finish(E_FAIL);
    }
}

Result TcpLine::Pause(int timeoutMs)
{
    if (IsLost())
        return E_HANDLE;
    // What arrives meanwhile (the answers of a block read) is kept for the next reads.
    return PauseResult(
        ReceiveUntil(Clock::now() + std::chrono::milliseconds(timeoutMs), [] { return false; }));
}

SerialOpenError TcpLine::WatchForRefusal()
{
    const DescriptorWait w = ReceiveUntil(
        Clock::now() + std::chrono::milliseconds(kRemoteRefusalWatchMs), [] { return false; });
    if (w == DescriptorWait::HungUp)
        return SerialOpenError::Busy;
    if (w == DescriptorWait::Cancelled || w == DescriptorWait::Error)
        return SerialOpenError::Other;
    return SerialOpenError::None;
}

SerialOpenError TcpLine::Negotiate()
{
    // A server that takes the connection and then closes or resets it has refused it.
    const auto lostReason = [] { return SerialOpenError::Busy; };
    codec_.Start(out_);
    auto deadline = Clock::now() + std::chrono::milliseconds(kRemoteNegotiationTimeoutMs);
    if (SendQueued(deadline) == E_HANDLE)
        return lostReason();
    DescriptorWait w = ReceiveUntil(
        deadline, [this] { return codec_.ComPortAccepted() || codec_.ComPortRefused(); });
    if (w == DescriptorWait::HungUp)
        return lostReason();
    if (w != DescriptorWait::Ready)
        return w == DescriptorWait::TimedOut ? SerialOpenError::NotSerial : SerialOpenError::Other;
    if (!codec_.ComPortAccepted())
        return SerialOpenError::NotSerial;

    const uint8_t baud[4] = {static_cast<uint8_t>(kBaudRate >> 24),
                             static_cast<uint8_t>(kBaudRate >> 16),
                             static_cast<uint8_t>(kBaudRate >> 8), static_cast<uint8_t>(kBaudRate)};
    const auto command = [this](ComPortCommand c, std::initializer_list<uint8_t> value) {
        telnet::Codec::EncodeComPort(c, {value.begin(), value.size()}, out_);
    };
    telnet::Codec::EncodeComPort(ComPortCommand::SetBaudRate, baud, out_);
    command(ComPortCommand::SetDataSize, {kDataBits});
    command(ComPortCommand::SetParity, {telnet::kParityNone});
    command(ComPortCommand::SetStopSize, {telnet::kStopBitsOne});
    command(ComPortCommand::SetControl, {telnet::kControlNoFlowOutbound});
    command(ComPortCommand::SetControl, {telnet::kControlNoFlowInbound});
    command(ComPortCommand::SetControl, {telnet::kControlDtrOff});
    command(ComPortCommand::SetControl, {telnet::kControlRtsOff});
    // No notifications of line and modem state: nothing here would read them.
    command(ComPortCommand::SetLineStateMask, {0});
    command(ComPortCommand::SetModemStateMask, {0});
    command(ComPortCommand::PurgeData, {telnet::kPurgeBoth});
    if (SendQueued(deadline) == E_HANDLE)
        return lostReason();

    // The answers come in the order the server completes them, not in the order asked.
    bool baudOk = false, sizeOk = false, parityOk = false, stopOk = false, purged = false;
    bool dtr = false, rts = false, settingRefused = false;
    const auto take = [&] {
        for (const telnet::ComPortReply& reply : codec_.TakeComPortReplies()) {
            const uint8_t first = reply.value.empty() ? 0 : reply.value[0];
            switch (reply.command) {
            case ComPortCommand::SetBaudRate:
                if (reply.value.size() == 4) {
                    const uint32_t v = (uint32_t{reply.value[0]} << 24) |
                                       (uint32_t{reply.value[1]} << 16) |
                                       (uint32_t{reply.value[2]} << 8) | reply.value[3];
                    baudOk = v == kBaudRate;
                    settingRefused |= !baudOk;
                }
                break;
            case ComPortCommand::SetDataSize:
                sizeOk = first == kDataBits;
                settingRefused |= !sizeOk;
                break;
            case ComPortCommand::SetParity:
                parityOk = first == telnet::kParityNone;
                settingRefused |= !parityOk;
                break;
            case ComPortCommand::SetStopSize:
                stopOk = first == telnet::kStopBitsOne;
                settingRefused |= !stopOk;
                break;
            case ComPortCommand::SetControl:
                dtr |= first == telnet::kControlDtrOff;
                rts |= first == telnet::kControlRtsOff;
                break;
            case ComPortCommand::PurgeData: purged = true; break;
            default: break;
            }
        }
        return settingRefused || (baudOk && sizeOk && parityOk && stopOk && purged);
    };
    w = ReceiveUntil(deadline, take);
    if (w == DescriptorWait::HungUp)
        return lostReason();
    if (w == DescriptorWait::Cancelled || w == DescriptorWait::Error)
        return SerialOpenError::Other;
    if (settingRefused || w == DescriptorWait::TimedOut)
        return SerialOpenError::NotSerial;
    // Settings answered; the modem lines get a short grace, since a server without them (a
    // pseudo-terminal behind it) never answers.
    deadline = Clock::now() + std::chrono::milliseconds(kRemoteModemLineGraceMs);
    w = ReceiveUntil(deadline, [&] {
        take();
        return dtr && rts;
    });
    if (w == DescriptorWait::HungUp)
        return lostReason();
    if (w == DescriptorWait::Cancelled || w == DescriptorWait::Error)
        return SerialOpenError::Other;
    modemLines_ = dtr && rts;
    return SerialOpenError::None;
}

} // namespace

bool IsRemotePortName(std::string_view name)
{
    return name.starts_with(kRawScheme) || name.starts_with(kRfc2217Scheme);
}

std::optional<RemotePortAddress> ParseRemotePortUrl(std::string_view url)
{
    RemotePortAddress address;
    if (url.starts_with(kRawScheme)) {
        address.protocol = RemoteProtocol::Raw;
        url.remove_prefix(kRawScheme.size());
    } else if (url.starts_with(kRfc2217Scheme)) {
        address.protocol = RemoteProtocol::Rfc2217;
        url.remove_prefix(kRfc2217Scheme.size());
    } else {
        return std::nullopt;
    }
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; }))
        return std::nullopt;
    std::string_view host;
    std::string_view port;
    if (url.starts_with('[')) {
        const size_t close = url.find(']');
        if (close == std::string_view::npos || close + 1 >= url.size() || url[close + 1] != ':')
            return std::nullopt;
        host = url.substr(1, close - 1);
        port = url.substr(close + 2);
        if (host.find(':') == std::string_view::npos)
            return std::nullopt; // brackets hold an IPv6 address only
    } else {
        const size_t colon = url.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = url.substr(0, colon);
        port = url.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("/[]@?#") != std::string_view::npos || !IsDigits(port) ||
        port.size() > 5 || port[0] == '0')
        return std::nullopt;
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535)
        return std::nullopt;
    address.host = std::string(host);
    address.port = std::string(port);
    return address;
}

std::vector<std::string> ParseRemotePortList(std::string_view text,
                                             std::vector<std::string>* rejected)
{
    std::vector<std::string> urls;
    while (!text.empty()) {
        const size_t end = std::min(text.find(';'), text.size());
        std::string_view entry = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
            entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
            entry.remove_suffix(1);
        if (entry.empty())
            continue;
        if (!ParseRemotePortUrl(entry)) {
            if (rejected)
                rejected->emplace_back(entry);
        } else if (std::find(urls.begin(), urls.end(), entry) == urls.end()) {
            urls.emplace_back(entry);
        }
    }
    return urls;
}

const TcpSystemCalls& PosixTcpSystemCalls()
{
    static const TcpSystemCalls calls{
        [](const char* host, const char* service, const addrinfo* hints, addrinfo** found) {
            return ::getaddrinfo(host, service, hints, found);
        },
        [](int fd, const sockaddr* address, socklen_t length) {
            return ::connect(fd, address, length);
        },
        [](int fd, void* buffer, size_t size, int flags) {
            return ::recv(fd, buffer, size, flags);
        },
        [](int fd, const void* data, size_t size, int flags) {
            return ::send(fd, data, size, flags);
        },
        [](pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); },
    };
    return calls;
}

namespace {

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The name lookup of a remote port. getaddrinfo() itself cannot be cancelled and may wait for
// the resolver's own time-outs, so with a cancel event it runs on a thread of its own and the
// opening waits for its end or the cancel; a lookup given up on frees its answer when it ends.
struct Lookup {
    std::mutex mutex;
    bool abandoned = false;
    int result = EAI_FAIL;
    addrinfo* found = nullptr;
    Event finished;
};

AddressList ResolveRemoteHost(const TcpSystemCalls& calls, const RemotePortAddress& address,
                              const Event* cancel, int* error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    *error = EHOSTUNREACH;
    const auto lookup = std::make_shared<Lookup>();
    const auto run = [lookup, hints, host = address.host, port = address.port,
                      call = calls.getaddrinfo] {
        addrinfo* found = nullptr;
        const int result = call(host.c_str(), port.c_str(), &hints, &found);
        const std::lock_guard lock(lookup->mutex);
        if (lookup->abandoned) {
            if (result == 0 && found)
                freeaddrinfo(found);
            return;
        }
        lookup->result = result;
        lookup->found = found;
        lookup->finished.Set();
    };
    bool started = false;
    if (cancel && lookup->finished.Valid()) {
        try {
            std::thread(run).detach();
            started = true;
        } catch (const std::system_error&) {
            // No thread to be had: look the name up here, as without a cancel event.
        }
    }
    if (!started) {
        run();
    } else if (WaitDescriptor(calls.poll, lookup->finished.Fd(), POLLIN, cancel,
                              Clock::time_point::max()) != DescriptorWait::Ready) {
        const std::lock_guard lock(lookup->mutex);
        if (!lookup->finished.IsSet()) {
            lookup->abandoned = true;
            *error = ECANCELED;
            return AddressList(nullptr, freeaddrinfo);
        }
    }
    const std::lock_guard lock(lookup->mutex);
    AddressList found(lookup->result == 0 ? lookup->found : nullptr, freeaddrinfo);
    if (found)
        *error = 0;
    return found;
}

} // namespace

std::unique_ptr<TcpSerialLine> OpenTcpSerialLine(const std::string& url, const Event* cancel,
                                                 SerialOpenFailure* failure,
                                                 const TcpSystemCalls& calls)
{
    const auto fail = [&](SerialOpenError reason, int error) -> std::unique_ptr<TcpSerialLine> {
        if (failure)
            *failure = SerialOpenFailure{reason, error};
        return nullptr;
    };
    const std::optional<RemotePortAddress> address = ParseRemotePortUrl(url);
    if (!address)
        return fail(SerialOpenError::NotSerial, EINVAL);

    int lookupError = 0;
    const AddressList addresses = ResolveRemoteHost(calls, *address, cancel, &lookupError);
    if (lookupError == ECANCELED)
        return fail(SerialOpenError::Other, ECANCELED);
    if (!addresses)
        return fail(SerialOpenError::Missing, EHOSTUNREACH);

    // Every address of the name in turn, all within one time limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRemoteConnectTimeoutMs);
    UniqueFd fd;
    int error = ECONNREFUSED;
    for (const addrinfo* a = addresses.get(); a != nullptr && !fd.Valid(); a = a->ai_next) {
        UniqueFd s(socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!s.Valid()) {
            error = errno;
            continue;
        }
        int r;
        do {
            r = calls.connect(s.Get(), a->ai_addr, a->ai_addrlen);
        } while (r < 0 && errno == EINTR);
        if (r < 0 && errno == EINPROGRESS) {
            switch (WaitDescriptor(calls.poll, s.Get(), POLLOUT, cancel, deadline)) {
            case DescriptorWait::Cancelled: return fail(SerialOpenError::Other, ECANCELED);
            case DescriptorWait::Ready:
            case DescriptorWait::HungUp: {
                int soError = 0;
                socklen_t length = sizeof soError;
                getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &soError, &length);
                r = soError == 0 ? 0 : -1;
                errno = soError;
                break;
            }
            case DescriptorWait::TimedOut:
                r = -1;
                errno = ETIMEDOUT;
                break;
            case DescriptorWait::Error: r = -1; break;
            }
        }
        if (r == 0)
            fd = std::move(s);
        else
            error = errno;
    }
    if (!fd.Valid()) {
        const SerialOpenError reason =
            error == EACCES || error == EPERM          ? SerialOpenError::NoPermission
            : IsLossError(error) || error == ETIMEDOUT ? SerialOpenError::Missing
                                                       : SerialOpenError::Other;
        return fail(reason, error);
    }

    // Small frames must not wait for each other (Nagle), and a dead server must show.
    SetOption(fd.Get(), IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, kRemoteKeepIdleS);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, kRemoteKeepIntervalS);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPCNT, kRemoteKeepCount);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_USER_TIMEOUT, kRemoteUserTimeoutMs);

    auto line = std::make_unique<TcpLine>(std::move(fd), address->protocol, cancel, calls);
    const SerialOpenError reason =
        address->protocol == RemoteProtocol::Rfc2217 ? line->Negotiate() : line->WatchForRefusal();
    if (reason != SerialOpenError::None)
        return fail(reason, reason == SerialOpenError::Other ? ECANCELED : 0);
    if (failure)
        *failure = SerialOpenFailure{};
    return line;
}
