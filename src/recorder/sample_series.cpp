#include "recorder/sample_series.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#if defined(__SSE2__) && !defined(Q5_SCALAR_SCANS)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t kChunkMask = SampleSeries::kChunkSamples - 1;
constexpr size_t kBlock = size_t{1} << SampleSeries::kBlockShift;    // samples per level-0 entry
constexpr size_t kLevelFan = size_t{1} << SampleSeries::kLevelShift; // entries per upper entry

constexpr size_t kLevelChunk = size_t{1} << SampleSeries::kLevelChunkShift;
constexpr size_t kLevelMask = kLevelChunk - 1;

struct Extremes {
    uint64_t count;
    double sum;
    double smallest;
    double largest;

    explicit Extremes(const SampleAggregate& a)
        : count(a.count), sum(a.sum), smallest(a.smallest), largest(a.largest)
    {
    }
    void Store(SampleAggregate& a) const
    {
        a.count = count;
        a.sum = sum;
        a.smallest = smallest;
        a.largest = largest;
    }
    void Add(uint64_t n, double s, double low, double high)
    {
        if (count == 0) {
            smallest = low;
            largest = high;
        } else {
            if (low <= smallest) {
                smallest = low;
            }
            if (high >= largest) {
                largest = high;
            }
        }
        count += n;
        sum += s;
    }
};

} // namespace

// Sum and extremes of the items scanned so far.
struct SampleSeries::Partial {
    double sum = 0.0;
    float smallest = std::numeric_limits<float>::infinity();
    float largest = -std::numeric_limits<float>::infinity();
};

constexpr std::align_val_t kLineAlignment{64};

void SampleMemoryDelete::operator()(void* p) const
{
    ::operator delete(p, kLineAlignment);
}

template <class T> SampleSeries::Chunk<T> SampleSeries::AllocateChunk(size_t n, bool zeroFill)
{
    static_assert(std::is_trivially_copyable_v<T>);
    void* raw = ::operator new(sizeof(T) * n, kLineAlignment, std::nothrow);
    if (raw && zeroFill) {
        std::memset(raw, 0, sizeof(T) * n);
    }
    return SampleSeries::Chunk<T>(static_cast<T*>(raw));
}

void SampleSeries::Level::Push(const SummaryEntry& entry)
{
    if (stalled) {
        return;
    }
    if ((size >> kLevelChunkShift) == chunks.size()) {
        auto chunk = AllocateChunk<SummaryEntry>(kLevelChunk, false);
        if (!chunk) {
            stalled = true;
            return;
        }
        try {
            chunks.push_back(std::move(chunk));
        } catch (const std::bad_alloc&) {
            stalled = true;
            return;
        }
    }
    chunks[size >> kLevelChunkShift][size & kLevelMask] = entry;
    ++size;
}

void SampleSeries::Level::Truncate(size_t n)
{
    size = std::min(size, n);
    const size_t keep = (size + kLevelMask) >> kLevelChunkShift;
    if (keep < chunks.size()) {
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(keep), chunks.end());
    }
}

Result SampleSeries::Reserve(size_t capacity, bool zeroFill)
{
    const size_t need = (capacity + kChunkMask) >> kChunkShift;
    if (need <= chunks_.size()) {
        return S_OK;
    }
    try {
        std::vector<Chunk<RecorderSample>> fresh;
        fresh.reserve(need - chunks_.size());
        chunks_.reserve(need);
        while (chunks_.size() + fresh.size() < need) {
            auto chunk = AllocateChunk<RecorderSample>(kChunkSamples, zeroFill);
            if (!chunk) {
                return E_OUTOFMEMORY;
            }
            fresh.push_back(std::move(chunk));
        }
        for (auto& chunk : fresh) {
            chunks_.push_back(std::move(chunk)); // capacity reserved: cannot throw
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void SampleSeries::Append(const RecorderSample& sample)
{
    chunks_[size_ >> kChunkShift][size_ & kChunkMask] = sample;
    ++size_;
    if ((size_ & (kBlock - 1)) == 0) {
        SummariseNewBlocks();
    }
}

std::span<RecorderSample> SampleSeries::RoomAt(size_t index)
{
    const size_t chunk = index >> kChunkShift;
    if (chunk >= chunks_.size()) {
        return {};
    }
    const size_t offset = index & kChunkMask;
    return {chunks_[chunk].get() + offset, kChunkSamples - offset};
}

void SampleSeries::Commit(size_t n)
{
    size_ = std::min(size_ + n, Allocated());
    SummariseNewBlocks();
}

void SampleSeries::SummariseNewBlocks()
{
    if (levels_.empty()) {
        try {
            levels_.reserve(16);
            levels_.emplace_back();
        } catch (const std::bad_alloc&) {
            return; // no summary: views are aggregated from the samples
        }
    }
    // The next block to summarise is the one after the last entry of level 0.
    for (size_t block = levels_[0].size; (block + 1) * kBlock <= size_ && !levels_[0].stalled;
         ++block) {
        Partial partial; // a block never straddles two chunks
        ScanSampleRun(&(*this)[block * kBlock], kBlock, partial);
        const SummaryEntry entry{partial.sum, partial.smallest, -partial.largest};
        AddLevelEntry(0, entry);
    }
}

void SampleSeries::AddLevelEntry(size_t level, const SummaryEntry& entry)
{
    levels_[level].Push(entry);
    const Level& below = levels_[level];
    if (below.stalled || (below.size & (kLevelFan - 1)) != 0) {
        return;
    }
    SummaryEntry up = below[below.size - kLevelFan];
    for (size_t k = below.size - kLevelFan + 1; k < below.size; ++k) {
        const SummaryEntry& e = below[k];
        up.sum += e.sum;
        up.smallest = std::min(up.smallest, e.smallest);
        up.negLargest = std::min(up.negLargest, e.negLargest);
    }
    if (levels_.size() == level + 1) {
        try {
            levels_.emplace_back();
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    AddLevelEntry(level + 1, up);
}

void SampleSeries::Truncate(size_t n)
{
    if (n >= size_) {
        return;
    }
    size_ = n;
    for (size_t k = 0; k < levels_.size(); ++k) {
        levels_[k].Truncate(n >> BlockShift(k));
    }
    const size_t keep = (n + kChunkMask) >> kChunkShift;
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(keep), chunks_.end());
}

void SampleSeries::Clear()
{
    chunks_.clear();
    chunks_.shrink_to_fit();
    levels_.clear();
    size_ = 0;
}

void SampleSeries::Runs(size_t n, std::vector<std::span<const RecorderSample>>& out) const
{
    out.clear();
    n = std::min(n, size_);
    for (size_t start = 0; start < n; start += kChunkSamples) {
        out.emplace_back(chunks_[start >> kChunkShift].get(), std::min(kChunkSamples, n - start));
    }
}

size_t SampleSeries::LowerBound(double t) const
{
    size_t lo = 0;
    size_t hi = size_;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if ((*this)[mid].time < t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The scans take the smaller or larger of the accumulated extreme and each value such that a NaN
// value leaves the extreme as it is. Q5_SCALAR_SCANS selects the plain loops, which processors
// without SSE2 get.
#if defined(__SSE2__) && !defined(Q5_SCALAR_SCANS)

namespace {

float Lane(__m128 v, int lane)
{
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return f[lane];
}

float SmallestLane(__m128 v)
{
    v = _mm_min_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_min_ss(v, _mm_shuffle_ps(v, v, 1)));
}

float LargestLane(__m128 v)
{
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_max_ss(v, _mm_shuffle_ps(v, v, 1)));
}

} // namespace

// Four samples at a time: their values gathered into one register, the extremes taken in four
// lanes and the sum in four doubles.
void SampleSeries::ScanSampleRun(const RecorderSample* p, size_t n, Partial& into)
{
    static_assert(offsetof(RecorderSample, value) == 8); // lane 2 of a sample loaded whole
    __m128d s01 = _mm_setzero_pd();
    __m128d s23 = _mm_setzero_pd();
    __m128 low = _mm_set1_ps(into.smallest);
    __m128 high = _mm_set1_ps(into.largest);
    const float* f = reinterpret_cast<const float*>(p);
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m128 x0 = _mm_loadu_ps(f + 4 * k);
        const __m128 x1 = _mm_loadu_ps(f + 4 * k + 4);
        const __m128 x2 = _mm_loadu_ps(f + 4 * k + 8);
        const __m128 x3 = _mm_loadu_ps(f + 4 * k + 12);
        const __m128 v01 = _mm_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 2, 2, 2));
        const __m128 v23 = _mm_shuffle_ps(x2, x3, _MM_SHUFFLE(2, 2, 2, 2));
        const __m128 v = _mm_shuffle_ps(v01, v23, _MM_SHUFFLE(2, 0, 2, 0));
        low = _mm_min_ps(v, low);
        high = _mm_max_ps(v, high);
        s01 = _mm_add_pd(s01, _mm_cvtps_pd(v));
        s23 = _mm_add_pd(s23, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    for (; k < n; ++k) {
        const __m128 v = _mm_set1_ps(p[k].value);
        low = _mm_min_ps(v, low);
        high = _mm_max_ps(v, high);
        s01 = _mm_add_sd(s01, _mm_cvtss_sd(_mm_setzero_pd(), v));
    }
    const __m128d s = _mm_add_pd(s01, s23);
    into.sum += _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
    into.smallest = SmallestLane(low);
    into.largest = LargestLane(high);
}

// One entry is one register: the sum as the low double, then the smallest value and the negated
// largest, so that one minimum over the lanes takes both extremes.
void SampleSeries::ScanEntryRun(const SummaryEntry* p, size_t n, Partial& into)
{
    static_assert(offsetof(SummaryEntry, smallest) == 8 &&
                  offsetof(SummaryEntry, negLargest) == 12);
    __m128d s0 = _mm_setzero_pd();
    __m128d s1 = _mm_setzero_pd();
    const __m128 start = _mm_setr_ps(0.0f, 0.0f, into.smallest, -into.largest);
    __m128 m0 = start;
    __m128 m1 = start;
    const float* f = reinterpret_cast<const float*>(p);
    size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const __m128 e0 = _mm_loadu_ps(f + 4 * k);
        const __m128 e1 = _mm_loadu_ps(f + 4 * k + 4);
        s0 = _mm_add_sd(s0, _mm_castps_pd(e0));
        s1 = _mm_add_sd(s1, _mm_castps_pd(e1));
        m0 = _mm_min_ps(e0, m0);
        m1 = _mm_min_ps(e1, m1);
    }
    if (k < n) {
        const __m128 e = _mm_loadu_ps(f + 4 * k);
        s0 = _mm_add_sd(s0, _mm_castps_pd(e));
        m0 = _mm_min_ps(e, m0);
    }
    const __m128 m = _mm_min_ps(m0, m1);
    into.sum += _mm_cvtsd_f64(_mm_add_sd(s0, s1));
    into.smallest = Lane(m, 2);
    into.largest = -Lane(m, 3);
}

#else

void SampleSeries::ScanSampleRun(const RecorderSample* p, size_t n, Partial& into)
{
    double sum = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const float v = p[k].value;
        sum += v;
        into.smallest = std::min(into.smallest, v);
        into.largest = std::max(into.largest, v);
    }
    into.sum += sum;
}

void SampleSeries::ScanEntryRun(const SummaryEntry* p, size_t n, Partial& into)
{
    double sum = 0.0;
    for (size_t k = 0; k < n; ++k) {
        sum += p[k].sum;
        into.smallest = std::min(into.smallest, p[k].smallest);
        into.largest = std::max(into.largest, -p[k].negLargest);
    }
    into.sum += sum;
}

#endif

void SampleSeries::ScanSamples(size_t a, size_t b, Partial& into) const
{
    while (a < b) {
        const size_t n = std::min(b - a, kChunkSamples - (a & kChunkMask));
        ScanSampleRun(&(*this)[a], n, into);
        a += n;
    }
}

void SampleSeries::ScanEntries(size_t level, size_t j, size_t jEnd, Partial& into) const
{
    while (j < jEnd) {
        const size_t n = std::min(jEnd - j, kLevelChunk - (j & kLevelMask));
        ScanEntryRun(&levels_[level][j], n, into);
        j += n;
    }
}

void SampleSeries::Aggregate(size_t begin, size_t end, SampleAggregate& into) const
{
    end = std::min(end, size_);
    if (begin >= end) {
        return;
    }
    Partial partial;
    // Bottom up: at each level the range [lo, hi) (in units of that level) has a partial group of
    // 16 at each end, scanned, and whole groups in between, which are entries of the next level.
    // So a range of any length costs at most 2 x 15 items per level.
    size_t lo = begin;
    size_t hi = end;
    size_t groupLo = lo >> kBlockShift;
    size_t groupHi = (hi - 1) >> kBlockShift;
    if (groupLo == groupHi) {
        ScanSamples(lo, hi, partial);
    } else {
        ScanSamples(lo, (groupLo + 1) << kBlockShift, partial);
        ScanSamples(groupHi << kBlockShift, hi, partial);
    }
    lo = groupLo + 1;
    hi = groupHi;
    for (size_t k = 0; lo < hi; ++k) {
        if (k >= levels_.size() || hi > levels_[k].size) {
            // Entries missing (a level that could not get memory): what they lack from the
            // samples.
            const size_t have = k < levels_.size() ? std::clamp(levels_[k].size, lo, hi) : lo;
            ScanEntries(k, lo, have, partial);
            ScanSamples(have << BlockShift(k), hi << BlockShift(k), partial);
            break;
        }
        groupLo = lo >> kLevelShift;
        groupHi = (hi - 1) >> kLevelShift;
        if (groupLo == groupHi) {
            ScanEntries(k, lo, hi, partial);
        } else {
            ScanEntries(k, lo, (groupLo + 1) << kLevelShift, partial);
            ScanEntries(k, groupHi << kLevelShift, hi, partial);
        }
        lo = groupLo + 1;
        hi = groupHi;
    }

    Extremes acc(into);
    acc.Add(end - begin, partial.sum, partial.smallest, partial.largest);
    acc.Store(into);
}

size_t SampleSeries::SummaryBytes() const
{
    size_t bytes = 0;
    for (const Level& level : levels_) {
        bytes += level.chunks.size() * kLevelChunk * sizeof(SummaryEntry);
    }
    return bytes;
}
