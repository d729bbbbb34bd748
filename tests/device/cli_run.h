// Runs q5vrkd-cli as a program (no shell) and collects its exit status and output; for the
// tests of its commands against simulated lines.
#pragma once

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace clirun {

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::vector<char*> Argv(std::vector<std::string>& all)
{
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs the program to its end (killed after 120 s).
inline CliRun RunCli(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {Q5VRKD_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv = Argv(all);
    CliRun run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 1000) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (open > 0)
        kill(pid, SIGKILL);
    for (const pollfd& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Starts the program with its output thrown away; the caller waits for (or kills) the pid.
inline pid_t StartCli(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {Q5VRKD_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv = Argv(all);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    return pid;
}

} // namespace clirun
