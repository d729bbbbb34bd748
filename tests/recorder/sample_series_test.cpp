#include "recorder/sample_series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// A series of n samples with random values, and the same values as a plain array.
struct Filled {
    SampleSeries series;
    std::vector<float> values;
};

Filled RandomSeries(size_t n, unsigned seed)
{
    Filled f;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-500.0f, 500.0f);
    EXPECT_EQ(f.series.Reserve(n), S_OK);
    for (size_t i = 0; i < n; ++i) {
        // Runs of equal values as well, so that ties at the extremes occur.
        const float v = (i % 97 < 5 && i > 0) ? f.values.back() : value(rng);
        f.values.push_back(v);
        f.series.Append(RecorderSample{static_cast<double>(i), v, 0});
    }
    return f;
}

void ExpectAggregate(const Filled& f, size_t begin, size_t end)
{
    SampleAggregate got;
    f.series.Aggregate(begin, end, got);
    end = std::min(end, f.values.size());
    ASSERT_EQ(got.count, end > begin ? end - begin : 0) << begin << ".." << end;
    if (end <= begin) {
        return;
    }
    double sum = 0.0;
    float low = f.values[begin];
    float high = f.values[begin];
    for (size_t i = begin; i < end; ++i) {
        sum += f.values[i];
        low = std::min(low, f.values[i]);
        high = std::max(high, f.values[i]);
    }
    EXPECT_EQ(got.smallest, low) << begin << ".." << end;
    EXPECT_EQ(got.largest, high) << begin << ".." << end;
    EXPECT_NEAR(got.sum, sum, 1e-9 * std::max(1.0, std::fabs(sum))) << begin << ".." << end;
}

// Ranges whose ends fall on, just before and just after the block and group boundaries of every
// level, where the split between scanned items and summary entries changes.
TEST(SampleSeries, AggregateEqualsScanAtEveryBoundary)
{
    const size_t n = 16 * 8 * 8 * 8 * 3 + 37; // three level-2 groups and a partial block
    const Filled f = RandomSeries(n, 11);
    std::vector<size_t> points = {0, 1, n - 1, n};
    for (size_t unit : {size_t{16}, size_t{128}, size_t{1024}, size_t{8192}}) {
        for (size_t m = unit; m < n && m <= 6 * unit; m += unit) {
            points.insert(points.end(), {m - 1, m, m + 1});
        }
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (size_t a = 0; a < points.size(); ++a) {
        for (size_t b = a; b < points.size(); ++b) {
            ExpectAggregate(f, points[a], points[b]);
        }
    }
    ExpectAggregate(f, 5, n + 100); // the end is limited to the series
}

TEST(SampleSeries, AggregateEqualsScanOnRandomRanges)
{
    const Filled f = RandomSeries(200'000, 12);
    std::mt19937 rng(13);
    std::uniform_int_distribution<size_t> index(0, f.values.size());
    for (int k = 0; k < 2000; ++k) {
        size_t a = index(rng);
        size_t b = index(rng);
        if (a > b) {
            std::swap(a, b);
        }
        if (k % 2 == 0) {
            b = std::min(f.values.size(), a + b % 300); // short ranges, as in narrow views
        }
        ExpectAggregate(f, a, b);
    }
}

// Aggregating into a non-empty result combines both.
TEST(SampleSeries, AggregateAddsToWhatIsThere)
{
    const Filled f = RandomSeries(1000, 14);
    SampleAggregate both;
    f.series.Aggregate(0, 400, both);
    f.series.Aggregate(400, 1000, both);
    SampleAggregate whole;
    f.series.Aggregate(0, 1000, whole);
    EXPECT_EQ(both.count, whole.count);
    EXPECT_EQ(both.smallest, whole.smallest);
    EXPECT_EQ(both.largest, whole.largest);
    EXPECT_NEAR(both.sum, whole.sum, 1e-9 * std::fabs(whole.sum));
}

} // namespace
