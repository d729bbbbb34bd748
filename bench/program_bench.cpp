// The CPU the real program costs as a user runs it: the q5vrkd executable (offscreen platform)
// with the device simulator on a pseudo-terminal, in private runtime, configuration and home
// folders. The figure is the process's CPU seconds per second of wall time (utime + stime of
// /proc/PID/stat) over a measuring window after a warm-up, with one 2-channel device selected and
// polled at 25 Hz and the recorder at its default size; its baseline is the same program with no
// device at all, measured in the same run. Budget: 2 % of a core.
//
// Start-up: from starting the program to its first block request on the simulated line (the scan
// only identifies; the blocks are read when the listed device is selected, at once for a lone
// device), against the baseline of
// the same run: the command-line companion's `scan` of the same line as a process (process start
// and the scan of the port) plus the list's 500 ms delay. Budget: 1.1 x the baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device/frame.h"
#include "platform/runtime_paths.h"
#include "sim/simulator.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWarmUp = 4s;  // start-up, scan, the list's delay, the first blocks read
constexpr auto kMeasure = 6s; // the measuring window

// A child process: the program or the simulator, ended with SIGTERM (then SIGKILL) and reaped.
class Child {
public:
    Child(const std::vector<std::string>& argv, bool pipeStdin)
    {
        int fds[2] = {-1, -1};
        if (pipeStdin && ::pipe(fds) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (pipeStdin) {
                ::dup2(fds[0], 0);
                ::close(fds[0]);
                ::close(fds[1]);
            }
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (pipeStdin) {
            ::close(fds[0]);
            stdin_ = fds[1]; // kept open: the simulator runs until its input ends
        }
    }
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 300; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (stdin_ >= 0)
            ::close(stdin_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// utime + stime of the process, in seconds; negative when it is gone.
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1.0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) { // fields 3 .. 15 of stat(5)
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One run of the program, with or without the simulated device: its CPU share in percent over
// the measuring window, or a negative value when it did not stay up.
double ProgramCpuPercent(bool withDevice)
{
    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       ("q5vrkd_program_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    for (const char* sub : {"runtime", "config", "home/Documents"})
        std::filesystem::create_directories(root / sub);
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    double percent = -1.0;
    {
        std::unique_ptr<Child> simulator;
        if (withDevice) {
            simulator = std::make_unique<Child>(
                std::vector<std::string>{Q5VRKD_SIM, "--direct", "--channels", "2"}, true);
            std::this_thread::sleep_for(300ms); // registers its port
        }
        // Q5_BENCH_PROGRAM names another build of the program to measure (an older one, say).
        const char* other = std::getenv("Q5_BENCH_PROGRAM");
        Child program({other != nullptr && *other != '\0' ? other : Q5VRKD}, false);
        std::this_thread::sleep_for(kWarmUp);
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = CpuSeconds(program.Pid());
        std::this_thread::sleep_for(kMeasure);
        const double c1 = CpuSeconds(program.Pid());
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (program.Running() && c0 >= 0.0 && c1 >= c0)
            percent = 100.0 * (c1 - c0) / wall;
    }
    std::filesystem::remove_all(root);
    return percent;
}

// Private runtime, configuration and home folders for one run; removed at the end.
struct Folders {
    std::filesystem::path root;
    Folders()
    {
        root = std::filesystem::temp_directory_path() /
               ("q5vrkd_program_bench_" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        for (const char* sub : {"runtime", "config", "home/Documents"})
            std::filesystem::create_directories(root / sub);
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    }
    ~Folders() { std::filesystem::remove_all(root); }
};

std::unique_ptr<sim::SimulatedLine> DirectLine()
{
    sim::LineConfig config;
    config.kind = sim::LineKind::Direct;
    sim::DeviceConfig device;
    device.channelCount = 2;
    config.devices.push_back(device);
    config.name = "startup";
    auto line = sim::CreateLine(config);
    if (line && line->Register(VirtualPortFolder()).empty())
        line.reset();
    return line;
}

// Seconds from `start` to the line's first block request, or negative within 10 s.
double FirstBlockRead(const sim::SimulatedLine& line, std::chrono::steady_clock::time_point start)
{
    const auto until = start + 10s;
    while (std::chrono::steady_clock::now() < until) {
        for (const sim::ReceivedFrame& f : line.ReceivedFrames()) {
            if (f.frame[1] == static_cast<uint8_t>(FrameKind::Request) &&
                f.frame[4] == static_cast<uint8_t>(RequestCommand::ReadChannelBlock))
                return std::chrono::duration<double>(f.time - start).count();
        }
        std::this_thread::sleep_for(2ms);
    }
    return -1.0;
}

void BM_StartUpToFirstDeviceListed(benchmark::State& state)
{
    double program = 0.0, scan = 0.0;
    for (auto _ : state) {
        const Folders folders;
        auto line = DirectLine();
        if (!line) {
            state.SkipWithError("no simulated line");
            return;
        }
        // The baseline: process start and the scan of the port, as the companion runs it.
        const auto s0 = std::chrono::steady_clock::now();
        const std::string command = std::string(Q5VRKD_CLI) + " scan >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the companion's scan failed");
            return;
        }
        scan = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
        line->ClearReceivedFrames();
        const char* other = std::getenv("Q5_BENCH_PROGRAM");
        const auto p0 = std::chrono::steady_clock::now();
        Child child({other != nullptr && *other != '\0' ? other : Q5VRKD}, false);
        program = FirstBlockRead(*line, p0);
        state.SetIterationTime(std::max(program, 0.0));
    }
    if (program < 0.0) {
        state.SkipWithError("the program never read the device's blocks");
        return;
    }
    const double baseline = scan + 0.5;
    state.counters["startup_ms"] = program * 1e3;
    state.counters["baseline_ms"] = baseline * 1e3;
    state.counters["scan_process_ms"] = scan * 1e3;
    state.counters["startup/baseline"] = program / baseline;
    state.counters["budget_ratio"] = 1.1;
}
BENCHMARK(BM_StartUpToFirstDeviceListed)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ProgramCpuOneDevicePolled(benchmark::State& state)
{
    double device = 0.0, idle = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        idle = ProgramCpuPercent(false);
        device = ProgramCpuPercent(true);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (device < 0.0 || idle < 0.0)
        state.SkipWithError("the program did not stay up");
    state.counters["cpu_percent"] = device;
    state.counters["baseline_no_device_percent"] = idle;
    state.counters["budget_percent"] = 2.0;
}
BENCHMARK(BM_ProgramCpuOneDevicePolled)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
