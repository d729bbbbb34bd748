// ser2net, the real network serial server, run by a test on 127.0.0.1 in front of simulated
// lines: its own configuration file (YAML, ser2net 4), one connection per line, each on a free
// port, started and killed by the test or benchmark.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace q5remote {

// The ser2net program, empty when it is not installed.
inline std::string Ser2netProgram()
{
    for (const char* candidate :
         {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

inline constexpr const char* kSer2netMissing =
    "ser2net is not installed (Debian package ser2net, added by scripts/install-deps.sh): "
    "the tests against it do not run";

// A TCP port on 127.0.0.1 that nothing listens on now.
inline int FreeLocalPort()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

// True when a socket listens on 127.0.0.1:port (read from /proc/net/tcp, so that the check does
// not connect, which would make ser2net open its device).
inline bool IsListening(int port)
{
    std::ifstream in("/proc/net/tcp");
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    std::getline(in, line); // heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

enum class Mode { Raw, Rfc2217 };

inline const char* ModeName(Mode mode)
{
    return mode == Mode::Raw ? "raw" : "rfc2217";
}

// One ser2net process with one connection per added line.
class Ser2netServer {
public:
    struct Connection {
        Mode mode;
        std::string device; // the pseudo-terminal's slave path
        int port;
        bool chardelay;
        std::string Url() const
        {
            return std::string(mode == Mode::Raw ? "tcp" : "rfc2217") +
                   "://127.0.0.1:" + std::to_string(port);
        }
    };

    explicit Ser2netServer(std::string folder) : folder_(std::move(folder)) {}
    ~Ser2netServer() { Kill(SIGTERM); }
    Ser2netServer(const Ser2netServer&) = delete;
    Ser2netServer& operator=(const Ser2netServer&) = delete;

    // Adds a connection before Start; returns its URL.
    std::string Add(Mode mode, const std::string& device, bool chardelay = false)
    {
        connections_.push_back({mode, device, FreeLocalPort(), chardelay});
        return connections_.back().Url();
    }
    const std::vector<Connection>& Connections() const { return connections_; }
    std::string ConfigPath() const { return folder_ + "/ser2net.yaml"; }

    // Writes the configuration and starts ser2net in the foreground (-n), without UUCP locks
    // (-u: the test's pseudo-terminals are not the system's ports). True once every port listens.
    bool Start()
    {
        std::ofstream config(ConfigPath());
        config << "%YAML 1.1\n---\n";
        for (size_t i = 0; i < connections_.size(); ++i) {
            const Connection& c = connections_[i];
            config << "connection: &line" << i << "\n"
                   << "    accepter: " << (c.mode == Mode::Raw ? "tcp" : "telnet(rfc2217),tcp")
                   << ",127.0.0.1," << c.port << "\n"
                   << "    connector: serialdev," << c.device << ",38400n81,local\n"
                   << "    options:\n"
                   << "      kickolduser: false\n"
                   << "      chardelay: " << (c.chardelay ? "true" : "false") << "\n";
        }
        config.close();
        if (!config)
            return false;
        const std::string program = Ser2netProgram();
        const std::string log = folder_ + "/ser2net.log";
        const std::string path = ConfigPath();
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execl(program.c_str(), program.c_str(), "-n", "-u", "-c", path.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            bool all = true;
            for (const Connection& c : connections_)
                all = all && IsListening(c.port);
            if (all)
                return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Ends ser2net with the signal and waits for it; SIGKILL gives it no time to say goodbye.
    void Kill(int signal = SIGKILL)
    {
        if (pid_ <= 0)
            return;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool Running() const { return pid_ > 0; }

    std::string Log() const
    {
        std::ifstream in(folder_ + "/ser2net.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string folder_;
    std::vector<Connection> connections_;
    pid_t pid_ = -1;
};

} // namespace q5remote
