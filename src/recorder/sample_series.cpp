#include "recorder/sample_series.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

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
        const RecorderSample* p = &(*this)[block * kBlock]; // a block never straddles two chunks
        double sum[2] = {p[0].value, p[1].value};
        float low[2] = {p[0].value, p[1].value};
        float high[2] = {p[0].value, p[1].value};
        for (size_t k = 2; k < kBlock; k += 2) {
            for (size_t lane = 0; lane < 2; ++lane) {
                const float v = p[k + lane].value;
                sum[lane] += v;
                low[lane] = std::min(low[lane], v);
                high[lane] = std::max(high[lane], v);
            }
        }
        const SummaryEntry entry{sum[0] + sum[1], std::min(low[0], low[1]),
                                 std::max(high[0], high[1])};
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
        up.largest = std::max(up.largest, e.largest);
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

// Sum and extremes of a run, in two independent chains so that the additions overlap.
struct SampleSeries::Partial {
    double sum[2] = {0.0, 0.0};
    double smallest[2] = {std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::infinity()};
    double largest[2] = {-std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()};
};

template <class Item, class Low, class High, class Sum>
void SampleSeries::Scan(const Item* p, size_t n, Partial& into, Low low, High high, Sum total)
{
    double s0 = into.sum[0], s1 = into.sum[1];
    double lo0 = into.smallest[0], lo1 = into.smallest[1];
    double hi0 = into.largest[0], hi1 = into.largest[1];
    size_t k = 0;
    for (; k + 1 < n; k += 2) {
        s0 += total(p[k]);
        s1 += total(p[k + 1]);
        lo0 = std::min(lo0, low(p[k]));
        lo1 = std::min(lo1, low(p[k + 1]));
        hi0 = std::max(hi0, high(p[k]));
        hi1 = std::max(hi1, high(p[k + 1]));
    }
    if (k < n) {
        s0 += total(p[k]);
        lo0 = std::min(lo0, low(p[k]));
        hi0 = std::max(hi0, high(p[k]));
    }
    into.sum[0] = s0;
    into.sum[1] = s1;
    into.smallest[0] = lo0;
    into.smallest[1] = lo1;
    into.largest[0] = hi0;
    into.largest[1] = hi1;
}

void SampleSeries::ScanSamples(size_t a, size_t b, Partial& into) const
{
    auto value = [](const RecorderSample& s) { return static_cast<double>(s.value); };
    while (a < b) {
        const size_t n = std::min(b - a, kChunkSamples - (a & kChunkMask));
        Scan(&(*this)[a], n, into, value, value, value);
        a += n;
    }
}

void SampleSeries::ScanEntries(size_t level, size_t j, size_t jEnd, Partial& into) const
{
    while (j < jEnd) {
        const size_t n = std::min(jEnd - j, kLevelChunk - (j & kLevelMask));
        Scan(
            &levels_[level][j], n, into,
            [](const SummaryEntry& e) { return static_cast<double>(e.smallest); },
            [](const SummaryEntry& e) { return static_cast<double>(e.largest); },
            [](const SummaryEntry& e) { return e.sum; });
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
    acc.Add(end - begin, partial.sum[0] + partial.sum[1],
            std::min(partial.smallest[0], partial.smallest[1]),
            std::max(partial.largest[0], partial.largest[1]));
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
