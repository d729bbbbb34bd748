/*
 * Checks that filling a SampleSeries chunk by chunk, from several threads, gives the same series
 * as appending the samples one at a time. A fill runs in a fixed order: PrepareFill on an empty
 * series, then FillChunk and optionally SummariseChunk for the chunks in any order, and FinishFill
 * once the writers are done. One test builds the same samples both ways and compares contents,
 * summaries and aggregates. The others leave out a chunk, finish too far or start on a series with
 * samples, and look at the result and at what the series still holds.
 */
#include "recorder/sample_series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = SampleSeries::kChunkSamples;

std::vector<RecorderSample> RandomSamples(size_t n, std::mt19937_64& rng, double t = 736758.0)
{
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    std::vector<RecorderSample> out(n);
    for (RecorderSample& s : out) {
        // Steps of 0 to 3 millionths of a day: times never decrease, and about one in four repeats
        // its predecessor.
        t += 1e-6 * static_cast<double>(rng() % 4); // repeated times now and then
        s = {t, value(rng), static_cast<uint32_t>(rng() & kSampleAveraged)};
    }
    return out;
}

void AppendAll(SampleSeries& series, const std::vector<RecorderSample>& samples)
{
    ASSERT_EQ(series.Reserve(series.Size() + samples.size()), S_OK);
    for (const RecorderSample& s : samples) {
        series.Append(s);
    }
}

// Fills the series with the fill calls: the chunks of samples[0, prepared) written by threads
// threads, each taking every threads-th chunk from the end, so that neighbouring chunks (which
// share summary level chunks) are written at once. summarise false leaves the summaries to
// FinishFill.
Result Fill(SampleSeries& series, const std::vector<RecorderSample>& samples, size_t n,
            unsigned threads, bool summarise)
{
    const size_t prepared = samples.size();
    const Result r = series.PrepareFill(prepared);
    if (Failed(r)) {
        return r;
    }
    // Rounded up: 5 * kChunk + 1234 samples take 6 chunks, the last with 1234 of them.
    const size_t chunks = (prepared + kChunk - 1) / kChunk;
    auto work = [&](unsigned t) {
        // Counts down without wrapping the unsigned index, and does nothing for 0 chunks. With 6
        // chunks and 3 threads, thread 0 writes 3 and 0, thread 1 writes 4 and 1, thread 2 writes
        // 5 and 2.
        for (size_t c = chunks; c-- > 0;) {
            if (c % threads != t) {
                continue;
            }
            const std::span<RecorderSample> room = series.FillChunk(c);
            ASSERT_EQ(room.size(), kChunk);
            const size_t take = std::min(kChunk, prepared - c * kChunk);
            std::memcpy(room.data(), samples.data() + c * kChunk, take * sizeof(RecorderSample));
            if (summarise) {
                series.SummariseChunk(c, take);
            }
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back(work, t);
    }
    // FinishFill may only run after every writer has ended, as it works on the chunks they fill.
    for (std::thread& w : workers) {
        w.join();
    }
    return series.FinishFill(n);
}

// Same size, samples, summary memory and Aggregate results (to the last bit) over the whole
// series and many ranges of every length.
void ExpectSameSeries(const SampleSeries& want, const SampleSeries& got, std::mt19937_64& rng)
{
    ASSERT_EQ(got.Size(), want.Size());
    EXPECT_EQ(got.SummaryBytes(), want.SummaryBytes());
    for (size_t i = 0; i < want.Size(); ++i) {
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(RecorderSample)), 0) << "sample " << i;
    }
    const size_t n = want.Size();
    // For an empty series {1, n} begins after its end, and both must answer that alike too.
    std::vector<std::pair<size_t, size_t>> ranges = {{0, n}, {1, n}, {0, n / 2}};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 300 && n > 0; ++k) {
        const size_t begin = static_cast<size_t>(unit(rng) * static_cast<double>(n));
        // The exponential spreads lengths evenly over the orders of magnitude from 1 to n + 1:
        // with n = 999999, a draw of 0.5 gives about 1000. Short ranges thus get as much testing
        // as long ones.
        const size_t length =
            static_cast<size_t>(std::exp(unit(rng) * std::log(static_cast<double>(n) + 1.0)));
        ranges.emplace_back(begin, std::min(n, begin + length));
    }
    for (const auto& [begin, end] : ranges) {
        SampleAggregate a;
        SampleAggregate b;
        want.Aggregate(begin, end, a);
        got.Aggregate(begin, end, b);
        ASSERT_EQ(b.count, a.count) << begin << ".." << end;
        // Rounding depends on the order of additions, so exact equality needs the filled summaries
        // to be combined just as the appended ones.
        ASSERT_EQ(b.sum, a.sum) << begin << ".." << end;
        ASSERT_EQ(b.smallest, a.smallest) << begin << ".." << end;
        ASSERT_EQ(b.largest, a.largest) << begin << ".." << end;
    }
}

// A filled series must be the one that appending the samples builds, summary included, and go
// on with Append from there.
TEST(SampleSeriesFill, AFilledSeriesEqualsTheAppendedOne)
{
    struct Case {
        size_t prepared;
        size_t n;
        unsigned threads;
        bool summarise;
    } cases[] = {
        {0, 0, 1, true},
        {1, 1, 1, true},
        {15, 15, 1, true},
        {16, 16, 1, true},
        {4095, 4095, 1, true},
        {4096, 4096, 1, true},
        {4097, 4097, 2, true},
        {5 * kChunk + 1234, 5 * kChunk + 1234, 3, true}, // several chunks and a partial one
        {(1 << 20) + 3 * kChunk + 7, (1 << 20) + 3 * kChunk + 7, 4, true}, // levels 3 and 4
        {20 * kChunk + 99, 20 * kChunk + 99, 4, false}, // summaries left to FinishFill
        {3 * kChunk + 5, kChunk + 1, 2, true},          // finished short of the prepared room
    };
    std::mt19937_64 rng(20170305);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "count " << c.prepared << " finished at " << c.n
                                          << " threads " << c.threads);
        const std::vector<RecorderSample> samples = RandomSamples(c.prepared, rng);
        SampleSeries appended;
        AppendAll(appended, {samples.begin(), samples.begin() + static_cast<long>(c.n)});
        SampleSeries filled;
        ASSERT_EQ(Fill(filled, samples, c.n, c.threads, c.summarise), S_OK);
        // Chunks beyond n are given back: the last case prepares 4 and keeps 2.
        EXPECT_EQ(filled.Allocated(), (c.n + kChunk - 1) / kChunk * kChunk);
        // In the last case chunk 1 was summarised with kChunk samples although only one of them
        // counts, so FinishFill has to bring its summary back to that one.
        ExpectSameSeries(appended, filled, rng);

        const std::vector<RecorderSample> more = RandomSamples(kChunk + 37, rng, 736759.0);
        AppendAll(appended, more);
        AppendAll(filled, more);
        ExpectSameSeries(appended, filled, rng);
    }
}

TEST(SampleSeriesFill, AFillThatLacksAChunkLeavesTheSeriesEmpty)
{
    std::mt19937_64 rng(7);
    const std::vector<RecorderSample> samples = RandomSamples(3 * kChunk, rng);
    struct Case {
        std::vector<size_t> chunks; // the chunks given memory and written
        size_t n;
        Result result;
    } cases[] = {
        {{0, 2}, 3 * kChunk, E_OUTOFMEMORY},
        {{0, 2}, 2 * kChunk, E_OUTOFMEMORY},
        {{1, 2}, 1, E_OUTOFMEMORY},
        {{0}, kChunk, S_OK}, // the chunks beyond n are not needed
        {{0, 1, 2}, 3 * kChunk + 1, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "finished at " << c.n);
        SampleSeries series;
        ASSERT_EQ(series.PrepareFill(samples.size()), S_OK);
        // A chunk gets its memory from FillChunk, so an index left out here is a gap. A gap below
        // n fails the fill, as chunk 1 does for {0, 2} at 2 * kChunk.
        for (size_t chunk : c.chunks) {
            const std::span<RecorderSample> room = series.FillChunk(chunk);
            ASSERT_EQ(room.size(), kChunk);
            std::memcpy(room.data(), samples.data() + chunk * kChunk,
                        kChunk * sizeof(RecorderSample));
            series.SummariseChunk(chunk, kChunk);
        }
        EXPECT_TRUE(series.FillChunk(3).empty()) << "beyond the fill";
        ASSERT_EQ(series.FinishFill(c.n), c.result);
        if (Failed(c.result)) {
            EXPECT_EQ(series.Size(), 0u);
            EXPECT_EQ(series.Allocated(), 0u);
            EXPECT_EQ(series.SummaryBytes(), 0u);
        } else {
            EXPECT_EQ(series.Size(), c.n);
            EXPECT_EQ(series.Allocated(), kChunk);
        }
        // Either way the series takes samples as usual afterwards.
        const size_t before = series.Size();
        // After the good fill the only chunk is full, so these samples need a new one; after a
        // failed one they start from nothing.
        AppendAll(series, RandomSamples(20, rng, 736760.0));
        EXPECT_EQ(series.Size(), before + 20);
    }
}

TEST(SampleSeriesFill, AFillNeedsAnEmptySeries)
{
    std::mt19937_64 rng(11);
    SampleSeries series;
    AppendAll(series, RandomSamples(100, rng));
    EXPECT_EQ(series.PrepareFill(10), E_INVALIDARG);
    // Refused even for 0 samples, since finishing at 0 would otherwise drop the 100 held.
    EXPECT_EQ(series.FinishFill(0), E_INVALIDARG);
    EXPECT_TRUE(series.FillChunk(0).empty());
    EXPECT_EQ(series.Size(), 100u) << "the samples held stay";
}

} // namespace
