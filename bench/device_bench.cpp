// Device transactions against a simulated 2-channel device on a timed 38400-baud wire: one poll
// cycle and one read of the whole parameter set, each against its floor, the time the protocol
// itself needs (frames on the wire, the device's answer delay, the prescribed pauses); and the
// cost of bringing the line back in step after an unanswered request, against its floor.
//
// Counters: floor_ms, measured_ms (mean per iteration), measured/floor; for the poll also the
// poll rate achieved with the main window's 40 ms wait between two polls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "device/device_manager.h"
#include "device/device_transactions.h"
#include "device/worker_thread.h"
#include "platform/port_map.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kChannels = 2;
constexpr double kPollPeriodMs = 40.0;

double FrameMs(int frames)
{
    return Ms(sim::kByteTime * (frames * static_cast<int>(kFrameSize))).count();
}

// A direct timed line with one identified 2-channel device whose parameters are read, on a
// manager that has the scan's stop event (so each exchange ends with its 1 ms settling pause,
// as in the program).
struct TimedDevice {
    TimedDevice()
    {
        sim::LineConfig config;
        config.kind = sim::LineKind::Direct;
        config.wireTiming = true;
        sim::DeviceConfig device;
        device.channelCount = kChannels;
        config.devices.push_back(device);
        line = sim::CreateLine(config);
        if (!line || Failed(manager.InitDeviceManager(&scan, PortNumberForPath(line->SlavePath()))))
            return;
        manager.SetScanStopEvent(&scan.stopEvent);
        DeviceRecord& r = manager.Record(kDirectAddress);
        ok = Succeeded(IdentifyDevice(r)) && Succeeded(RefreshDevice(r));
    }
    DeviceRecord& Record() { return manager.Record(kDirectAddress); }
    double AnswerDelayMs() const { return Ms(line->Config().devices.front().answerDelay).count(); }

    WorkerThread scan;
    std::unique_ptr<sim::SimulatedLine> line;
    DeviceManager manager;
    bool ok = false;
};

// One exchange: request and answer on the wire, the answer delay, the settling pause.
double ExchangeFloorMs(double answerDelayMs)
{
    return FrameMs(2) + answerDelayMs + kSettlingPauseMs;
}

void Report(benchmark::State& state, double floorMs, double measuredMs)
{
    state.counters["floor_ms"] = floorMs;
    state.counters["measured_ms"] = measuredMs;
    state.counters["measured/floor"] = measuredMs / floorMs;
}

// PollDevice on 2 channels: two ReadMeasuredValue exchanges, four frames on the wire.
void BM_PollDevice(benchmark::State& state)
{
    TimedDevice device;
    if (!device.ok) {
        state.SkipWithError("simulated device not ready");
        return;
    }
    const double floorMs = kChannels * ExchangeFloorMs(device.AnswerDelayMs());
    Ms total{0};
    int failures = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (Failed(PollDevice(device.Record())) || Failed(device.Record().Status()))
            ++failures;
        total += Clock::now() - start;
    }
    const double measuredMs = total.count() / static_cast<double>(state.iterations());
    Report(state, floorMs, measuredMs);
    state.counters["polls/s at 40 ms"] = 1000.0 / (measuredMs + kPollPeriodMs);
    state.counters["floor polls/s at 40 ms"] = 1000.0 / (floorMs + kPollPeriodMs);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_PollDevice)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// ReadAllParameters on 2 channels: two block reads (request, 150 ms pause in which the sixteen
// answers arrive, no settling pause), then two value exchanges.
void BM_ReadAllParameters(benchmark::State& state)
{
    TimedDevice device;
    if (!device.ok) {
        state.SkipWithError("simulated device not ready");
        return;
    }
    const double delay = device.AnswerDelayMs();
    const double blockAnswersMs = FrameMs(1) + delay + FrameMs(kBlockAnswerCount);
    const double blockFloorMs = std::max<double>(kBlockAnswerPauseMs, blockAnswersMs);
    const double floorMs = kChannels * blockFloorMs + kChannels * ExchangeFloorMs(delay);
    Ms total{0};
    int failures = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (Failed(ReadAllParameters(device.Record())))
            ++failures;
        total += Clock::now() - start;
    }
    Report(state, floorMs, total.count() / static_cast<double>(state.iterations()));
    state.counters["failures"] = failures;
}
BENCHMARK(BM_ReadAllParameters)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// One value request left unanswered, then the next one: the failed exchange (the whole answer
// time-out, counted from the write's completion, and the settling pause), the
// resynchronisation (the line drained until quiet for the settle time, then one in-step check,
// ReadSerialNumber half 0, which has no settling pause of its own), and the next value
// exchange.
// resync_ms is what the resynchronisation added: the measured time less the floors of the
// failed and of the next exchange; its floor is the settle time and one exchange.
void BM_ResyncAfterATimeout(benchmark::State& state)
{
    TimedDevice device;
    if (!device.ok) {
        state.SkipWithError("simulated device not ready");
        return;
    }
    const double exchangeMs = ExchangeFloorMs(device.AnswerDelayMs());
    const double failedMs = kAnswerTimeoutMs + kSettlingPauseMs;
    const double resyncFloorMs = kResyncSettleMs + exchangeMs - kSettlingPauseMs;
    const double floorMs = failedMs + resyncFloorMs + exchangeMs;
    Ms total{0};
    int failures = 0;
    for (auto _ : state) {
        device.line->InjectFault(sim::Fault::DropAnswer);
        const auto start = Clock::now();
        const Result lost = ReadValue(device.Record(), 0);
        const Result next = ReadValue(device.Record(), 0);
        total += Clock::now() - start;
        if (Succeeded(lost) || Failed(next) || device.manager.IsOutOfStep())
            ++failures;
    }
    const double measuredMs = total.count() / static_cast<double>(state.iterations());
    Report(state, floorMs, measuredMs);
    const double resyncMs = measuredMs - failedMs - exchangeMs;
    state.counters["resync_ms"] = resyncMs;
    state.counters["resync_floor_ms"] = resyncFloorMs;
    state.counters["resync/floor"] = resyncMs / resyncFloorMs;
    state.counters["failures"] = failures;
}
BENCHMARK(BM_ResyncAfterATimeout)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
