#include "recorder/recorder_data_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/day_number.h"
#include "recorder/recorder_channels.h"
#include "tests/recorder/expect_same_bins.h"

namespace {

constexpr double kT = 736758.0; // 2017-03-05 00:00 UTC
constexpr double kSecond = 1.0 / 86400.0;
constexpr double kTenth = 0.1 * kSecond;

ChannelParameterBlock BlockWithRange(float from, float to, const char16_t* name = u"Norm")
{
    ChannelParameterBlock block = DefaultBlock();
    block.rangeFrom = from;
    block.rangeTo = to;
    SetScaleName(block, name);
    return block;
}

std::vector<RecorderSample> Samples(const RecorderDataStore& store)
{
    RecorderDataStore::Snapshot snapshot;
    EXPECT_EQ(store.TakeSnapshot(snapshot), S_OK);
    std::vector<RecorderSample> out;
    for (const auto& run : snapshot.runs) {
        out.insert(out.end(), run.begin(), run.end());
    }
    return out;
}

// The direct aggregation: one pass over every sample of the view, each counted once in its bin.
std::vector<RecorderBin> SinglePassBins(const std::vector<RecorderSample>& samples,
                                        const RecorderView& view)
{
    std::vector<RecorderBin> bins(kRecorderBinCount, RecorderBin{});
    const double span = view.t1 - view.t0;
    if (samples.empty() || !(span >= kDayMillisecond)) {
        return bins;
    }
    const double k = 2048.0 / span;
    for (size_t i = 0; i < samples.size() && samples[i].time <= view.t1; ++i) {
        const double p = (samples[i].time - view.t0) * k;
        if (!(p > -1.0 && p < 4096.0)) {
            continue;
        }
        const int64_t g = static_cast<int64_t>(std::trunc(p));
        if (g < 1 || g > 2046) {
            continue;
        }
        RecorderBin& bin = bins[static_cast<size_t>(g)];
        const double v = samples[i].value;
        if (bin.weight == 0) {
            bin.firstTime = samples[i].time;
            bin.firstIndex = static_cast<int32_t>(i);
            bin.smallest = bin.largest = v;
        } else {
            bin.smallest = std::min(bin.smallest, v);
            bin.largest = std::max(bin.largest, v);
        }
        bin.weight += 1.0;
        bin.weightedSum += v;
    }
    return bins;
}

size_t NonEmptyBins(const RecorderDataStore& store)
{
    size_t n = 0;
    for (const RecorderBin& bin : store.Bins()) {
        n += bin.weight > 0 ? 1 : 0;
    }
    return n;
}

TEST(RecorderDataStore, GrowthFollowsTheCapacitySequenceWithoutMovingSamples)
{
    RecorderDataStore store;
    std::vector<int32_t> capacities;
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(store.Grow(0), S_OK);
        capacities.push_back(store.Capacity());
    }
    EXPECT_EQ(capacities, (std::vector<int32_t>{1024, 3072, 9216, 27648, 82944, 148480, 214016}));

    // Appends grow the store on their own, and the first sample stays where it was stored.
    RecorderDataStore appended;
    appended.SetChannelBlock(BlockWithRange(-1e6f, 1e6f));
    ASSERT_EQ(appended.AppendSample(1.0f, 0, kT), S_OK);
    EXPECT_EQ(appended.Capacity(), 1024);
    RecorderDataStore::Snapshot before;
    ASSERT_EQ(appended.TakeSnapshot(before), S_OK);
    const RecorderSample* first = before.runs.front().data();
    for (int i = 1; i < 100000; ++i) {
        ASSERT_EQ(appended.AppendSample(static_cast<float>(i), 0, kT + i * kTenth), S_OK);
    }
    RecorderDataStore::Snapshot after;
    ASSERT_EQ(appended.TakeSnapshot(after), S_OK);
    EXPECT_EQ(after.runs.front().data(), first);
    EXPECT_EQ(after.count, 100000u);
    EXPECT_EQ(after.header.count, 100000);
    EXPECT_GE(appended.Capacity(), 100000);
    EXPECT_EQ(after.runs.back().back().value, 99999.0f);
}

TEST(RecorderDataStore, AppendCleansValuesAndLimitsThemToTheRange)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float denormal = std::numeric_limits<float>::denorm_min();
    struct Case {
        float from, to, value, recorded;
    } cases[] = {
        {-1.0f, 5.0f, nan, 0.0f},      {-1.0f, 5.0f, inf, 0.0f},  {-1.0f, 5.0f, -inf, 0.0f},
        {-1.0f, 5.0f, denormal, 0.0f}, {-1.0f, 5.0f, 7.5f, 5.0f}, {-1.0f, 5.0f, -3.0f, -1.0f},
        {-1.0f, 5.0f, 2.5f, 2.5f},     {2.0f, 5.0f, nan, 2.0f}, // NaN records 0, then the range
                                                                // start
    };
    for (const Case& c : cases) {
        RecorderDataStore store;
        store.SetChannelBlock(BlockWithRange(c.from, c.to));
        ASSERT_EQ(store.AppendSample(c.value, 0x50000000u, kT), S_OK);
        const RecorderSample s = store.SampleAt(0);
        EXPECT_EQ(s.value, c.recorded) << "value " << c.value;
        EXPECT_EQ(s.status, 0x40000000u) << "bit 28 is never stored";
    }
}

TEST(RecorderDataStore, TimeZeroAndUnusableTimesBecomeNow)
{
    const double times[] = {0.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::denorm_min()};
    for (double t : times) {
        RecorderDataStore store;
        const double before = base::Now();
        ASSERT_EQ(store.AppendSample(0.5f, 0, t), S_OK);
        const double after = base::Now();
        const RecorderSample s = store.SampleAt(0);
        EXPECT_GE(s.time, before);
        EXPECT_LE(s.time, after);
        EXPECT_EQ(store.Header().firstTime, s.time);
    }
}

TEST(RecorderDataStore, AppendsStayInTimeOrder)
{
    // A first sample in the future (a file written with a clock that ran ahead) refuses live
    // samples until the present passes it.
    RecorderDataStore store;
    ASSERT_EQ(store.AppendSample(0.5f, 0, kT + 1.0), S_OK);
    EXPECT_EQ(store.AppendSample(0.5f, 0, kT), E_INVALIDARG);
    EXPECT_EQ(store.AppendSample(0.5f, 0, kT + 0.5), E_INVALIDARG);
    EXPECT_EQ(store.SampleCount(), 1);
    EXPECT_EQ(store.AppendSample(0.25f, 0, kT + 1.0), S_OK); // equal times are in order
    EXPECT_EQ(store.AppendSample(0.75f, 0, kT + 2.0), S_OK);
    // Regression: an append older than the last sample (the clock stepped back) broke the order
    // that every time lookup relies on.
    EXPECT_EQ(store.AppendSample(0.5f, 0, kT + 1.5), E_INVALIDARG);
    EXPECT_EQ(store.SampleCount(), 3);
    const RecorderStoreHeader h = store.Header();
    EXPECT_EQ(h.firstTime, kT + 1.0);
    EXPECT_EQ(h.lastTime, kT + 2.0);
    EXPECT_EQ(h.count, 3);
    EXPECT_EQ(h.lowMark, 0.25f);
    EXPECT_EQ(h.highMark, 0.75f);
}

TEST(RecorderDataStore, BinsOfEdgeCases)
{
    RecorderDataStore store;
    const RecorderView view{kT, kT + 2048 * kSecond, 0, 1, {0, 0}};
    EXPECT_EQ(store.BuildBins(view), S_FALSE) << "empty store";
    EXPECT_EQ(NonEmptyBins(store), 0u);

    ASSERT_EQ(store.AppendSample(0.1f, 0, kT), S_OK);                  // at t0: bin 0
    ASSERT_EQ(store.AppendSample(0.2f, 0, kT + 1024 * kSecond), S_OK); // bin 1024
    ASSERT_EQ(store.AppendSample(0.3f, 0, kT + 2048 * kSecond), S_OK); // at t1: bin 2048
    EXPECT_EQ(store.BuildBins(RecorderView{kT, kT + 0.5 * kDayMillisecond, 0, 1, {0, 0}}), S_FALSE)
        << "a view narrower than 1 ms";
    EXPECT_EQ(NonEmptyBins(store), 0u);

    ASSERT_EQ(store.BuildBins(view), S_OK);
    EXPECT_EQ(NonEmptyBins(store), 1u);
    const RecorderBin& bin = store.Bins()[1024];
    EXPECT_EQ(bin.weight, 1.0);
    EXPECT_EQ(bin.firstIndex, 1);
    EXPECT_EQ(bin.firstTime, kT + 1024 * kSecond);
    EXPECT_FLOAT_EQ(static_cast<float>(bin.weightedSum / bin.weight), 0.2f);
    EXPECT_EQ(store.ViewCopy().t1, view.t1);

    // A view after all samples is valid and empty.
    ASSERT_EQ(store.BuildBins(RecorderView{kT + 1, kT + 2, 0, 1, {0, 0}}), S_OK);
    EXPECT_EQ(NonEmptyBins(store), 0u);
}

// The summary must give the bins of the single pass: same weights, extremes, first samples and
// (up to rounding of the sums) means, on irregular series and views of every size.
TEST(RecorderDataStore, SummaryBinsEqualSinglePassBins)
{
    std::mt19937_64 rng(20161223);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    RecorderDataStore store;
    store.SetChannelBlock(BlockWithRange(-1000.0f, 1000.0f));
    double t = kT;
    for (int i = 0; i < 150000; ++i) {
        const double r = unit(rng);
        if (r < 0.002) {
            t += unit(rng) * 0.05; // a pause of up to an hour
        } else if (r < 0.02) {
            // a repeated time stamp
        } else {
            t += kTenth * (0.5 + unit(rng));
        }
        ASSERT_EQ(store.AppendSample(static_cast<float>(unit(rng) * 200.0 - 100.0), 0, t), S_OK);
    }
    const std::vector<RecorderSample> samples = Samples(store);
    const double first = samples.front().time;
    const double last = samples.back().time;

    std::vector<RecorderView> views;
    views.push_back({first, last, 0, 1, {0, 0}});
    views.push_back({first - 1.0, last + 1.0, 0, 1, {0, 0}});
    views.push_back({first + 0.25 * (last - first),
                     first + 0.25 * (last - first) + 3600 * kSecond,
                     0,
                     1,
                     {0, 0}});
    for (int v = 0; v < 120; ++v) {
        const double span =
            std::exp(std::log(kDayMillisecond) +
                     unit(rng) * (std::log(2.0 * (last - first)) - std::log(kDayMillisecond)));
        const double t0 = first - 0.1 * (last - first) + unit(rng) * 1.2 * (last - first);
        views.push_back({t0, t0 + span, 0, 1, {0, 0}});
    }
    for (const RecorderView& view : views) {
        ASSERT_GE(store.BuildBins(view), 0);
        const std::vector<RecorderBin> expected = SinglePassBins(samples, view);
        for (size_t g = 0; g < kRecorderBinCount; ++g) {
            const RecorderBin& want = expected[g];
            const RecorderBin& got = store.Bins()[g];
            ASSERT_EQ(got.weight, want.weight) << "bin " << g << " span " << view.t1 - view.t0;
            if (want.weight == 0) {
                continue;
            }
            ASSERT_EQ(got.firstIndex, want.firstIndex) << "bin " << g;
            ASSERT_EQ(got.firstTime, want.firstTime);
            ASSERT_EQ(got.smallest, want.smallest);
            ASSERT_EQ(got.largest, want.largest);
            ASSERT_NEAR(got.weightedSum / got.weight, want.weightedSum / want.weight, 1e-9);
        }
    }
}

TEST(RecorderDataStore, SummaryCostsLessThanATenthOfTheSamples)
{
    RecorderDataStore store;
    for (int i = 0; i < 1 << 20; ++i) {
        ASSERT_EQ(store.AppendSample(0.5f, 0, kT + i * kTenth), S_OK);
    }
    EXPECT_LE(store.SummaryBytes(), (size_t{1} << 20) * sizeof(RecorderSample) / 10);
}

TEST(RecorderDataStore, FindTimeIndexSettlesWithinOneMillisecond)
{
    RecorderDataStore store;
    EXPECT_EQ(store.FindTimeIndex(kT), 0);
    ASSERT_EQ(store.AppendSample(0.5f, 0, kT), S_OK);
    EXPECT_EQ(store.FindTimeIndex(kT + 1), 0) << "a single sample";
    for (int i = 1; i < 1000; ++i) {
        ASSERT_EQ(store.AppendSample(0.5f, 0, kT + i * kTenth), S_OK);
    }
    // The bisection starts at the middle sample; near it, the walk settles on the sample at the
    // time, or on the last one before it.
    const double middle = kT + 500 * kTenth;
    EXPECT_EQ(store.FindTimeIndex(middle), 500);
    EXPECT_EQ(store.FindTimeIndex(middle + 0.5 * kDayMillisecond), 500);
    EXPECT_EQ(store.FindTimeIndex(middle - 0.5 * kDayMillisecond), 499);
    // Far from every sample the result is only a position near the time.
    const int64_t far = store.FindTimeIndex(kT + 250.05 * kTenth);
    EXPECT_GE(far, 240);
    EXPECT_LE(far, 260);
}

TEST(RecorderDataStore, MergeKeepsEveryRecordLoadedFirstOnEqualTimes)
{
    RecorderDataStore existing;
    existing.InitStore(nullptr, u"VRKD", u"A-1");
    RecorderDataStore loaded;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(existing.AppendSample(0.1f, 1u << 16, kT + i * kSecond), S_OK);
        ASSERT_EQ(loaded.AppendSample(0.9f, 2u << 16, kT + (i * 2) * kSecond), S_OK);
    }
    std::unique_ptr<RecorderDataStore> merged;
    ASSERT_EQ(MergeStores(existing, loaded, merged), S_OK);
    ASSERT_EQ(merged->SampleCount(), 10);
    EXPECT_EQ(merged->Capacity(), 10 + 65536);
    EXPECT_EQ(SerialNumberOf(merged->Header()), u"A-1");
    EXPECT_EQ(merged->Header().firstTime, existing.Header().firstTime);
    const std::vector<RecorderSample> s = Samples(*merged);
    for (size_t i = 1; i < s.size(); ++i) {
        ASSERT_LE(s[i - 1].time, s[i].time);
        if (s[i - 1].time == s[i].time) {
            EXPECT_EQ(s[i - 1].status, 2u << 16) << "the loaded record comes first";
            EXPECT_EQ(s[i].status, 1u << 16);
        }
    }
    // Merging in place gives the same series.
    ASSERT_EQ(existing.MergeFrom(loaded), S_OK);
    const std::vector<RecorderSample> inPlace = Samples(existing);
    ASSERT_EQ(inPlace.size(), s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(inPlace[i].time, s[i].time);
        EXPECT_EQ(inPlace[i].status, s[i].status);
    }
    EXPECT_EQ(existing.MergeFrom(existing), E_INVALIDARG);
}

// A store holding the given samples as a file would bring them (any order).
std::unique_ptr<RecorderDataStore> LoadedStore(const std::vector<RecorderSample>& samples)
{
    auto store = std::make_unique<RecorderDataStore>();
    SampleSeries series;
    EXPECT_EQ(series.Reserve(samples.size()), S_OK);
    for (const RecorderSample& sample : samples)
        series.Append(sample);
    RecorderStoreHeader header = store->Header();
    header.count = static_cast<int32_t>(samples.size());
    EXPECT_EQ(store->AdoptLoaded(header, std::move(series)), S_OK);
    return store;
}

// A store of the range 0 ... 100 that random values are appended to, a tenth of a second
// apart from kT on; t is the time of the last one.
struct GrowingStore {
    explicit GrowingStore(unsigned seed) : rng(seed)
    {
        store.SetChannelBlock(BlockWithRange(0.0f, 100.0f));
    }
    void Append(int count)
    {
        for (int i = 0; i < count; ++i) {
            t += kTenth;
            ASSERT_EQ(store.AppendSample(value(rng), 0, t), S_OK);
        }
    }

    std::mt19937 rng;
    std::uniform_real_distribution<float> value{0.0f, 100.0f};
    RecorderDataStore store;
    double t = kT;
};

// A store that builds view after view keeps the bins whose samples did not change: each build
// must equal, figure for figure, the bins a store that never built a view makes of the same
// samples, while the view creeps by a fraction of a bin, samples arrive, the view zooms, pans
// back, crosses a gap and reaches past the last sample.
TEST(RecorderDataStore, BinsKeptFromTheLastViewEqualAFreshBuild)
{
    GrowingStore growing(7);
    RecorderDataStore& store = growing.store;
    double& t = growing.t;
    auto append = [&](int count) { growing.Append(count); };
    append(30000);
    t += 600 * kSecond; // a gap of ten minutes
    append(20000);

    const double hour = 3600 * kSecond;
    RecorderView view{t - hour, t, 0, 1, {0, 0}};
    auto check = [&](const char* what, int step) {
        SCOPED_TRACE(testing::Message() << what << ", step " << step);
        ASSERT_EQ(store.BuildBins(view), S_OK);
        const std::unique_ptr<RecorderDataStore> fresh = LoadedStore(Samples(store));
        ASSERT_EQ(fresh->BuildBins(view), S_OK);
        ExpectSameBins(store, *fresh);
    };
    for (int step = 0; step < 40; ++step) { // the feed: 20 ms a frame, a sample each 100 ms
        view.t0 += 0.02 * kSecond;
        view.t1 += 0.02 * kSecond;
        if (step % 5 == 4)
            append(1);
        check("feed", step);
    }
    for (int step = 0; step < 8; ++step) { // a zoom out, then a creep of a millionth of a bin
        const double span = (view.t1 - view.t0) * (step == 0 ? 1.7 : 1.0);
        view.t0 = view.t1 - span + 1e-6 * span / 2048;
        view.t1 = view.t0 + span;
        check("zoom", step);
    }
    for (int step = 0; step < 8; ++step) { // panned back across the gap, a third of a bin a step
        const double back = step == 0 ? 2 * hour : (view.t1 - view.t0) / 2048 / 3;
        view.t0 -= back;
        view.t1 -= back;
        check("pan", step);
    }
    view = RecorderView{t - 60 * kSecond, t + 20 * kSecond, 0, 1, {0, 0}};
    for (int step = 0; step < 12; ++step) { // the last minute with the newest samples
        append(1);
        view.t0 += 0.1 * kSecond;
        view.t1 += 0.1 * kSecond;
        check("last minute", step);
    }
}

// Long views, whose bins hold hundreds to thousands of samples and take their whole blocks from
// several summary levels: a bin whose edges moved is built again from what the summary gave it
// the last time, and must equal, figure for figure, the bin a store that never built a view
// makes, while the view is fed, crosses summary blocks, zooms, pans over a gap, jumps back as
// after a clock step, and the samples are replaced by a merge.
TEST(RecorderDataStore, LongViewsBuiltAgainInPartEqualAFreshBuild)
{
    GrowingStore growing(11);
    RecorderDataStore& store = growing.store;
    double& t = growing.t;
    auto append = [&](int count) { growing.Append(count); };
    append(300000);
    const double gapStart = t;
    t += 2 * 3600 * kSecond;
    append(250000);

    // Each move: the view's span times zoom and a jump at its first step, then the view moves
    // by step seconds plus bins bins at every step; a new sample every appendEvery steps.
    struct Move {
        const char* what;
        int steps;
        double zoom;
        double jumpSeconds;
        double stepSeconds;
        double bins;
        int appendEvery;
    };
    const Move moves[] = {
        {"the feed, the whole recording in view", 20, 1.0, 0.0, 0.02, 0.0, 5},
        {"zoomed out: three summary levels a bin", 15, 8.0, 0.0, 0.02, 0.0, 5},
        {"the clock stepped back an hour, then the feed", 10, 1.0, -3600.0, 0.02, 0.0, 5},
        {"a summary block (16 samples) a step", 6, 1.0, 0.0, 1.6, 0.0, 1},
        {"panned back over the gap, a third of a bin a step", 8, 1.0, -8 * 3600.0, 0.0, -1.0 / 3.0,
         0},
        {"a millionth of a bin a step", 3, 1.0, 0.0, 0.0, 1e-6, 0},
        {"zoomed in on the gap's start", 6, 0.05, 0.0, 0.02, 0.0, 0},
    };
    RecorderView view{kT, t, 0, 1, {0, 0}};
    auto check = [&](const char* what, int step) {
        SCOPED_TRACE(testing::Message() << what << ", step " << step);
        ASSERT_EQ(store.BuildBins(view), S_OK);
        ASSERT_GT(NonEmptyBins(store), 100u);
        const std::unique_ptr<RecorderDataStore> fresh = LoadedStore(Samples(store));
        ASSERT_EQ(fresh->BuildBins(view), S_OK);
        ExpectSameBins(store, *fresh);
    };
    for (const Move& move : moves) {
        for (int step = 0; step < move.steps; ++step) {
            double shift = move.stepSeconds * kSecond + move.bins * (view.t1 - view.t0) / 2048;
            if (step == 0) {
                const double span = (view.t1 - view.t0) * move.zoom;
                view.t0 = move.zoom < 1.0 ? gapStart - span / 2 : view.t1 - span;
                view.t1 = view.t0 + span;
                shift += move.jumpSeconds * kSecond;
            }
            view.t0 += shift;
            view.t1 += shift;
            if (move.appendEvery > 0 && step % move.appendEvery == move.appendEvery - 1) {
                ASSERT_NO_FATAL_FAILURE(append(1));
            }
            ASSERT_NO_FATAL_FAILURE(check(move.what, step));
        }
    }
    // A file read into the store: the same times with other values. Nothing the summary gave
    // before may be taken for the same blocks.
    view = RecorderView{kT, t, 0, 1, {0, 0}};
    check("before the samples are replaced", 0);
    std::vector<RecorderSample> replaced = Samples(store);
    SampleSeries series;
    ASSERT_EQ(series.Reserve(replaced.size()), S_OK);
    for (RecorderSample& sample : replaced) {
        sample.value = 100.0f - sample.value;
        series.Append(sample);
    }
    RecorderStoreHeader header = store.Header();
    ASSERT_EQ(store.InitStore(&header.block), S_OK);
    ASSERT_EQ(store.AdoptLoaded(header, std::move(series)), S_OK);
    check("the samples replaced", 0);
    view.t0 += 0.02 * kSecond;
    view.t1 += 0.02 * kSecond;
    check("the samples replaced", 1);
}

std::vector<uint64_t> Bits(const std::vector<RecorderSample>& samples)
{
    std::vector<uint64_t> bits;
    for (const RecorderSample& s : samples) {
        uint64_t t;
        uint32_t v;
        std::memcpy(&t, &s.time, 8);
        std::memcpy(&v, &s.value, 4);
        bits.push_back(t);
        bits.push_back((uint64_t{v} << 32) | s.status);
    }
    return bits;
}

// Guards against the quadratic load of many chunks of one channel: merging them all at once
// gives bit for bit what merging each in turn gives (and what appending gives for chunks that
// follow each other), with every record kept.
TEST(RecorderDataStore, MergingManyChunksEqualsMergingEachInTurn)
{
    std::mt19937 random(7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case: the held samples, then the chunks, as (first time index, count, step).
    struct Chunk {
        int first;
        int count;
        int step;
    };
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        bool ordered; // every chunk in time order: the result is exactly the sequential one
    };
    const std::vector<Case> cases = {
        {"consecutive", {{0, 50, 1}, {50, 50, 1}, {100, 1, 1}, {101, 70, 1}}, true},
        {"touching ends", {{0, 50, 1}, {49, 50, 1}, {98, 10, 1}}, true},
        {"overlapping", {{0, 40, 2}, {1, 40, 2}, {10, 5, 1}, {0, 80, 1}}, true},
        {"a file loaded twice", {{200, 30, 1}, {230, 30, 1}, {200, 30, 1}, {230, 30, 1}}, true},
        {"before the held ones", {{-100, 30, 1}, {-70, 30, 1}}, true},
        {"out of order", {{50, 20, -1}, {0, 10, 1}, {5, 30, 3}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<RecorderSample>> chunks;
        uint32_t tag = 0;
        for (const Chunk& chunk : c.chunks) {
            std::vector<RecorderSample>& samples = chunks.emplace_back();
            for (int i = 0; i < chunk.count; ++i)
                samples.push_back({kT + (chunk.first + i * chunk.step) * kSecond,
                                   static_cast<float>(random() % 100), ++tag << 16});
        }
        if (!c.ordered)
            chunks.back()[3].time = nan;
        std::vector<RecorderSample> held;
        for (int i = 0; i < 60; ++i)
            held.push_back({kT + i * 3 * kSecond, 1.0f, 0});

        // In turn, as the load did: each chunk merged into a new store.
        std::unique_ptr<RecorderDataStore> reference = LoadedStore(held);
        for (const auto& chunk : chunks) {
            std::unique_ptr<RecorderDataStore> loaded = LoadedStore(chunk);
            std::unique_ptr<RecorderDataStore> merged;
            ASSERT_EQ(MergeStores(*reference, *loaded, merged), S_OK);
            reference = std::move(merged);
        }
        std::unique_ptr<RecorderDataStore> store = LoadedStore(held);
        PendingMerge pending;
        for (const auto& chunk : chunks) {
            std::unique_ptr<RecorderDataStore> loaded = LoadedStore(chunk);
            ASSERT_EQ(pending.Add(*loaded), S_OK);
            EXPECT_EQ(loaded->SampleCount(), 0) << "the loaded store is spent";
        }
        EXPECT_EQ(pending.Count(), static_cast<int>(chunks.size()));
        ASSERT_EQ(store->MergeAllFrom(pending), S_OK);
        EXPECT_TRUE(pending.Empty());
        ASSERT_EQ(store->SampleCount(), reference->SampleCount());
        EXPECT_EQ(store->Capacity(), store->SampleCount() + 65536);
        std::vector<uint64_t> got = Bits(Samples(*store));
        std::vector<uint64_t> want = Bits(Samples(*reference));
        if (!c.ordered) { // the same records, in an order that a damaged file leaves open
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(got, want);
    }
    // Chunks that follow each other give the series that appending them gives.
    RecorderDataStore appended;
    std::unique_ptr<RecorderDataStore> store = std::make_unique<RecorderDataStore>();
    PendingMerge pending;
    for (int c = 0; c < 100; ++c) {
        std::vector<RecorderSample> chunk;
        for (int i = 0; i < 1 + c % 7; ++i) {
            const RecorderSample s{kT + (c * 10 + i) * kSecond, 0.1f * static_cast<float>(i), 0};
            ASSERT_EQ(appended.AppendSample(s.value, s.status, s.time), S_OK);
            chunk.push_back(s);
        }
        ASSERT_EQ(pending.Add(*LoadedStore(chunk)), S_OK);
    }
    ASSERT_EQ(store->MergeAllFrom(pending), S_OK);
    EXPECT_EQ(Bits(Samples(*store)), Bits(Samples(appended)));
}

TEST(RecorderDataStore, SamplingCycleAveragesThenHoldsForFiveSecondsThenGaps)
{
    RecorderDataStore store;
    store.SetChannelBlock(BlockWithRange(0.0f, 10.0f));
    store.ApplyLiveValue(2.0f, 0x03, kT);
    store.ApplyLiveValue(4.0f, 0x13, kT);
    ASSERT_EQ(store.SampleCycle(kT + kTenth), S_OK);
    RecorderSample s = store.SampleAt(0);
    EXPECT_EQ(s.value, 3.0f);
    EXPECT_EQ(s.status, kSampleAveraged | (0x13u << 16));
    EXPECT_EQ(store.Block().currentValue, 3.0f);

    int held = 0;
    for (int cycle = 2; cycle <= 60; ++cycle) {
        const Result r = store.SampleCycle(kT + cycle * kTenth);
        if (r == S_OK) {
            s = store.SampleAt(static_cast<size_t>(store.SampleCount() - 1));
            EXPECT_EQ(s.status, kSampleHeld | (0x13u << 16));
            EXPECT_EQ(s.value, 3.0f);
            ++held;
        } else {
            EXPECT_EQ(r, S_FALSE);
            EXPECT_GE(cycle, 50) << "held for 5 s after the last value";
        }
    }
    EXPECT_GE(held, 48);
    EXPECT_LE(held, 49);
    EXPECT_EQ(store.SampleCycle(kT + 6 * kSecond), S_FALSE);
}

TEST(RecorderDataStore, DestroyedOrAbortedStoreRefusesWork)
{
    RecorderDataStore store;
    ASSERT_EQ(store.AppendSample(0.5f, 0, kT), S_OK);
    store.Abort();
    EXPECT_EQ(store.AppendSample(0.5f, 0, kT + 1), E_ACCESSDENIED);
    EXPECT_EQ(store.BuildBins(RecorderView{kT, kT + 1, 0, 1, {0, 0}}), E_ACCESSDENIED);
    EXPECT_EQ(store.Grow(0), E_ACCESSDENIED);
    RecorderDataStore::Snapshot snapshot;
    EXPECT_EQ(store.TakeSnapshot(snapshot), E_ACCESSDENIED);
    store.DestroyStore();
    EXPECT_EQ(store.AppendSample(0.5f, 0, kT + 1), E_POINTER);
    EXPECT_EQ(store.SampleCount(), 0);
    EXPECT_EQ(store.Capacity(), 0);
    store.InitStore();
    EXPECT_EQ(store.AppendSample(0.5f, 0, kT + 1), S_OK);
}

TEST(RecorderDataStore, IdentityTextsAreCutAndCompared)
{
    ChannelParameterBlock blocks[2] = {BlockWithRange(0, 1, u"Temp"), ZeroBlock()};
    RecorderChannelDescription d;
    EXPECT_EQ(DescriptionFromDevice(u"SN", u"T", blocks, 1, d), E_INVALIDARG) << "no signature";
    EXPECT_EQ(DescriptionFromDevice(u"SN", u"T", blocks, 2, d), E_INVALIDARG);
    EXPECT_EQ(DescriptionFromDevice(u"SN", u"T", blocks, -1, d), E_INVALIDARG);
    ASSERT_EQ(
        DescriptionFromDevice(u"123456789012345678901234", u"VRKD-P10-LONG-TYPE", blocks, 0, d),
        S_OK);
    EXPECT_EQ(SerialNumberOf(d), u"12345678901234567890");
    EXPECT_EQ(TypeNameOf(d), u"VRKD-P10-LONG-");

    const std::unique_ptr<RecorderDataStore> store = StoreFromDescription(&d);
    const RecorderChannelDescription back = DescriptionFromStore(*store);
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);

    // A cut never leaves half a surrogate pair.
    RecorderChannelDescription e;
    ASSERT_EQ(DescriptionFromDevice(u"1234567890123456789\U0001F600", u"", blocks, 0, e), S_OK);
    EXPECT_EQ(SerialNumberOf(e), u"1234567890123456789");

    RecorderChannelDescription a;
    RecorderChannelDescription same;
    ASSERT_EQ(DescriptionFromDevice(u"SN-0042", u"VRKD P10", blocks, 0, a), S_OK);
    ASSERT_EQ(DescriptionFromDevice(u"sn 0042", u"vrkd-p10", blocks, 0, same), S_OK);
    EXPECT_TRUE(SameChannel(a, same));
    blocks[0] = BlockWithRange(0, 1, u"Druck");
    ASSERT_EQ(DescriptionFromDevice(u"SN-0042", u"VRKD P10", blocks, 0, same), S_OK);
    EXPECT_FALSE(SameChannel(a, same)) << "another scale name";
    EXPECT_TRUE(SameIdentityText(u"Äpfel-Übung", u"äpfelübung"));
    EXPECT_FALSE(SameIdentityText(u"A1", u"A2"));
}

TEST(RecorderChannels, AnnouncingTheSameChannelTwiceGivesItsSlot)
{
    RecorderChannels channels;
    ChannelParameterBlock block = BlockWithRange(0, 1, u"Temp");
    RecorderChannelDescription a;
    RecorderChannelDescription b;
    RecorderChannelDescription other;
    ASSERT_EQ(DescriptionFromDevice(u"SN1", u"VRKD", {&block, 1}, 0, a), S_OK);
    ASSERT_EQ(DescriptionFromDevice(u"sn1", u"vrkd", {&block, 1}, 0, b), S_OK);
    ASSERT_EQ(DescriptionFromDevice(u"SN2", u"VRKD", {&block, 1}, 0, other), S_OK);
    bool created = false;
    EXPECT_EQ(channels.AnnounceChannel(a, &created), 0);
    EXPECT_TRUE(created);
    EXPECT_EQ(channels.AnnounceChannel(b, &created), 0);
    EXPECT_FALSE(created);
    EXPECT_EQ(channels.AnnounceChannel(other, &created), 1);
    EXPECT_EQ(channels.ChannelCount(), 2);
    channels.Reset();
    EXPECT_EQ(channels.ChannelCount(), 0);
    EXPECT_EQ(channels.Store(0), nullptr);
}

TEST(RecorderChannels, AFullTableRefusesANewChannel)
{
    RecorderChannels channels;
    ChannelParameterBlock block = DefaultBlock();
    RecorderChannelDescription d;
    for (int i = 0; i < kRecorderSlotCount; ++i) {
        std::u16string serial = u"S" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                std::u16string(1, static_cast<char16_t>(u'A' + i / 26));
        ASSERT_EQ(DescriptionFromDevice(serial, u"T", {&block, 1}, 0, d), S_OK);
        ASSERT_EQ(channels.AnnounceChannel(d), i);
    }
    ASSERT_EQ(DescriptionFromDevice(u"new", u"T", {&block, 1}, 0, d), S_OK);
    EXPECT_EQ(channels.AnnounceChannel(d), -1);
    EXPECT_EQ(channels.ChannelCount(), kRecorderSlotCount);
}

} // namespace
