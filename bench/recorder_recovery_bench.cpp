// The recovery file of the default recording, measured as the recorder meets it: 16 channels at
// 10 samples a second.
//
//   BM_RecordingCycles    baseline: the sampling work of one flush period (30 s: 300 cycles of
//                         16 channels), without a recovery file
//   BM_Flush/H            the recovery file's flush of those 30 s (copy, write, fdatasync), with
//                         H hours already held in each store (1 and 24: the cost must not grow
//                         with the recording)
//   BM_LoadDay            baseline: loading a day of 16 channels from a recording file
//   BM_ReplayDay          replaying a day of 16 channels from a recovery file into an empty
//                         recorder (the worst case: nothing saved for a day)
//
// Printed at the end: the flush's cost per sample and per second of recording (as a share of one
// core), its ratio against the sampling work, the 24 h / 1 h flush ratio, and replay / load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/recorder_ratios.h"
#include "platform/text_codec.h"
#include "recorder/recording_file.h"
#include "recorder/recovery_file.h"

namespace {

constexpr double kT = 736758.0;
constexpr double kTenth = 0.1 / 86400.0;
constexpr int kChannels = 16;
constexpr int kFlushCycles = 300; // 30 s at 10 samples a second
constexpr size_t kDaySamples = 864000;

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path();
}

base::FileDialogHelper DayRecording()
{
    base::FileDialogHelper p;
    base::SetFullPath(p, FromUtf8((Folder() / "q5-bench-recovery-day.rec").string()));
    return p;
}

void Announce(RecorderChannels& channels)
{
    for (int c = 0; c < kChannels; ++c) {
        ChannelParameterBlock block = DefaultBlock();
        block.rangeFrom = 0.0f;
        block.rangeTo = 1e9f;
        RecorderChannelDescription d;
        DescriptionFromDevice(u"BENCH" + std::u16string(1, static_cast<char16_t>(u'A' + c)),
                              u"VRKD", {&block, 1}, 0, d);
        channels.AnnounceChannel(d);
    }
}

// Fills every store with n samples from kT on.
void Fill(RecorderChannels& channels, size_t n)
{
    for (int c = 0; c < kChannels; ++c) {
        RecorderDataStore* store = channels.Store(c);
        store->Grow(static_cast<int64_t>(n) + 65536);
        for (size_t k = 0; k < n; ++k)
            store->AppendSample(static_cast<float>(k % 1000), kSampleAveraged,
                                kT + static_cast<double>(k) * kTenth);
    }
}

// One cycle of the recording thread at the k-th period after the held samples.
void Cycle(RecorderChannels& channels, double t)
{
    for (int c = 0; c < kChannels; ++c)
        channels.Store(c)->ApplyLiveValue(static_cast<float>(c), -1, t);
    channels.SampleCycle(t);
}

void BM_RecordingCycles(benchmark::State& state)
{
    RecorderChannels channels;
    Announce(channels);
    double t = kT;
    for (auto _ : state) {
        for (int k = 0; k < kFlushCycles; ++k) {
            t += kTenth;
            Cycle(channels, t);
        }
    }
}

void BM_Flush(benchmark::State& state)
{
    const size_t held = static_cast<size_t>(state.range(0)) * 36000;
    RecorderChannels channels;
    Announce(channels);
    Fill(channels, held);
    const std::string path = (Folder() / "q5-bench-recovery-flush.rec.recovery").string();
    std::filesystem::remove(path);
    RecoveryJournal journal(path);
    journal.OpenAndReplay(channels);
    journal.Start(RecoveryJournal::TakeMarks(channels));
    (void)journal.Flush(channels); // applies the start
    double t = kT + static_cast<double>(held) * kTenth;
    for (auto _ : state) {
        state.PauseTiming(); // the sampling of the period is the baseline's, not the flush's
        for (int k = 0; k < kFlushCycles; ++k) {
            t += kTenth;
            Cycle(channels, t);
        }
        state.ResumeTiming();
        if (Failed(journal.Flush(channels))) {
            state.SkipWithError("flush failed");
            break;
        }
    }
    state.counters["samples"] = static_cast<double>(kChannels * kFlushCycles);
    journal.Remove();
}

// A recovery file of a day of 16 channels (written in one flush), and the same day saved.
std::string DayRecovery()
{
    static const std::string path = [] {
        const std::string p = (Folder() / "q5-bench-recovery-day.rec.recovery").string();
        std::filesystem::remove(p);
        RecorderChannels channels;
        Announce(channels);
        Fill(channels, kDaySamples);
        SaveRecording(channels, DayRecording());
        RecoveryJournal journal(p);
        RecorderChannels none;
        journal.OpenAndReplay(none);
        (void)journal.Flush(channels); // every sample: the stores are new to it
        return p;
    }();
    return path;
}

void BM_ReplayDay(benchmark::State& state)
{
    const std::string path = DayRecovery();
    for (auto _ : state) {
        RecorderChannels channels;
        RecoveryJournal journal(path);
        RecoveryReplayReport report;
        if (Failed(journal.OpenAndReplay(channels, &report)) ||
            report.samplesMerged != kChannels * kDaySamples) {
            state.SkipWithError("replay failed");
            break;
        }
        state.PauseTiming();
        channels.Reset();
        state.ResumeTiming();
    }
}

void BM_LoadDay(benchmark::State& state)
{
    DayRecovery();
    for (auto _ : state) {
        RecorderChannels channels;
        if (Failed(LoadRecording(channels, DayRecording())) ||
            channels.Store(kChannels - 1)->SampleCount() != static_cast<int32_t>(kDaySamples)) {
            state.SkipWithError("load failed");
            break;
        }
        state.PauseTiming();
        channels.Reset();
        state.ResumeTiming();
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("BM_RecordingCycles", BM_RecordingCycles)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Flush", BM_Flush)
        ->Arg(1)
        ->Arg(24)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_LoadDay", BM_LoadDay)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ReplayDay", BM_ReplayDay)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double flush = reporter.Seconds("BM_Flush/1/real_time");
    const double samples = kChannels * kFlushCycles;
    std::printf("\nFigures (same run):\n");
    if (flush > 0) {
        std::printf("  recovery flush per sample: %.0f ns\n", flush / samples * 1e9);
        std::printf("  recovery flush per second of 16 channels at 10/s: %.1f us (%.4f %% of a "
                    "core)\n",
                    flush / 30.0 * 1e6, flush / 30.0 * 100.0);
    }
    reporter.PrintFigure("flush / sampling work of the same 30 s", "BM_Flush/1/real_time",
                         "BM_RecordingCycles/real_time");
    reporter.PrintRatio("flush with 24 h held / with 1 h held", "BM_Flush/24/real_time",
                        "BM_Flush/1/real_time", 1.5);
    reporter.PrintFigure("replay of a day / load of the same day",
                         "BM_ReplayDay/iterations:3/real_time",
                         "BM_LoadDay/iterations:3/real_time");
    std::error_code ignored;
    std::filesystem::remove(DayRecovery(), ignored);
    std::filesystem::remove(ToUtf8(DayRecording().fullPath), ignored);
    benchmark::Shutdown();
    return 0;
}
