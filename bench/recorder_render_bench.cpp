// The line recorder's paper-feed frame: one feed step and the back buffer rendered at 1600 x 900
// with 2 and 16 channels in view, each holding one week of samples at 10 Hz. Figures:
//   frame with 16 channels, the last minute in view     (goal: within 20 ms on one core)
//   frame with 2 channels, the last minute in view      (figure)
//   frame with 16 channels, the whole week in view      (goal: within 5 ms)
//   the same against the last hour in view              (goal: at most 1.5)
//   frames built anew (the view moved by half a bin, as after a zoom or at the first frame)
//   each against the empty paper of the same run (paper, grid, time lines, no channels).
// A frame is painted on several threads; besides the wall time of a frame, each row reports
// process_cpu_ms, the CPU time of the whole process (every thread) a frame took.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include <QGuiApplication>
#include <QImage>

#include "recorder/recorder_data_store.h"
#include "recorder/recorder_geometry.h"
#include "recorder/recorder_render.h"
#include "recorder_ratios.h"

namespace {

constexpr double kStart = 736758.0; // 2017-03-05 00:00 UTC
constexpr size_t kWeekSamples = 6'048'000;
constexpr double kTenth = 0.1 / 86400.0;
constexpr int kWidth = 1600;
constexpr int kHeight = 900;

// 16 channels of one week each, made once (1.5 GB of samples).
std::vector<std::unique_ptr<RecorderDataStore>>& Stores()
{
    static std::vector<std::unique_ptr<RecorderDataStore>> stores = [] {
        std::vector<std::unique_ptr<RecorderDataStore>> out;
        for (int c = 0; c < 16; ++c) {
            ChannelParameterBlock block = DefaultBlock();
            block.rangeFrom = block.windowFrom = 0.0f;
            block.rangeTo = block.windowTo = 100.0f;
            block.scaleColour = 0x02000000u | static_cast<uint32_t>(0x1F3F7F * (c + 1) & 0xFFFFFF);
            auto store = std::make_unique<RecorderDataStore>();
            store->InitStore(&block);
            store->Grow(static_cast<int64_t>(kWeekSamples));
            uint32_t x = 12345u + static_cast<uint32_t>(c);
            for (size_t i = 0; i < kWeekSamples; ++i) {
                x = x * 1664525u + 1013904223u;
                const float v =
                    5.0f * static_cast<float>(c) + 10.0f + static_cast<float>(x >> 24) / 32.0f;
                store->AppendSample(v, 0, kStart + static_cast<double>(i + 1) * kTenth);
            }
            out.push_back(std::move(store));
        }
        return out;
    }();
    return stores;
}

// CPU seconds of every thread of the process so far.
double ProcessCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// How the view moves from one frame to the next.
enum class Move {
    Feed,   // the paper feed's step of 20 ms: most bins keep their samples
    Redraw, // half a bin forth and back: every bin is built anew, as for a first frame or a zoom
};

// One frame: the view's move, then the render of every channel in view.
void Frame(benchmark::State& state, int channels, double viewSeconds, Move move = Move::Feed)
{
    auto& stores = Stores();
    const RecorderLayout layout = ComputeRecorderLayout(kWidth, kHeight);
    const QImage strip = BuildPaperStrip(layout.strip);
    QImage buffer(kWidth, kHeight, QImage::Format_RGB32);
    const double end = kStart + static_cast<double>(kWeekSamples) * kTenth;
    RecorderView view{end - viewSeconds / 86400.0, end, 0.0f, 1.0f, {0, 0}};
    double phase = 0.0;
    double tick = 10.0;
    double now = end;
    double halfBin = viewSeconds / 86400.0 / (2.0 * kRecorderBinCount);
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        if (move == Move::Feed) {
            now += 0.02 / 86400.0;
            ScrollView(view, FeedStepEnd(view, now), RectHeight(layout.chart), phase);
        } else {
            ScrollView(view, view.t1 + halfBin, RectHeight(layout.chart), phase);
            halfBin = -halfBin;
        }
        RecorderScene scene;
        scene.layout = layout;
        scene.paperStrip = &strip;
        scene.paperPhase = phase;
        scene.view = view;
        scene.tickSeconds = tick;
        for (int c = 0; c < channels; ++c) {
            RecorderDataStore& store = *stores[static_cast<size_t>(c)];
            scene.channels.push_back({&store, store.Block(), c == channels - 1});
        }
        RecorderRenderResult result;
        if (Failed(RenderRecorder(buffer, scene, result)))
            state.SkipWithError("render failed");
        tick = result.tickSeconds;
        benchmark::DoNotOptimize(buffer.constBits());
    }
    state.counters["process_cpu_ms"] = benchmark::Counter((ProcessCpuSeconds() - cpuBefore) * 1e3 /
                                                          static_cast<double>(state.iterations()));
}

void BM_Paper(benchmark::State& state)
{
    Frame(state, 0, 80.0);
}
void BM_FeedFrame(benchmark::State& state)
{
    Frame(state, static_cast<int>(state.range(0)), 80.0);
}
void BM_FeedFrameWholeWeek(benchmark::State& state)
{
    Frame(state, static_cast<int>(state.range(0)), 7.0 * 86400.0);
}
void BM_FeedFrameHour(benchmark::State& state)
{
    Frame(state, static_cast<int>(state.range(0)), 3600.0);
}
void BM_RedrawWholeWeek(benchmark::State& state)
{
    Frame(state, static_cast<int>(state.range(0)), 7.0 * 86400.0, Move::Redraw);
}
void BM_RedrawHour(benchmark::State& state)
{
    Frame(state, static_cast<int>(state.range(0)), 3600.0, Move::Redraw);
}
// Real time: the picture is painted on a worker thread while the calling thread waits.
BENCHMARK(BM_Paper)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedFrame)->Arg(2)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedFrameWholeWeek)->Arg(2)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedFrameHour)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawWholeWeek)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawHour)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    char name[] = "q5_recorder_render_bench";
    char* qtArgv[] = {name, nullptr};
    QGuiApplication app(qtArgc, qtArgv); // fonts for the labels
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Stores(); // built before the timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (same run):\n");
    reporter.PrintRatio("feed frame, 2 channels / empty paper", "BM_FeedFrame/2/real_time",
                        "BM_Paper/real_time", 10.0);
    reporter.PrintRatio("feed frame, 16 channels / empty paper", "BM_FeedFrame/16/real_time",
                        "BM_Paper/real_time", 40.0);
    reporter.PrintRatio("whole week, 16 channels / last minute, 16 channels",
                        "BM_FeedFrameWholeWeek/16/real_time", "BM_FeedFrame/16/real_time", 4.0);
    reporter.PrintRatio("feed frame, whole week / one hour, 16 channels",
                        "BM_FeedFrameWholeWeek/16/real_time", "BM_FeedFrameHour/16/real_time", 1.5);
    reporter.PrintRatio("frame built anew, whole week / one hour, 16 channels",
                        "BM_RedrawWholeWeek/16/real_time", "BM_RedrawHour/16/real_time", 1.5);
    for (const char* name :
         {"BM_FeedFrame/2/real_time", "BM_FeedFrame/16/real_time",
          "BM_FeedFrameWholeWeek/2/real_time", "BM_FeedFrameWholeWeek/16/real_time",
          "BM_RedrawWholeWeek/16/real_time"}) {
        const double ms = reporter.Seconds(name) * 1e3;
        if (ms > 0)
            std::printf("%-58s %10.2f ms  (<= 20 ms: %s)\n", name, ms,
                        ms <= 20.0 ? "met" : "NOT met");
    }
    const double week = reporter.Seconds("BM_FeedFrameWholeWeek/16/real_time") * 1e3;
    if (week > 0)
        std::printf("%-58s %10.2f ms  (<= 5 ms: %s)\n", "feed frame, whole week, 16 channels", week,
                    week <= 5.0 ? "met" : "NOT met");
    benchmark::Shutdown();
    return 0;
}
