// Runs a program of the build (no shell) and collects its exit status and output, for the tests
// that meet the programs as a user or a script does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct ProgramRun {
    int status = -1; // exit status; -1 when killed (it hung) or not run
    std::string out;
    std::string err;
};

// How a program is run; set as RunOptions().AsUser(uid).KillAfter(...).
struct RunOptions {
    // The program's environment; this process's when not given.
    std::optional<std::vector<std::string>> environment;
    // Runs as this user (and the group of the same number) when not -1.
    int uid = -1;
    // Sent to the program once its first line of output has arrived, when not 0.
    int signalAfterLine = 0;
    // SIGTERM after this long, when not 0.
    std::chrono::milliseconds terminateAfter{0};
    // A program still running after this long is killed, so that a hang fails the test.
    std::chrono::seconds killAfter{120};

    RunOptions& WithEnvironment(std::vector<std::string> env)
    {
        environment = std::move(env);
        return *this;
    }
    RunOptions& AsUser(int user)
    {
        uid = user;
        return *this;
    }
    RunOptions& SignalAfterFirstLine(int signal)
    {
        signalAfterLine = signal;
        return *this;
    }
    RunOptions& TerminateAfter(std::chrono::milliseconds time)
    {
        terminateAfter = time;
        return *this;
    }
    RunOptions& KillAfter(std::chrono::seconds time)
    {
        killAfter = time;
        return *this;
    }
};

// The exit status of a run as another user who may not run the program at all (the build tree
// lies in a folder only its owner may enter).
inline constexpr int kCannotExecAsUser = 126;

// argv[0] is the program's path.
ProgramRun RunProgram(std::vector<std::string> argv, const RunOptions& options = {});
// Starts the program with its output thrown away; the caller waits for (or kills) the pid.
pid_t StartProgram(std::vector<std::string> argv);

// This process's environment without the variables named in `drop` or set in `add`, plus `add`.
std::vector<std::string> Environment(const std::vector<std::string>& drop,
                                     const std::vector<std::string>& add);

#ifdef Q5VRKD_CLI
// q5vrkd-cli with the arguments.
inline ProgramRun RunCli(std::vector<std::string> args, const RunOptions& options = {})
{
    args.insert(args.begin(), Q5VRKD_CLI);
    return RunProgram(std::move(args), options);
}
inline pid_t StartCli(std::vector<std::string> args)
{
    args.insert(args.begin(), Q5VRKD_CLI);
    return StartProgram(std::move(args));
}
#endif
