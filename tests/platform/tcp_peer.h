// A TCP peer on 127.0.0.1 for tests of the network serial line: it listens on a free port,
// accepts one connection at a time and reads and writes plain bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class TcpPeer {
public:
    TcpPeer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listening socket: " << strerror(errno);
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~TcpPeer()
    {
        CloseConnection();
        if (listener_ >= 0)
            close(listener_);
    }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    int Port() const { return port_; }
    std::string Url(const std::string& scheme) const
    {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }
    // Stops listening: a connection attempt is then refused.
    void StopListening()
    {
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
    }

    // Accepts the next connection (the client's connect completes before this, from the
    // backlog). False when none came within the time.
    bool Accept(int timeoutMs = 2000)
    {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        CloseConnection();
        connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return connection_ >= 0;
    }
    int Connection() const { return connection_; }

    // Sends all bytes; false when the connection refused them (the client may have closed it,
    // which a server must take).
    bool Send(const std::vector<uint8_t>& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until `count` bytes arrived or the time is up; returns what came.
    std::vector<uint8_t> Receive(size_t count, int timeoutMs = 1000)
    {
        std::vector<uint8_t> bytes;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{connection_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
                break;
            uint8_t buffer[4096];
            const ssize_t n =
                recv(connection_, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }
    // Waits up to timeoutMs for bytes and returns those there then (at most 4096).
    std::vector<uint8_t> ReceiveSome(int timeoutMs)
    {
        pollfd p{connection_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return {};
        uint8_t buffer[4096];
        const ssize_t n = recv(connection_, buffer, sizeof buffer, 0);
        return n > 0 ? std::vector<uint8_t>(buffer, buffer + n) : std::vector<uint8_t>();
    }
    // Reads until `pattern` has been received (the bytes up to and with it are returned), or
    // the time is up (all received is returned).
    std::vector<uint8_t> ReceiveThrough(const std::vector<uint8_t>& pattern, int timeoutMs = 2000)
    {
        std::vector<uint8_t> bytes;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end()) ==
               bytes.end()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{connection_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
                break;
            uint8_t b;
            if (recv(connection_, &b, 1, 0) != 1)
                break;
            bytes.push_back(b);
        }
        return bytes;
    }
    // Closes the connection: with reset true the kernel sends RST instead of FIN.
    void CloseConnection(bool reset = false)
    {
        if (connection_ < 0)
            return;
        if (reset) {
            linger l{1, 0};
            setsockopt(connection_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(connection_);
        connection_ = -1;
    }

private:
    int listener_ = -1;
    int connection_ = -1;
    int port_ = 0;
};

inline bool Contains(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& pattern)
{
    return std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end()) != bytes.end();
}
