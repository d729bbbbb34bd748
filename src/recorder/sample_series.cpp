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
constexpr size_t kBlock = size_t{1} << SampleSeries::kBlockShift; // samples per level-0 entry
// The levels whose groups Prefetch asks for: the higher ones are shared by neighbouring views'
// edges and mostly cached already.
constexpr size_t kPrefetchLevels = 3;

constexpr size_t kLevelChunk = size_t{1} << SampleSeries::kLevelChunkShift; // entries
constexpr size_t kLevelMask = kLevelChunk - 1;
constexpr size_t kGroupsPerChunk = size_t{1} << SampleSeries::kGroupChunkShift;
static_assert(SampleSeries::kLevelChunkShift >= SampleSeries::kLevelShift,
              "a group of entries that make one entry above never straddles two level chunks");
static_assert(SampleSeries::BlockShift(SampleSeries::kFillLevels - 1) <= SampleSeries::kChunkShift,
              "a chunk is a whole number of blocks of every level that a fill summarises");

} // namespace

// Sum and extremes of the items scanned so far. A NaN value leaves the extremes as they are.
// With SSE2 the running figures stay in registers for a whole aggregation: samples four at a
// time (their values gathered into one register; the extremes in four lanes, the sum in four
// doubles) and one at a time; the part of a summary group four lanes at a time, masked by lane
// (the negated largest values, so that minimums take both extremes). Q5_SCALAR_SCANS selects
// the plain loops, which processors without SSE2 get.
#if defined(__SSE2__) && !defined(Q5_SCALAR_SCANS)

namespace {

// kLaneMasks.mask[a][b] selects the lanes a <= k < b of a group's figures.
struct LaneMasks {
    alignas(16) uint32_t
        mask[SampleSeries::kLevelFan + 1][SampleSeries::kLevelFan + 1][SampleSeries::kLevelFan];
    constexpr LaneMasks() : mask{}
    {
        for (size_t a = 0; a <= SampleSeries::kLevelFan; ++a) {
            for (size_t b = 0; b <= SampleSeries::kLevelFan; ++b) {
                for (size_t k = 0; k < SampleSeries::kLevelFan; ++k) {
                    mask[a][b][k] = (a <= k && k < b) ? ~0u : 0u;
                }
            }
        }
    }
};
constexpr LaneMasks kLaneMasks;

} // namespace

struct SampleSeries::Partial {
    __m128 low = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 high = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    __m128d sum01 = _mm_setzero_pd();
    __m128d sum23 = _mm_setzero_pd();
    __m128 entryLow = low;     // summary entries: smallest values
    __m128 entryNegHigh = low; // and negated largest values, by lane
    __m128d entrySum = _mm_setzero_pd();
    __m128d entrySum1 = _mm_setzero_pd();

    void Samples(const RecorderSample* p, size_t n)
    {
        static_assert(offsetof(RecorderSample, value) == 8); // lane 2 of a sample loaded whole
        const float* f = reinterpret_cast<const float*>(p);
        const size_t whole = n & ~size_t{3};
        size_t k = 0;
        for (; k < whole; k += 4) {
            const __m128 v01 = _mm_shuffle_ps(_mm_loadu_ps(f + 4 * k), _mm_loadu_ps(f + 4 * k + 4),
                                              _MM_SHUFFLE(2, 2, 2, 2));
            const __m128 v23 = _mm_shuffle_ps(
                _mm_loadu_ps(f + 4 * k + 8), _mm_loadu_ps(f + 4 * k + 12), _MM_SHUFFLE(2, 2, 2, 2));
            const __m128 v = _mm_shuffle_ps(v01, v23, _MM_SHUFFLE(2, 0, 2, 0));
            low = _mm_min_ps(v, low);
            high = _mm_max_ps(v, high);
            sum01 = _mm_add_pd(sum01, _mm_cvtps_pd(v));
            sum23 = _mm_add_pd(sum23, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
        }
        for (; k < n; ++k) {
            const __m128 v = _mm_set1_ps(p[k].value);
            low = _mm_min_ps(v, low);
            high = _mm_max_ps(v, high);
            sum01 = _mm_add_sd(sum01, _mm_cvtss_sd(sum01, v));
        }
    }

    // The entries [a, b) of a group (0 <= a <= b <= 8): its figures masked by lane.
    void EntryGroup(const SummaryGroup& g, size_t a, size_t b)
    {
        static_assert(kLevelFan == 8, "each figure of a group fills two registers");
        const float* lanes = reinterpret_cast<const float*>(kLaneMasks.mask[a][b]);
        const __m128 m0 = _mm_load_ps(lanes);
        const __m128 m1 = _mm_load_ps(lanes + 4);
        const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
        auto take = [&](__m128 mask, const float* p) {
            return _mm_or_ps(_mm_and_ps(mask, _mm_load_ps(p)), _mm_andnot_ps(mask, inf));
        };
        entryLow = _mm_min_ps(_mm_min_ps(take(m0, g.smallest), take(m1, g.smallest + 4)), entryLow);
        entryNegHigh = _mm_min_ps(_mm_min_ps(take(m0, g.negLargest), take(m1, g.negLargest + 4)),
                                  entryNegHigh);
        auto sum = [&](__m128 mask, const double* p) {
            const __m128d d0 =
                _mm_and_pd(_mm_castps_pd(_mm_unpacklo_ps(mask, mask)), _mm_load_pd(p));
            const __m128d d1 =
                _mm_and_pd(_mm_castps_pd(_mm_unpackhi_ps(mask, mask)), _mm_load_pd(p + 2));
            return _mm_add_pd(d0, d1);
        };
        entrySum = _mm_add_pd(entrySum, sum(m0, g.sum));
        entrySum1 = _mm_add_pd(entrySum1, sum(m1, g.sum + 4));
    }

    // The entries' figures, each reduced to one: a part taken back gives the same figures, as
    // the samples' and the entries' figures are combined only at the end.
    void SavePart(SummaryPart& part) const
    {
        _mm_storeu_pd(part.sum, _mm_add_pd(entrySum, entrySum1));
        part.smallest = MinOfLanes(entryLow);
        part.negLargest = MinOfLanes(entryNegHigh);
    }
    void TakePart(const SummaryPart& part)
    {
        entrySum = _mm_loadu_pd(part.sum);
        entrySum1 = _mm_set1_pd(-0.0); // adding -0 leaves every sum as it is
        entryLow = _mm_set1_ps(part.smallest);
        entryNegHigh = _mm_set1_ps(part.negLargest);
    }

    SummaryEntry Entry() const { return {Sum(), Smallest(), Largest()}; }
    double Sum() const
    {
        const __m128d s = _mm_add_pd(_mm_add_pd(sum01, sum23), _mm_add_pd(entrySum, entrySum1));
        return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
    }
    float Smallest() const { return std::min(MinOfLanes(low), MinOfLanes(entryLow)); }
    float Largest() const { return std::max(MaxOfLanes(high), -MinOfLanes(entryNegHigh)); }

    static float MinOfLanes(__m128 v)
    {
        v = _mm_min_ps(v, _mm_movehl_ps(v, v));
        return _mm_cvtss_f32(_mm_min_ss(v, _mm_shuffle_ps(v, v, 1)));
    }
    static float MaxOfLanes(__m128 v)
    {
        v = _mm_max_ps(v, _mm_movehl_ps(v, v));
        return _mm_cvtss_f32(_mm_max_ss(v, _mm_shuffle_ps(v, v, 1)));
    }
};

#else

struct SampleSeries::Partial {
    // The samples' figures and the summary entries' figures apart, combined at the end.
    double sum = 0.0;
    float smallest = std::numeric_limits<float>::infinity();
    float largest = -std::numeric_limits<float>::infinity();
    double entrySum = 0.0;
    float entrySmallest = std::numeric_limits<float>::infinity();
    float entryNegLargest = std::numeric_limits<float>::infinity();

    void Samples(const RecorderSample* p, size_t n)
    {
        for (size_t k = 0; k < n; ++k) {
            const float v = p[k].value;
            sum += v;
            smallest = std::min(smallest, v);
            largest = std::max(largest, v);
        }
    }
    void EntryGroup(const SummaryGroup& g, size_t a, size_t b)
    {
        for (size_t k = a; k < b; ++k) {
            entrySum += g.sum[k];
            entrySmallest = std::min(entrySmallest, g.smallest[k]);
            entryNegLargest = std::min(entryNegLargest, g.negLargest[k]);
        }
    }
    void SavePart(SummaryPart& part) const
    {
        part.sum[0] = entrySum;
        part.sum[1] = -0.0;
        part.smallest = entrySmallest;
        part.negLargest = entryNegLargest;
    }
    void TakePart(const SummaryPart& part)
    {
        entrySum = part.sum[0] + part.sum[1];
        entrySmallest = part.smallest;
        entryNegLargest = part.negLargest;
    }
    SummaryEntry Entry() const { return {Sum(), Smallest(), Largest()}; }
    double Sum() const { return sum + entrySum; }
    float Smallest() const { return std::min(smallest, entrySmallest); }
    float Largest() const { return std::max(largest, -entryNegLargest); }
};

#endif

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
        auto chunk = AllocateChunk<SummaryGroup>(kGroupsPerChunk, false);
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
    Set(size, entry);
    ++size;
}

void SampleSeries::Level::Set(size_t i, const SummaryEntry& entry)
{
    SummaryGroup& group = chunks[i >> kLevelChunkShift][(i >> kLevelShift) & (kGroupsPerChunk - 1)];
    const size_t lane = i & (kLevelFan - 1);
    group.sum[lane] = entry.sum;
    group.smallest[lane] = entry.smallest;
    group.negLargest[lane] = -entry.largest;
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
            levels_.reserve(kMaxLevels);
            levels_.emplace_back();
        } catch (const std::bad_alloc&) {
            return; // no summary: views are aggregated from the samples
        }
    }
    // The next block to summarise is the one after the last entry of level 0.
    for (size_t block = levels_[0].size; (block + 1) * kBlock <= size_ && !levels_[0].stalled;
         ++block) {
        AddLevelEntry(0, SummariseBlock(&(*this)[block * kBlock])); // never straddles chunks
    }
}

void SampleSeries::AddLevelEntry(size_t level, const SummaryEntry& entry)
{
    levels_[level].Push(entry);
    const Level& below = levels_[level];
    if (below.stalled || (below.size & (kLevelFan - 1)) != 0) {
        return;
    }
    const SummaryEntry up = CombineGroup(below, below.size - 1);
    if (levels_.size() == level + 1) {
        try {
            levels_.emplace_back();
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    AddLevelEntry(level + 1, up);
}

SampleSeries::SummaryEntry SampleSeries::SummariseBlock(const RecorderSample* block)
{
    Partial partial;
    partial.Samples(block, kBlock);
    return partial.Entry();
}

SampleSeries::SummaryEntry SampleSeries::CombineGroup(const Level& level, size_t i)
{
    Partial partial;
    partial.EntryGroup(level.GroupOf(i), 0, kLevelFan);
    return partial.Entry();
}

Result SampleSeries::PrepareFill(size_t count)
{
    if (size_ != 0) {
        return E_INVALIDARG;
    }
    Clear();
    const size_t chunks = (count + kChunkMask) >> kChunkShift;
    try {
        chunks_.resize(chunks);
        summarised_.assign(chunks, 0);
        levels_.reserve(kMaxLevels);
        for (size_t k = 0; k < kFillLevels; ++k) {
            Level& level = levels_.emplace_back();
            const size_t levelChunks = ((count >> BlockShift(k)) + kLevelMask) >> kLevelChunkShift;
            level.chunks.reserve(levelChunks);
            for (size_t i = 0; i < levelChunks; ++i) {
                auto chunk = AllocateChunk<SummaryGroup>(kGroupsPerChunk, false);
                if (!chunk) {
                    Clear();
                    return E_OUTOFMEMORY;
                }
                level.chunks.push_back(std::move(chunk)); // capacity reserved: cannot throw
            }
        }
    } catch (const std::bad_alloc&) {
        Clear();
        return E_OUTOFMEMORY;
    }
    fillCount_ = count;
    return S_OK;
}

std::span<RecorderSample> SampleSeries::FillChunk(size_t c)
{
    if (c >= summarised_.size()) {
        return {};
    }
    if (!chunks_[c]) {
        chunks_[c] = AllocateChunk<RecorderSample>(kChunkSamples, false);
        if (!chunks_[c]) {
            return {};
        }
    }
    return {chunks_[c].get(), kChunkSamples};
}

void SampleSeries::SummariseChunk(size_t c, size_t n)
{
    if (c >= summarised_.size() || !chunks_[c]) {
        return;
    }
    // Cut to the fill, the entries written lie within the level chunks of PrepareFill.
    const size_t first = c << kChunkShift;
    n = std::min({n, kChunkSamples, fillCount_ - first});
    // Level 0 from the samples, each further level from the entries just written below it, as
    // Append combines them, so that the sums come out the same to the last bit.
    Level& level0 = levels_[0];
    for (size_t j = 0; j < (n >> kBlockShift); ++j) {
        level0.Set((first >> kBlockShift) + j, SummariseBlock(chunks_[c].get() + j * kBlock));
    }
    for (size_t k = 1; k < kFillLevels; ++k) {
        Level& level = levels_[k];
        const size_t below = first >> BlockShift(k - 1);
        for (size_t j = 0; j < (n >> BlockShift(k)); ++j) {
            level.Set((first >> BlockShift(k)) + j,
                      CombineGroup(levels_[k - 1], below + j * kLevelFan));
        }
    }
    summarised_[c] = std::max(summarised_[c], static_cast<uint32_t>(n));
}

Result SampleSeries::FinishFill(size_t n)
{
    if (size_ != 0) {
        return E_INVALIDARG; // not being filled
    }
    if (n > fillCount_ || summarised_.size() != chunks_.size()) {
        Clear();
        return E_INVALIDARG;
    }
    const size_t need = (n + kChunkMask) >> kChunkShift;
    for (size_t c = 0; c < need; ++c) {
        if (!chunks_[c]) {
            Clear();
            return E_OUTOFMEMORY;
        }
        const size_t filled = std::min(kChunkSamples, n - (c << kChunkShift));
        if (summarised_[c] < filled) {
            SummariseChunk(c, filled);
        }
    }
    chunks_.resize(need);
    summarised_ = {};
    fillCount_ = 0;
    size_ = n;
    // The levels that appending would have made: one for each block size with a complete block.
    size_t k = 0;
    for (; k < kFillLevels && (n >> BlockShift(k)) > 0; ++k) {
        levels_[k].size = levels_[k].chunks.size() << kLevelChunkShift;
        levels_[k].Truncate(n >> BlockShift(k));
    }
    levels_.resize(k);
    // The levels above, each from the one below (which may have stalled for want of memory).
    for (; k > 0 && BlockShift(k) < 64 && (levels_[k - 1].size >> kLevelShift) > 0; ++k) {
        try {
            levels_.emplace_back();
        } catch (const std::bad_alloc&) {
            break; // aggregated from the level below
        }
        const size_t entries = levels_[k - 1].size >> kLevelShift;
        for (size_t j = 0; j < entries && !levels_[k].stalled; ++j) {
            levels_[k].Push(CombineGroup(levels_[k - 1], j * kLevelFan));
        }
    }
    return S_OK;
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
    summarised_ = {};
    fillCount_ = 0;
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

void SampleSeries::ScanSamples(size_t a, size_t b, Partial& into) const
{
    while (a < b) {
        const size_t n = std::min(b - a, kChunkSamples - (a & kChunkMask));
        into.Samples(&(*this)[a], n);
        a += n;
    }
}

void SampleSeries::ScanEntries(size_t level, size_t j, size_t jEnd, Partial& into) const
{
    while (j < jEnd) {
        const size_t start = j & ~(kLevelFan - 1);
        const size_t end = std::min(jEnd, start + kLevelFan);
        into.EntryGroup(levels_[level].GroupOf(j), j - start, end - start);
        j = end;
    }
}

void SampleSeries::Aggregate(size_t begin, size_t end, SampleAggregate& into) const
{
    AggregateParts(begin, end, into, nullptr, {});
}

void SampleSeries::Aggregate(size_t begin, size_t end, SampleAggregate& into, SummaryPart& part,
                             const RecorderSample* beginBlock, const RecorderSample* endBlock) const
{
    AggregateParts(begin, end, into, &part, {beginBlock, endBlock});
}

bool SampleSeries::CopyBlock(size_t i, BlockCopy& out) const
{
    const size_t first = i & ~(kBlock - 1);
    if (first + kBlock > size_) {
        return false;
    }
    std::memcpy(static_cast<void*>(out), &(*this)[first], sizeof out); // never straddles chunks
    return true;
}

void SampleSeries::AggregateParts(size_t begin, size_t end, SampleAggregate& into,
                                  SummaryPart* part, EndCopies copies) const
{
    if (end > size_) {
        end = size_;
        copies.end = nullptr; // a copy of another block
    }
    if (begin >= end) {
        return;
    }
    // Sample i of a run at the start (in the block of begin) or at the end (in the block of end).
    auto atBegin = [&](size_t i) {
        return copies.begin ? copies.begin + (i & (kBlock - 1)) : &(*this)[i];
    };
    auto atEnd = [&](size_t i) {
        return copies.end ? copies.end + (i & (kBlock - 1)) : &(*this)[i];
    };
    Partial partial;
    // The samples before the first and after the last whole block are scanned; the whole blocks
    // between them come from the summary (or from part, when it holds those blocks).
    const size_t up = (begin + kBlock - 1) >> kBlockShift;
    const size_t down = end >> kBlockShift;
    if (up > down) {
        partial.Samples(atBegin(begin), end - begin);
    } else {
        if (begin < up << kBlockShift) {
            partial.Samples(atBegin(begin), (up << kBlockShift) - begin);
        }
        if (down << kBlockShift < end) {
            partial.Samples(atEnd(down << kBlockShift), end - (down << kBlockShift));
        }
        if (up < down) {
            if (part && part->firstBlock == up && part->endBlock == down) {
                partial.TakePart(*part);
            } else {
                const bool fromSummary = AggregateBlocks(up, down, partial);
                if (part && fromSummary && down <= UINT32_MAX) {
                    part->firstBlock = static_cast<uint32_t>(up);
                    part->endBlock = static_cast<uint32_t>(down);
                    partial.SavePart(*part);
                }
            }
        }
    }
    into.Add(end - begin, partial.Sum(), partial.Smallest(), partial.Largest());
}

bool SampleSeries::AggregateBlocks(size_t lo, size_t hi, Partial& into) const
{
    // Bottom up: at each level the range [lo, hi) (in entries of that level) is split at the
    // multiples of 8 inside it. The entries before the first and after the last are scanned; the
    // whole groups between them are entries of the next level. A range without such a multiple
    // inside lies in one group and is scanned whole. So a range of any length costs at most
    // 2 x 7 entries per level, and each scan stays within one group (and so within one chunk).
    for (size_t k = 0; lo < hi; ++k) {
        if (k >= levels_.size() || hi > levels_[k].size) {
            // Entries missing (a level that could not get memory): what they lack from the
            // samples.
            const size_t have = k < levels_.size() ? std::clamp(levels_[k].size, lo, hi) : lo;
            ScanEntries(k, lo, have, into);
            ScanSamples(have << BlockShift(k), hi << BlockShift(k), into);
            return false;
        }
        const Level& level = levels_[k];
        const size_t group = lo & ~(kLevelFan - 1);
        const size_t up = (lo + kLevelFan - 1) >> kLevelShift;
        const size_t down = hi >> kLevelShift;
        if (up > down) {
            into.EntryGroup(level.GroupOf(lo), lo - group, hi - group);
            break;
        }
        if (lo < up << kLevelShift) {
            into.EntryGroup(level.GroupOf(lo), lo - group, kLevelFan);
        }
        if (down << kLevelShift < hi) {
            into.EntryGroup(level.GroupOf(down << kLevelShift), 0, hi - (down << kLevelShift));
        }
        lo = up;
        hi = down;
    }
    return true;
}

bool SampleSeries::SummaryWhole() const
{
    if (levels_.empty()) {
        return size_ < kBlock;
    }
    for (size_t k = 0; k < levels_.size(); ++k) {
        if (levels_[k].stalled || levels_[k].size != size_ >> BlockShift(k)) {
            return false;
        }
    }
    return levels_.back().size < kLevelFan; // else the level above it is missing
}

void SampleSeries::Prefetch(size_t i, bool summary) const
{
    if (i >= size_) {
        return;
    }
    // The block of 16 samples (whole cache lines), of which Aggregate reads one side.
    const char* block = reinterpret_cast<const char*>(&(*this)[i & ~(kBlock - 1)]);
    for (size_t line = 0; line < kBlock * sizeof(RecorderSample); line += 64) {
        __builtin_prefetch(block + line);
    }
    const size_t levels = summary ? std::min(levels_.size(), kPrefetchLevels) : 0;
    for (size_t k = 0; k < levels; ++k) {
        const size_t entry = i >> BlockShift(k);
        if (entry >= levels_[k].size) {
            break;
        }
        const char* group = reinterpret_cast<const char*>(&levels_[k].GroupOf(entry));
        __builtin_prefetch(group);
        __builtin_prefetch(group + 64);
    }
}

size_t SampleSeries::SummaryBytes() const
{
    size_t bytes = 0;
    for (const Level& level : levels_) {
        bytes += level.chunks.size() * kGroupsPerChunk * sizeof(SummaryGroup);
    }
    return bytes;
}
