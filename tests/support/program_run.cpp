/*
 * Runs a child with fork and execve. RunProgram builds the argument and environment arrays before
 * the fork, gives the child the write ends of two pipes, has Collect drain the read ends, then
 * reaps the child and turns its wait status into a result. StartProgram shares only the argument
 * building and leaves the reaping to its caller.
 */
#include "tests/support/program_run.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The result points into the strings of `texts`, which must outlive it unchanged; the closing null
// ends the list for execve.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads the child's stdout and stderr until both close or the time-out passed; false when the
// time ran out first.
bool Collect(pid_t pid, int out, int err, const RunOptions& options, ProgramRun& run)
{
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    const auto start = Clock::now();
    int signalAfterLine = options.signalAfterLine;
    bool terminated = false;
    int open = 2;
    while (open > 0 && Clock::now() < start + options.killAfter) {
        if (options.terminateAfter.count() > 0 && !terminated &&
            Clock::now() - start >= options.terminateAfter) {
            kill(pid, SIGTERM);
            terminated = true;
        }
        // The 200 ms limit lets a silent child still meet terminateAfter and killAfter, at most
        // about that much late.
        if (poll(fds, 2, 200) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with nothing left to read can report POLLHUP alone; it must still be
            // read to get the 0 that ends it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
                // Searches all output so far, so a first line split over two reads still counts.
                if (i == 0 && signalAfterLine != 0 && run.out.find('\n') != std::string::npos) {
                    kill(pid, signalAfterLine);
                    signalAfterLine = 0;
                }
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    return open == 0;
}

} // namespace

ProgramRun RunProgram(std::vector<std::string> args, const RunOptions& options)
{
    std::vector<std::string> env = options.environment.value_or(std::vector<std::string>());
    const std::vector<char*> argv = Pointers(args);
    const std::vector<char*> envp = Pointers(env);
    char* const* childEnv = options.environment ? envp.data() : environ;

    ProgramRun run;
    int out[2], err[2];
    // The dup2 copies on 1 and 2 lose the close-on-exec flag, so the program inherits those and
    // not the pipe's own descriptors.
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) { // only async-signal-safe calls until exec
        dup2(out[1], 1);
        dup2(err[1], 2);
        const int uid = options.uid;
        // The group goes first: after setuid the process may no longer have the right to change
        // it.
        if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid))))
            _exit(127);
        execve(argv[0], argv.data(), childEnv);
        _exit(uid >= 0 && errno == EACCES ? kCannotExecAsUser : 127);
    }
    // While the parent held a write end, Collect would never see end of file and would wait until
    // killAfter.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return run;
    }
    if (!Collect(pid, out[0], err[0], options, run))
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by any signal gives -1, but a program that catches SIGTERM and exits with 3 gives 3.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

pid_t StartProgram(std::vector<std::string> args)
{
    const std::vector<char*> argv = Pointers(args);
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

std::vector<std::string> Environment(const std::vector<std::string>& drop,
                                     const std::vector<std::string>& add)
{
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = nameOf(entry);
        // Whole names are compared: with "A=2" in `add`, an inherited "A=1" goes and "AB=1" stays.
        const bool dropped = std::find(drop.begin(), drop.end(), name) != drop.end() ||
                             std::any_of(add.begin(), add.end(),
                                         [&](const std::string& a) { return nameOf(a) == name; });
        if (!dropped)
            env.push_back(entry);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}
