// Recorder store: aggregating a view into bins with the summary against the single pass over the
// samples of the view, appending, and growing a store of one week against copying its samples.
//
// Ratios printed at the end (same run):
//   summary bins of any view / single pass over 10 million samples    (goal <= 0.01)
//   summary bins of a one-week view / of a one-hour view              (goal <= 2)
//   summary bins of a one-week view / single pass over a one-hour view (figure)
//   growing a one-week store / copying its samples as a single array  (figure)
// and the time of one append (goal <= 100 ns).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/recorder_ratios.h"
#include "recorder/recorder_data_store.h"

namespace {

constexpr double kT = 736758.0;
constexpr double kTenth = 0.1 / 86400.0;
constexpr size_t kSamples = 10'000'000;    // 11.6 days at 10 Hz
constexpr size_t kWeekSamples = 6'048'000; // one week at 10 Hz

struct Recording {
    RecorderDataStore store;
    std::vector<RecorderSample> flat; // the same samples as one array, as a single pass sees them
};

Recording& TenMillion()
{
    static Recording* recording = [] {
        auto* r = new Recording;
        ChannelParameterBlock block = DefaultBlock();
        block.rangeFrom = -1e6f;
        block.rangeTo = 1e6f;
        r->store.SetChannelBlock(block);
        r->store.Grow(static_cast<int64_t>(kSamples));
        std::mt19937 rng(7);
        std::normal_distribution<float> step(0.0f, 1.0f);
        float value = 0.0f;
        for (size_t i = 0; i < kSamples; ++i) {
            value += step(rng);
            r->store.AppendSample(value, kSampleAveraged, kT + static_cast<double>(i) * kTenth);
        }
        RecorderDataStore::Snapshot snapshot;
        r->store.TakeSnapshot(snapshot);
        r->flat.reserve(snapshot.count);
        for (const auto& run : snapshot.runs) {
            r->flat.insert(r->flat.end(), run.begin(), run.end());
        }
        return r;
    }();
    return *recording;
}

// The aggregation of one view as a single pass over its samples, with the split weight of the
// original design.
void SinglePassBins(const std::vector<RecorderSample>& s, const RecorderView& v,
                    std::array<RecorderBin, kRecorderBinCount>& bins)
{
    bins.fill(RecorderBin{});
    const double span = v.t1 - v.t0;
    if (s.empty() || span < kDayMillisecond) {
        return;
    }
    const double k = 2048.0 / span;
    size_t c = static_cast<size_t>(
        std::lower_bound(s.begin(), s.end(), v.t0,
                         [](const RecorderSample& a, double t) { return a.time < t; }) -
        s.begin());
    for (; c < s.size() && s[c].time <= v.t1; ++c) {
        const double p = (s[c].time - v.t0) * k;
        if (!(p >= 1.0 && p < 2047.0)) {
            continue;
        }
        const size_t g = static_cast<size_t>(p);
        const double value = s[c].value;
        const double r = v.t0 + static_cast<double>(g) * k;
        const double w = std::min(1.0, std::fabs(s[c].time - r) / k);
        RecorderBin& bin = bins[g];
        if (bin.weight == 0) {
            bin.firstTime = s[c].time;
            bin.firstIndex = static_cast<int32_t>(c);
            bin.smallest = bin.largest = value;
        } else {
            bin.smallest = std::min(bin.smallest, value);
            bin.largest = std::max(bin.largest, value);
        }
        bin.weight += w;
        bin.weightedSum += w * value;
        if (s[c].time != r && 1.0 - w > 0.0) {
            bins[g - 1].weight += 1.0 - w;
            bins[g - 1].weightedSum += (1.0 - w) * value;
        }
    }
}

// A view of span seconds ending 1000 s before the last sample (the whole recording for 0).
RecorderView ViewOf(int64_t spanSeconds)
{
    const double last = kT + static_cast<double>(kSamples - 1) * kTenth;
    if (spanSeconds == 0) {
        return RecorderView{kT - kTenth, last + kTenth, 0, 1, {0, 0}};
    }
    const double t1 = last - 1000.0 / 86400.0;
    return RecorderView{t1 - static_cast<double>(spanSeconds) / 86400.0, t1, 0, 1, {0, 0}};
}

void BM_SinglePassBins(benchmark::State& state)
{
    Recording& r = TenMillion();
    const RecorderView view = ViewOf(state.range(0));
    auto bins = std::make_unique<std::array<RecorderBin, kRecorderBinCount>>();
    for (auto _ : state) {
        SinglePassBins(r.flat, view, *bins);
        benchmark::DoNotOptimize(bins->data());
    }
}
BENCHMARK(BM_SinglePassBins)->Arg(0)->Arg(604800)->Arg(3600)->Unit(benchmark::kMillisecond);

// A view built anew: the view moves by half a bin each time, so that every edge of a bin with
// samples moves and nothing of the last build is kept (a zoom, a pan, the first drawing).
void BM_SummaryBins(benchmark::State& state)
{
    Recording& r = TenMillion();
    RecorderView view = ViewOf(state.range(0));
    const double halfBin = (view.t1 - view.t0) / (2.0 * kRecorderBinCount);
    double shift = halfBin;
    for (auto _ : state) {
        view.t0 += shift;
        view.t1 += shift;
        shift = -shift;
        benchmark::DoNotOptimize(r.store.BuildBins(view));
    }
}
BENCHMARK(BM_SummaryBins)
    ->Arg(0)
    ->Arg(604800)
    ->Arg(86400)
    ->Arg(3600)
    ->Arg(60)
    ->Unit(benchmark::kMicrosecond);

// The view of a running feed: 20 ms later each frame, so that most edges keep their samples.
void BM_FeedBins(benchmark::State& state)
{
    Recording& r = TenMillion();
    RecorderView view = ViewOf(state.range(0));
    const double step = 0.02 / 86400.0;
    for (auto _ : state) {
        view.t0 += step;
        view.t1 += step;
        benchmark::DoNotOptimize(r.store.BuildBins(view));
    }
}
BENCHMARK(BM_FeedBins)->Arg(604800)->Arg(3600)->Unit(benchmark::kMicrosecond);

void BM_AppendSample(benchmark::State& state)
{
    auto store = std::make_unique<RecorderDataStore>();
    double t = kT;
    float value = 0.0f;
    for (auto _ : state) {
        store->AppendSample(value, kSampleAveraged, t);
        t += kTenth;
        value += 0.001f;
        if (store->SampleCount() >= 20'000'000) {
            state.PauseTiming();
            store = std::make_unique<RecorderDataStore>();
            t = kT;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_AppendSample);

// Growing a full one-week store by one step, against the copy into a new single array that such a
// step costs when the samples are held as one block.
void BM_GrowOneWeek(benchmark::State& state)
{
    RecorderDataStore store;
    store.Grow(static_cast<int64_t>(kWeekSamples));
    for (size_t i = 0; i < kWeekSamples; ++i) {
        store.AppendSample(0.5f, 0, kT + static_cast<double>(i) * kTenth);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.Grow(static_cast<int64_t>(store.Capacity()) + kMaxGrowth));
    }
}
BENCHMARK(BM_GrowOneWeek)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_GrowOneWeekByCopy(benchmark::State& state)
{
    const size_t bytes = kWeekSamples * sizeof(RecorderSample);
    void* old = std::calloc(kWeekSamples, sizeof(RecorderSample));
    std::memset(old, 1, bytes);
    for (auto _ : state) {
        void* grown = std::calloc(kWeekSamples + kMaxGrowth, sizeof(RecorderSample));
        std::memcpy(grown, old, bytes);
        benchmark::DoNotOptimize(grown);
        std::free(old);
        old = grown;
    }
    std::free(old);
}
BENCHMARK(BM_GrowOneWeekByCopy)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (same run):\n");
    const char* views[][2] = {{"BM_SummaryBins/0", "whole recording (10 M samples)"},
                              {"BM_SummaryBins/604800", "one week"},
                              {"BM_SummaryBins/86400", "one day"},
                              {"BM_SummaryBins/3600", "one hour"},
                              {"BM_SummaryBins/60", "one minute"}};
    for (const auto& v : views) {
        const std::string what = std::string("summary bins, ") + v[1] + " / single pass 10 M";
        reporter.PrintRatio(what.c_str(), v[0], "BM_SinglePassBins/0", 0.01);
    }
    reporter.PrintRatio("summary bins built anew, one week / one hour", "BM_SummaryBins/604800",
                        "BM_SummaryBins/3600", 1.5);
    reporter.PrintRatio("summary bins of the feed, one week / one hour", "BM_FeedBins/604800",
                        "BM_FeedBins/3600", 1.5);
    reporter.PrintFigure("summary bins, one week / single pass, one hour", "BM_SummaryBins/604800",
                         "BM_SinglePassBins/3600");
    reporter.PrintRatio("single pass, one week / summary bins, one week",
                        "BM_SinglePassBins/604800", "BM_SummaryBins/604800", 100.0, true);
    reporter.PrintRatio("grow a one-week store / copy its samples", "BM_GrowOneWeek/iterations:200",
                        "BM_GrowOneWeekByCopy/iterations:20", 1.0);
    const double append = reporter.Seconds("BM_AppendSample") * 1e9;
    if (append > 0) {
        std::printf("%-58s %10.1f ns  (<= 100 ns: %s)\n", "one append with the summary", append,
                    append <= 100.0 ? "met" : "NOT met");
    }
    benchmark::Shutdown();
    return 0;
}
