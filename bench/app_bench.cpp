// The main window's live values: the poll rate of a selected 2-channel device on a wire-timed
// simulated line, the time from a value change on the device to its text in the window, and the
// cost of one panel timer tick with both scales and the line recorder running (its repaints
// included).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "app/main_window.h"
#include "base/app_context.h"
#include "platform/runtime_paths.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Session {
    std::filesystem::path root;
    std::unique_ptr<sim::SimulatedLine> line;
    std::unique_ptr<MainWindow> window;

    explicit Session(bool wireTiming)
    {
        root =
            std::filesystem::temp_directory_path() / ("q5vrkd_bench_" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "runtime");
        std::filesystem::create_directories(root / "config");
        std::filesystem::create_directories(root / "home" / "Documents");
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        // The recorder's default recording lives in the documents folder: a temporary one.
        setenv("HOME", (root / "home").c_str(), 1);
        base::CreateAppContext();
        sim::LineConfig config;
        config.devices.push_back(sim::DeviceConfig{});
        config.wireTiming = wireTiming;
        config.name = "bench";
        line = sim::CreateLine(config);
        line->Register(VirtualPortFolder());
        window = std::make_unique<MainWindow>();
        window->Open();
        WaitUntil([this] { return window->SelectedDevice() != nullptr; }, 10000);
        Pump(300);
    }
    ~Session()
    {
        window.reset();
        line.reset();
        base::DestroyAppContext();
        std::filesystem::remove_all(root);
    }
    template <class F> bool WaitUntil(F done, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > timeoutMs) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        return true;
    }
    void Pump(int ms)
    {
        WaitUntil([] { return false; }, ms);
    }
    QString ValueText() { return window->Dialog()->Edit(main_ids::kValue)->text(); }
};

void BM_PollRateWireTimed(benchmark::State& state)
{
    Session s(true);
    if (s.window->SelectedDevice() == nullptr) {
        state.SkipWithError("no device");
        return;
    }
    double rate = 0;
    for (auto _ : state) {
        const uint64_t before = s.window->PollCount();
        const auto t0 = Clock::now();
        s.Pump(2000);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        rate = static_cast<double>(s.window->PollCount() - before) / seconds;
    }
    state.counters["polls_per_s"] = rate;
    state.counters["target_per_s"] = 25;
}
BENCHMARK(BM_PollRateWireTimed)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ValueChangeToText(benchmark::State& state)
{
    Session s(true);
    if (s.window->SelectedDevice() == nullptr) {
        state.SkipWithError("no device");
        return;
    }
    sim::SimulatedDevice* device = s.line->Device(kDirectAddress);
    int i = 0;
    double worstMs = 0;
    for (auto _ : state) {
        const float value = (i++ % 2) ? 2.0f : 7.0f;
        const int language = base::GetLanguageIndex();
        const QChar separator = language == 1 || language == 5 ? QChar('.') : QChar(',');
        const QString expected = QString::number(value, 'f', 3).replace('.', separator);
        device->SetMeasuredValue(0, value);
        const auto t0 = Clock::now();
        s.WaitUntil([&] { return s.ValueText().startsWith(expected); }, 2000);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        worstMs = std::max(worstMs, ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["worst_ms"] = worstMs;
}
BENCHMARK(BM_ValueChangeToText)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PanelTimerTick(benchmark::State& state)
{
    Session s(false);
    if (s.window->SelectedDevice() == nullptr) {
        state.SkipWithError("no device");
        return;
    }
    for (auto _ : state) {
        s.window->Timer(main_ids::kPanelTimer);
        QCoreApplication::processEvents(); // the repaints the tick asked for
    }
    state.counters["budget_ms"] = 5;
}
BENCHMARK(BM_PanelTimerTick)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
