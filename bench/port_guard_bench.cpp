// What the checks for other programs' ports cost a scan. Before a port is opened, its lock file
// is read and every visible process's descriptors are looked at (/proc/PID/fd); the scan thread
// does this once per new port, one port after the other. Measured with a few hundred extra
// processes (each holding some descriptors, as a desktop's processes do) against the bare open
// and configuration of the same pseudo-terminals in the same run, and against the budget of
// 20 ms per scan.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "platform/port_lock.h"
#include "platform/serial_line.h"
#include "tests/support/pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr double kBudgetMsPerScan = 20;
constexpr int kDescriptorsPerProcess = 12;

// Idle processes with a few open descriptors each, until destroyed.
class ProcessCrowd {
public:
    explicit ProcessCrowd(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (int fd = 0; fd < kDescriptorsPerProcess; ++fd)
                    open("/dev/null", O_RDONLY);
                for (;;)
                    pause();
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
        usleep(200000); // let them open their descriptors
    }
    ~ProcessCrowd()
    {
        for (const pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (const pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    ProcessCrowd(const ProcessCrowd&) = delete;
    ProcessCrowd& operator=(const ProcessCrowd&) = delete;

private:
    std::vector<pid_t> pids_;
};

int VisibleProcesses()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        count += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    }
    return count;
}

// The open path without the checks: open, flock, settings saved, raw 38400 applied, settings put
// back, close; what a scan's open of a port cost before.
bool BareOpenClose(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    flock(fd, LOCK_EX | LOCK_NB);
    termios found{}, raw{};
    tcgetattr(fd, &found);
    raw = found;
    cfmakeraw(&raw);
    cfsetspeed(&raw, B38400);
    tcsetattr(fd, TCSANOW, &raw);
    tcsetattr(fd, TCSANOW, &found);
    close(fd);
    return true;
}

// One scan's opens of `ports` new ports, one after the other, with the checks (OpenSerialLine)
// and without (the baseline); figures per scan.
void BM_ScanPortOpens(benchmark::State& state)
{
    const int crowdSize = static_cast<int>(state.range(0));
    const int portCount = static_cast<int>(state.range(1));
    std::vector<std::unique_ptr<PtyPair>> ptys;
    for (int i = 0; i < portCount; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        if (!ptys.back()->Ok()) {
            state.SkipWithError("pseudo-terminal not created");
            return;
        }
    }
    ProcessCrowd crowd(crowdSize);
    Ms guarded{0}, bare{0};
    for (auto _ : state) {
        auto start = Clock::now();
        const PortCheckScope scan; // as the scan thread opens its new ports
        for (const auto& pty : ptys) {
            SerialOpenFailure failure;
            auto line = OpenSerialLine(pty->SlavePath(), nullptr, &failure);
            if (!line) {
                state.SkipWithError("port not opened");
                return;
            }
        }
        guarded += Clock::now() - start;
        start = Clock::now();
        for (const auto& pty : ptys)
            if (!BareOpenClose(pty->SlavePath())) {
                state.SkipWithError("port not opened");
                return;
            }
        bare += Clock::now() - start;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["processes"] = VisibleProcesses();
    state.counters["ports"] = portCount;
    state.counters["checked_ms"] = guarded.count() / n;
    state.counters["bare_ms"] = bare.count() / n;
    state.counters["checks_ms"] = (guarded - bare).count() / n;
    state.counters["budget_ms"] = kBudgetMsPerScan;
    state.counters["checks/budget"] = (guarded - bare).count() / n / kBudgetMsPerScan;
}
BENCHMARK(BM_ScanPortOpens)
    ->ArgsProduct({{0, 300}, {1, 8}})
    ->ArgNames({"extra_processes", "ports"})
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
