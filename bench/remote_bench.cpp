// What a network device server adds to the protocol: a poll (two value exchanges) and a block
// read (one request, the 150 ms pause, sixteen answers) through ser2net on 127.0.0.1, raw and with
// RFC 2217 (chardelay off, as the README sets it up) and raw with ser2net's default chardelay,
// each against the same transaction on the pseudo-terminal of an identical simulated device,
// measured alternately in the same iterations.
//
// Counters: pty_ms (the baseline), remote_ms, remote/pty and added_ms, means per transaction.
// Ratios printed at the end (same run): remote / pseudo-terminal for each case.
// Without ser2net installed every benchmark is skipped with that message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/device_manager.h"
#include "device/device_transactions.h"
#include "device/worker_thread.h"
#include "platform/port_map.h"
#include "sim/simulator.h"
#include "tests/remote/ser2net_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using q5remote::Mode;

// A 2-channel device on a direct line that answers at once, so that the figures are the
// transport's own.
std::unique_ptr<sim::SimulatedLine> MakeLine()
{
    sim::LineConfig config;
    config.kind = sim::LineKind::Direct;
    sim::DeviceConfig device;
    device.answerDelay = std::chrono::microseconds{0};
    config.devices.push_back(device);
    return sim::CreateLine(config);
}

// One identified device with its parameters read, on a manager with the scan's stop event (so
// each exchange ends with its settling pause, as in the program).
struct Opened {
    explicit Opened(WorkerThread& scan, const std::string& port)
    {
        if (Failed(manager.InitDeviceManager(&scan, PortNumberForPath(port))))
            return;
        manager.SetScanStopEvent(&scan.stopEvent);
        DeviceRecord& r = manager.Record(kDirectAddress);
        ok = Succeeded(IdentifyDevice(r)) && Succeeded(RefreshDevice(r));
    }
    ~Opened() { manager.CloseDeviceManager(); }
    DeviceRecord& Record() { return manager.Record(kDirectAddress); }
    DeviceManager manager;
    bool ok = false;
};

enum Case { kRaw, kRfc2217, kRawDefaultChardelay, kCaseCount };
const char* const kCaseNames[kCaseCount] = {"ser2net raw", "ser2net RFC 2217",
                                            "ser2net raw, default chardelay"};

// The simulated lines, ser2net in front of three of them, and the opened devices, for the
// whole run.
struct Setup {
    Setup()
    {
        if (q5remote::Ser2netProgram().empty()) {
            problem = q5remote::kSer2netMissing;
            return;
        }
        char pattern[] = "/tmp/q5-remote-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            problem = "no temporary folder";
            return;
        }
        folder = pattern;
        server = std::make_unique<q5remote::Ser2netServer>(folder);
        local = MakeLine();
        for (int c = 0; c < kCaseCount; ++c)
            remote.push_back(MakeLine());
        if (!local || !remote[kRaw] || !remote[kRfc2217] || !remote[kRawDefaultChardelay]) {
            problem = "no pseudo-terminal";
            return;
        }
        urls.push_back(server->Add(Mode::Raw, remote[kRaw]->SlavePath()));
        urls.push_back(server->Add(Mode::Rfc2217, remote[kRfc2217]->SlavePath()));
        urls.push_back(server->Add(Mode::Raw, remote[kRawDefaultChardelay]->SlavePath(), true));
        if (!server->Start()) {
            problem = "ser2net did not start: " + server->Log();
            return;
        }
        pty = std::make_unique<Opened>(scan, local->SlavePath());
        for (const std::string& url : urls)
            opened.push_back(std::make_unique<Opened>(scan, url));
        for (const auto& o : opened)
            if (!o->ok)
                problem = "a device behind ser2net did not answer";
        if (!pty->ok)
            problem = "the device on the pseudo-terminal did not answer";
    }
    ~Setup()
    {
        opened.clear();
        pty.reset();
        server.reset();
        std::error_code ec;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ec);
    }

    std::string problem;
    std::string folder;
    std::unique_ptr<sim::SimulatedLine> local;
    std::vector<std::unique_ptr<sim::SimulatedLine>> remote;
    std::unique_ptr<q5remote::Ser2netServer> server;
    std::vector<std::string> urls;
    WorkerThread scan;
    std::unique_ptr<Opened> pty;
    std::vector<std::unique_ptr<Opened>> opened;
};

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

struct Figures {
    double ptyMs = 0;
    double remoteMs = 0;
};
std::map<std::string, Figures> gFigures; // "poll, <case>" -> means

// Runs the transaction on the pseudo-terminal and through the case's server, alternately.
template <typename Transaction>
void Compare(benchmark::State& state, const char* what, Transaction transaction)
{
    Setup& setup = TheSetup();
    if (!setup.problem.empty()) {
        state.SkipWithError(setup.problem.c_str());
        return;
    }
    const int c = static_cast<int>(state.range(0));
    DeviceRecord& local = setup.pty->Record();
    DeviceRecord& remote = setup.opened[static_cast<size_t>(c)]->Record();
    Ms localTotal{0}, remoteTotal{0};
    int failures = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        failures += Failed(transaction(local)) ? 1 : 0;
        localTotal += Clock::now() - start;
        start = Clock::now();
        failures += Failed(transaction(remote)) ? 1 : 0;
        remoteTotal += Clock::now() - start;
    }
    const double n = static_cast<double>(state.iterations());
    const Figures f{localTotal.count() / n, remoteTotal.count() / n};
    state.counters["pty_ms"] = f.ptyMs;
    state.counters["remote_ms"] = f.remoteMs;
    state.counters["remote/pty"] = f.remoteMs / f.ptyMs;
    state.counters["added_ms"] = f.remoteMs - f.ptyMs;
    state.counters["failures"] = failures;
    state.SetLabel(kCaseNames[c]);
    gFigures[std::string(what) + ", " + kCaseNames[c]] = f;
}

void BM_Poll(benchmark::State& state)
{
    Compare(state, "poll", [](DeviceRecord& r) { return PollDevice(r); });
}
BENCHMARK(BM_Poll)
    ->DenseRange(0, kCaseCount - 1)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BlockRead(benchmark::State& state)
{
    Compare(state, "block read", [](DeviceRecord& r) {
        ChannelParameterBlock block;
        return ReadBlock(r, 0, &block);
    });
}
BENCHMARK(BM_BlockRead)
    ->DenseRange(0, kCaseCount - 1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nRatios (same run):\n");
    for (const auto& [what, f] : gFigures)
        std::printf("%-62s %8.3f  (%.3f ms on the pseudo-terminal, %+.3f ms)\n",
                    (what + " / pseudo-terminal").c_str(), f.remoteMs / f.ptyMs, f.ptyMs,
                    f.remoteMs - f.ptyMs);
    benchmark::Shutdown();
    return 0;
}
