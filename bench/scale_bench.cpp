// Drawing the scale control: a full redraw of a main-style scale of 400 x 128 pixels and of a
// recorder-style one of 1200 x 80, with every feature shown, against the floor of the same
// back buffer filled with its background only (featureFlags 0); and the cost of one live value
// (0x8805 with repaint now) on the widget, which must stay one redraw.
//
// Run: q5_scale_bench (offscreen by default). The counters report the wall time per redraw in
// microseconds (us_per_redraw), its ratio to the background floor measured in the same run
// (x_floor) and, for the live value, the redraws per message (redraws_per_value).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include "params/scale_render.h"
#include "params/scale_window.h"

namespace {

ChannelParameterBlock FullBlock()
{
    ChannelParameterBlock block = DefaultBlock();
    block.rangeTo = block.windowTo = 10.0f;
    block.scaleStep = 0.1f;
    block.valueFormat = 2;
    block.featureFlags = kFeatureSwitchPoints | kFeatureTicks | kFeatureRecorderText |
                         kFeatureCurrentValue | kFeatureOutputIndicator;
    block.switchState = kSwitchStateEnabledMask | kSwitchStateOutput1;
    SetScaleName(block, u"Druck vorn");
    SetUnitText(block, u"bar");
    SwitchPoint* sp = block.switchPoints;
    sp[0].lowValue = sp[0].highValue = 2.5f;
    sp[0].hysteresis = 0.2f;
    sp[1].switchFlags |= kSwitchWindowMode | kSwitchSelected | kSwitchHighlight;
    sp[1].lowValue = 5.0f;
    sp[1].highValue = 7.0f;
    sp[1].outputAssignment = 2;
    sp[2].lowValue = sp[2].highValue = 8.5f;
    block.currentValue = 4.3f;
    return block;
}

double gFloorMain = 0.0;
double gFloorRecorder = 0.0;

// Draws the block `state.iterations()` times; answers the wall time per redraw in seconds.
double Draw(benchmark::State& state, bool recorder, bool full)
{
    const LayoutRect client = recorder ? LayoutRect{0, 0, 1200, 80} : LayoutRect{0, 0, 400, 128};
    QImage image(client.Width(), client.Height(), QImage::Format_RGB32);
    ChannelParameterBlock block = FullBlock();
    if (!full)
        block.featureFlags = 0;
    ScaleLayout layout{};
    int i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        block.currentValue = static_cast<float>(5.0 + 4.0 * std::sin(0.01 * ++i));
        QPainter painter(&image);
        const Result r = recorder ? DrawRecorder(block, painter, client, u"Kanal 1", layout, 0)
                                  : DrawMain(block, painter, client, layout, 0);
        benchmark::DoNotOptimize(r);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(image.constBits());
    return elapsed.count() /
           static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

// Plain counters: microseconds per redraw and the ratio to the background-only floor.
void ReportPerRedraw(benchmark::State& state, double seconds, double floorSeconds)
{
    state.counters["us_per_redraw"] = seconds * 1e6;
    if (floorSeconds > 0.0)
        state.counters["x_floor"] = seconds / floorSeconds;
}

// The floor: the same buffer with only its background. Measured first so that the full
// redraws can report their ratio to it.
void BM_MainBackgroundOnly(benchmark::State& state)
{
    ReportPerRedraw(state, Draw(state, false, false), 0.0);
}

void BM_MainFullRedraw400x128(benchmark::State& state)
{
    ReportPerRedraw(state, Draw(state, false, true), gFloorMain);
}

void BM_RecorderBackgroundOnly(benchmark::State& state)
{
    ReportPerRedraw(state, Draw(state, true, false), 0.0);
}

void BM_RecorderFullRedraw1200x80(benchmark::State& state)
{
    ReportPerRedraw(state, Draw(state, true, true), gFloorRecorder);
}

// One live value as the main window sends it every 40 ms: the widget redraws its back buffer
// once and copies it when painted.
void BM_LiveValueMessage(benchmark::State& state)
{
    ScaleWindow scale(nullptr, 30050);
    scale.resize(400, 128);
    ChannelParameterBlock block = FullBlock();
    block.switchPoints[1].switchFlags = kSwitchAdjustable | kSwitchWindowMode; // no blinking
    (void)scale.SetChannelBlock(block);
    const int before = scale.DrawCount();
    int i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        float value = static_cast<float>(5.0 + 4.0 * std::sin(0.01 * ++i));
        benchmark::DoNotOptimize(scale.SetLiveValue(value, uint8_t{0x17}));
        QApplication::processEvents();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double iterations =
        static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["redraws_per_value"] =
        static_cast<double>(scale.DrawCount() - before) / iterations;
    ReportPerRedraw(state, elapsed.count() / iterations, gFloorMain);
}

// Seconds per redraw of the floor, measured before the benchmarks that report against it.
double MeasureFloor(bool recorder)
{
    const LayoutRect client = recorder ? LayoutRect{0, 0, 1200, 80} : LayoutRect{0, 0, 400, 128};
    QImage image(client.Width(), client.Height(), QImage::Format_RGB32);
    ChannelParameterBlock block = FullBlock();
    block.featureFlags = 0;
    ScaleLayout layout{};
    constexpr int kRounds = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        QPainter painter(&image);
        if (recorder)
            DrawRecorder(block, painter, client, u"", layout, 0);
        else
            DrawMain(block, painter, client, layout, 0);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / kRounds;
}

} // namespace

BENCHMARK(BM_MainBackgroundOnly);
BENCHMARK(BM_MainFullRedraw400x128);
BENCHMARK(BM_RecorderBackgroundOnly);
BENCHMARK(BM_RecorderFullRedraw1200x80);
BENCHMARK(BM_LiveValueMessage);

int main(int argc, char** argv)
{
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    gFloorMain = MeasureFloor(false);
    gFloorRecorder = MeasureFloor(true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
