// Loading a channel saved as many chunks: 2,000, 4,000 and 8,000 chunks of 100 samples each,
// against the same samples of each size saved as one chunk (same run, same folder, the files in
// the page cache). A load that merges every chunk into the whole series again grows with the
// square of the chunks (run it three times for a range); the goal is a cost per sample that
// stays flat as the chunks grow. The one-chunk load shows what the chunk heads cost; merging the
// 2,000 chunks each in turn, as loads did before, is the baseline of the old way.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/recorder_ratios.h"
#include "platform/text_codec.h"
#include "recorder/recording_file.h"

namespace {

constexpr double kT = 736758.0;
constexpr double kTenth = 0.1 / 86400.0;
constexpr size_t kChunkSamples = 100;

base::FileDialogHelper FilePath(size_t chunks, bool asOne)
{
    base::FileDialogHelper p;
    const std::string name =
        "q5-bench-chunks-" + std::to_string(chunks) + (asOne ? "-one" : "") + ".rec";
    base::SetFullPath(p, FromUtf8((std::filesystem::temp_directory_path() / name).string()));
    return p;
}

// One channel of chunks x 100 samples, saved in chunks of 100 samples or as one chunk.
void MakeFile(size_t chunks, bool asOne)
{
    RecorderChannels channels;
    ChannelParameterBlock block = DefaultBlock();
    block.rangeTo = 1e9f;
    RecorderChannelDescription d;
    DescriptionFromDevice(u"BENCH", u"VRKD", {&block, 1}, 0, d);
    RecorderDataStore* store = channels.Store(channels.AnnounceChannel(d));
    for (size_t k = 0; k < chunks * kChunkSamples; ++k)
        store->AppendSample(static_cast<float>(k % 1000), kSampleAveraged,
                            kT + static_cast<double>(k) * kTenth);
    RecordingSaveOptions options;
    options.maxChunkSamples = asOne ? kMaxChunkSamples : kChunkSamples;
    SaveRecording(channels, FilePath(chunks, asOne), options);
}

void BM_Load(benchmark::State& state, bool asOne)
{
    const size_t chunks = static_cast<size_t>(state.range(0));
    const base::FileDialogHelper path = FilePath(chunks, asOne);
    for (auto _ : state) {
        RecorderChannels channels;
        RecordingLoadReport report;
        if (Failed(LoadRecording(channels, path, &report)) ||
            channels.Store(0)->SampleCount() != static_cast<int32_t>(chunks * kChunkSamples)) {
            state.SkipWithError("load failed");
            break;
        }
        state.PauseTiming(); // the stores are freed outside the timing
        channels.Reset();
        state.ResumeTiming();
    }
    const double samples = static_cast<double>(chunks * kChunkSamples);
    state.counters["per_sample"] = benchmark::Counter(
        samples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Baseline: the chunks merged each in turn into a new store (MergeStores), as loads did before:
// every chunk rebuilt the whole series with room for 65,536 more.
void BM_MergeEachInTurn(benchmark::State& state)
{
    const size_t chunks = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        auto held = std::make_unique<RecorderDataStore>();
        RecorderDataStore chunk;
        for (size_t c = 0; c < chunks; ++c) {
            state.PauseTiming(); // reading the chunk is not the merge's
            chunk.InitStore();
            for (size_t k = 0; k < kChunkSamples; ++k)
                chunk.AppendSample(1.0f, kSampleAveraged,
                                   kT + static_cast<double>(c * kChunkSamples + k) * kTenth);
            state.ResumeTiming();
            std::unique_ptr<RecorderDataStore> merged;
            if (Failed(MergeStores(*held, chunk, merged))) {
                state.SkipWithError("merge failed");
                return;
            }
            held = std::move(merged);
        }
    }
}

void BM_LoadChunks(benchmark::State& state)
{
    BM_Load(state, false);
}
void BM_LoadOneChunk(benchmark::State& state)
{
    BM_Load(state, true);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const size_t sizes[] = {2000, 4000, 8000};
    for (size_t chunks : sizes) {
        MakeFile(chunks, false);
        MakeFile(chunks, true);
    }
    for (size_t chunks : sizes) {
        benchmark::RegisterBenchmark("BM_LoadChunks", BM_LoadChunks)
            ->Arg(static_cast<int64_t>(chunks))
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_LoadOneChunk", BM_LoadOneChunk)
            ->Arg(static_cast<int64_t>(chunks))
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_MergeEachInTurn", BM_MergeEachInTurn)
        ->Arg(2000)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (same run; time per sample, so a flat cost gives 1):\n");
    // 8,000 chunks hold 4 x the samples of 2,000: the time ratio / 4 is the per-sample ratio.
    const double per2k = reporter.Seconds("BM_LoadChunks/2000/real_time") / 2000.0;
    const double per4k = reporter.Seconds("BM_LoadChunks/4000/real_time") / 4000.0;
    const double per8k = reporter.Seconds("BM_LoadChunks/8000/real_time") / 8000.0;
    if (per2k > 0.0) {
        std::printf("  per-sample cost, 4,000 / 2,000 chunks: %.2f\n", per4k / per2k);
        std::printf("  per-sample cost, 8,000 / 2,000 chunks: %.2f (goal <= 1.5: %s)\n",
                    per8k / per2k, per8k / per2k <= 1.5 ? "met" : "missed");
    }
    for (size_t chunks : sizes) {
        const std::string n = std::to_string(chunks);
        reporter.PrintFigure(("load of " + n + " chunks / the same samples as one chunk").c_str(),
                             "BM_LoadChunks/" + n + "/real_time",
                             "BM_LoadOneChunk/" + n + "/real_time");
    }
    reporter.PrintFigure("load of 2000 chunks / merging them each in turn (before)",
                         "BM_LoadChunks/2000/real_time",
                         "BM_MergeEachInTurn/2000/iterations:1/real_time");
    std::error_code ignored;
    for (size_t chunks : sizes) {
        std::filesystem::remove(ToUtf8(FilePath(chunks, false).fullPath), ignored);
        std::filesystem::remove(ToUtf8(FilePath(chunks, true).fullPath), ignored);
    }
    benchmark::Shutdown();
    return 0;
}
