// One scan of a bus line with devices at 1 and 2 on a timed 38400-baud wire, against its floor:
// the probe, four exchanges per device (identify, device info, two serial number halves) and
// two answer time-outs at each of the eight empty addresses visited (3 to 7, 251, 249, 255),
// each followed by the line's resynchronisation (quiet for the settle time). The floor without
// the resynchronisations is reported too: what they cost a scan.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "device/device_manager.h"
#include "device/worker_thread.h"
#include "platform/port_enumeration.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

double FrameMs(int frames)
{
    return Ms(sim::kByteTime * (frames * static_cast<int>(kFrameSize))).count();
}

void BM_ScanBusLine(benchmark::State& state)
{
    sim::LineConfig config;
    config.kind = sim::LineKind::Bus;
    config.wireTiming = true;
    for (uint8_t address : {1, 2}) {
        sim::DeviceConfig device;
        device.address = address;
        config.devices.push_back(device);
    }
    auto line = sim::CreateLine(config);
    if (!line) {
        state.SkipWithError("simulated line not created");
        return;
    }
    const double delayMs = Ms(config.devices.front().answerDelay).count();
    // A request on a bus: RTS settling, the frame on the wire while its echo comes back.
    const double requestMs = kSettlingPauseMs + FrameMs(1);
    const double exchangeMs = requestMs + delayMs + FrameMs(1) + kSettlingPauseMs;
    const double missMs = 2 * (requestMs + kAnswerTimeoutMs + kResyncSettleMs + kSettlingPauseMs);
    const double floorMs = requestMs + 2 * 4 * exchangeMs + 8 * missMs;
    const double withoutResyncMs = floorMs - 8 * 2 * kResyncSettleMs;

    Ms total{0};
    int devices = 0;
    for (auto _ : state) {
        WorkerThread scan;
        scan.SetPortSource([&] {
            return std::vector<SerialPortInfo>{{line->SlavePath(), {}, true}};
        });
        const auto start = Clock::now();
        scan.CreateScan({});
        scan.WaitScan();
        total += Clock::now() - start;
        devices = scan.DeviceTotal();
        scan.ShutdownScan();
    }
    const double measuredMs = total.count() / static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floorMs;
    state.counters["measured_ms"] = measuredMs;
    state.counters["measured/floor"] = measuredMs / floorMs;
    state.counters["floor_without_resync_ms"] = withoutResyncMs;
    state.counters["devices"] = devices;
}
BENCHMARK(BM_ScanBusLine)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
