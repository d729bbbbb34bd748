// The serial line of a port on a network device server (ser2net, a serial device server): a TCP
// connection named by a URL, either
//   tcp://HOST:PORT      raw: the bytes are the line's bytes; the server's port must already be
//                        set to 38400 baud 8N1 without flow control, or
//   rfc2217://HOST:PORT  telnet with the COM-PORT-OPTION (RFC 2217): on opening, the line sets
//                        the server's port to 38400 baud 8N1, no flow control, DTR and RTS off,
//                        and purges its buffers.
// HOST is a name, an IPv4 address or an IPv6 address in brackets ([::1]); PORT 1 to 65535.
//
// Transfers, time-outs, the cancel event, the results and the lost state are those of the
// SerialLine interface (serial_line.h). The differences of a network line:
//   - SetRts and SetDtr after opening change nothing on the server and return S_OK: a control
//     line switched over the network arrives out of step with the data (the server has queued
//     the frame, not sent it), so a bus behind a server needs an adapter or a server that
//     switches the direction itself (ser2net's rs485 option). HasModemLines() tells whether the
//     server answered the opening SET-CONTROL requests; a server that does not answer them
//     (ser2net on a pseudo-terminal) counts as one without modem lines.
//   - Flush discards what has arrived here and was not read yet; nothing is sent to the server.
//   - The line is lost when the server closes the connection or resets it, and when TCP gives up
//     on it (keep-alive probes unanswered, or data unacknowledged for kRemoteUserTimeoutMs).
//   - A write that times out drops what it could not send, except the rest of a telnet escape
//     already begun, which is sent with the next write.
#pragma once

#include <functional>
#include <memory>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

#include "platform/event.h"
#include "platform/serial_line.h"

enum class RemoteProtocol { Raw, Rfc2217 };

struct RemotePortAddress {
    RemoteProtocol protocol = RemoteProtocol::Raw;
    std::string host; // without the brackets of an IPv6 address
    std::string port; // decimal, 1..65535, without leading zeros
};

// True when the name starts with "tcp://" or "rfc2217://" (a remote port's name, whether or not
// the rest is well-formed). Case-sensitive, as a device path is.
bool IsRemotePortName(std::string_view name);
// The parts of a remote port's URL; none when it is not of the form above (no host, a port
// outside 1..65535 or not all digits, anything after the port, spaces or control characters).
std::optional<RemotePortAddress> ParseRemotePortUrl(std::string_view url);

// The remote ports of a list such as the RemotePorts setting: entries separated by ';', blanks
// around an entry ignored, empty entries skipped; each well-formed URL once, in order. The other
// entries go to `rejected` (optional), trimmed.
std::vector<std::string> ParseRemotePortList(std::string_view text,
                                             std::vector<std::string>* rejected = nullptr);

// Opening: the connection must be made within this time, and an RFC 2217 server must accept
// the COM-PORT-OPTION and answer the line settings within the second.
inline constexpr int kRemoteConnectTimeoutMs = 2000;
inline constexpr int kRemoteNegotiationTimeoutMs = 1000;
// Once the settings are answered, the server has this long to answer SET-CONTROL too.
inline constexpr int kRemoteModemLineGraceMs = 100;
// A raw port's server that refuses the connection (busy: ser2net writes "Port already in use"
// and closes) does so at once; the open watches for that this long.
inline constexpr int kRemoteRefusalWatchMs = 50;
// TCP keep-alive on an idle connection: first probe after 2 s, then every second, 3 probes.
inline constexpr int kRemoteKeepIdleS = 2;
inline constexpr int kRemoteKeepIntervalS = 1;
inline constexpr int kRemoteKeepCount = 3;
// Sent data unacknowledged this long loses the line (TCP_USER_TIMEOUT).
inline constexpr int kRemoteUserTimeoutMs = 5000;

// The system calls of the network line, as the POSIX calls of the same name. The line calls
// send with MSG_NOSIGNAL and recv with MSG_DONTWAIT. PosixTcpSystemCalls() calls the real ones.
struct TcpSystemCalls {
    std::function<int(const char* host, const char* service, const addrinfo* hints,
                      addrinfo** found)>
        getaddrinfo;
    std::function<int(int fd, const sockaddr* address, socklen_t length)> connect;
    std::function<ssize_t(int fd, void* buffer, size_t size, int flags)> recv;
    std::function<ssize_t(int fd, const void* data, size_t size, int flags)> send;
    std::function<int(pollfd* fds, nfds_t count, int timeoutMs)> poll;
};
const TcpSystemCalls& PosixTcpSystemCalls();

class TcpSerialLine : public SerialLine {
public:
    virtual RemoteProtocol Protocol() const = 0;
    // RFC 2217 only: the server answered SET-CONTROL for DTR and RTS when the line opened.
    virtual bool HasModemLines() const = 0;
};

// Connects to the URL and, for rfc2217://, negotiates and sets up the server's port. The cancel
// event (may be null; must outlive the line) ends the waits of the opening too. Null on failure,
// with the reason in `failure` (optional):
//   NotSerial  the URL is not a remote port's; an rfc2217:// server that refuses the
//              COM-PORT-OPTION, does not answer it in time, or keeps other line settings
//   Missing    the host name is unknown, the connection is refused or not made in time
//   Busy       the server closed the connection at once (its port is in use)
//   NoPermission, Other  as the socket calls said; Other with ECANCELED when cancelled
// Host names are resolved by the system's resolver, which may take its own time.
std::unique_ptr<TcpSerialLine>
OpenTcpSerialLine(const std::string& url, const Event* cancel, SerialOpenFailure* failure,
                  const TcpSystemCalls& calls = PosixTcpSystemCalls());
