#include "recorder/recorder_data_store.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "base/day_number.h"
#include "base/finite.h"
#include "platform/text_codec.h"

namespace {

// Clears the field and stores at most maxChars characters of text (up to its first NUL), never
// ending in the middle of a surrogate pair; the field keeps a terminator.
template <size_t N> void StoreText(char16_t (&field)[N], size_t maxChars, std::u16string_view text)
{
    static_assert(N >= 1);
    std::memset(field, 0, sizeof field);
    text = CutUtf16(text.substr(0, text.find(u'\0')), std::min(maxChars, N - 1));
    if (!text.empty()) {
        std::memcpy(field, text.data(), text.size() * sizeof(char16_t));
    }
}

// The text of a field: up to its first NUL, at most maxChars characters (files may carry fields
// without a terminator).
template <size_t N> std::u16string LoadText(const char16_t (&field)[N], size_t maxChars)
{
    const size_t limit = std::min(maxChars, N);
    size_t n = 0;
    while (n < limit && field[n] != 0) {
        ++n;
    }
    return std::u16string(field, n);
}

bool IsSymbol(char16_t c)
{
    if (c < 0x80) {
        return !((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'));
    }
    if (c < 0xC0) { // Latin-1 punctuation and signs; ª µ º are letters
        return c != 0xAA && c != 0xB5 && c != 0xBA;
    }
    if (c == 0xD7 || c == 0xF7) {
        return true;
    }
    return (c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF01 && c <= 0xFF0F) ||
           (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
           (c >= 0xFF5B && c <= 0xFF65);
}

char16_t FoldCase(char16_t c)
{
    if (c >= u'A' && c <= u'Z') {
        return static_cast<char16_t>(c + 0x20);
    }
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
        return static_cast<char16_t>(c + 0x20);
    }
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
        return static_cast<char16_t>(c | 1);
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        return (c & 1) ? static_cast<char16_t>(c + 1) : c;
    }
    if (c == 0x178) {
        return 0xFF;
    }
    if ((c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) {
        return static_cast<char16_t>(c + 0x20);
    }
    if (c >= 0x400 && c <= 0x40F) {
        return static_cast<char16_t>(c + 0x50);
    }
    return c;
}

std::u16string IdentityKey(std::u16string_view text)
{
    std::u16string key;
    key.reserve(text.size());
    for (char16_t c : text) {
        if (!IsSymbol(c)) {
            key.push_back(FoldCase(c));
        }
    }
    return key;
}

// How far ahead BuildBins asks for the memory of a bin's edge, in bins.
constexpr size_t kPrefetchBins = 4;
constexpr size_t kBlock = size_t{1} << SampleSeries::kBlockShift; // samples of a summary block
// The shortest bin (in samples) whose end BuildBins keeps a copy of: 1 KiB of samples.
constexpr size_t kCopiedBinSamples = 64;

// First index in [lo, hi) for which the monotone predicate holds (hi when none), searched
// outwards from hint, so that a good guess costs a few probes.
template <class Predicate> size_t Gallop(size_t lo, size_t hi, size_t hint, Predicate holds)
{
    if (lo >= hi) {
        return hi;
    }
    hint = std::clamp(hint, lo, hi);
    size_t left = lo; // the answer is in [left, right]
    size_t right = hi;
    if (hint == hi || holds(hint)) {
        right = hint;
        size_t step = 1;
        while (right > lo) {
            const size_t probe = right - lo > step ? right - step : lo;
            if (!holds(probe)) {
                left = probe + 1;
                break;
            }
            right = probe;
            step *= 2;
        }
    } else {
        left = hint + 1;
        size_t step = 1;
        while (true) {
            const size_t probe = hi - left > step ? left + step : hi;
            if (probe == hi) {
                right = hi;
                break;
            }
            if (holds(probe)) {
                right = probe;
                break;
            }
            left = probe + 1;
            step *= 2;
        }
    }
    while (left < right) {
        const size_t mid = left + (right - left) / 2;
        if (holds(mid)) {
            right = mid;
        } else {
            left = mid + 1;
        }
    }
    return left;
}

// The samples of a and b merged by time, b first on equal times, with room for 65536 more.
Result MergeSeries(const SampleSeries& a, const SampleSeries& b, SampleSeries& out,
                   int32_t& capacity)
{
    const size_t na = a.Size();
    const size_t nb = b.Size();
    if (na + nb > static_cast<size_t>(INT32_MAX)) {
        return E_OUTOFMEMORY;
    }
    const size_t room = std::min(na + nb + kMaxGrowth, static_cast<size_t>(INT32_MAX));
    SampleSeries merged;
    if (Failed(merged.Reserve(room, false))) { // every slot below the count is written here
        return E_OUTOFMEMORY;
    }
    size_t i = 0;
    size_t j = 0;
    while (i < na || j < nb) {
        if (i == na || (j < nb && b[j].time <= a[i].time)) {
            merged.Append(b[j++]);
        } else {
            merged.Append(a[i++]);
        }
    }
    out = std::move(merged);
    capacity = static_cast<int32_t>(room);
    return S_OK;
}

// True when the times never fall and none is NaN: then the last time is the latest.
bool InTimeOrder(const SampleSeries& s)
{
    const size_t n = s.Size();
    for (size_t i = 0; i < n; ++i) {
        const double t = s[i].time;
        if (std::isnan(t) || (i > 0 && t < s[i - 1].time)) {
            return false;
        }
    }
    return true;
}

// Appends the samples of from to to, whole runs at a time; to's samples stay where they are.
// E_OUTOFMEMORY with to unchanged.
Result AppendSeries(SampleSeries& to, const SampleSeries& from)
{
    if (from.Empty()) {
        return S_OK;
    }
    if (to.Size() + from.Size() > static_cast<size_t>(INT32_MAX) ||
        Failed(to.Reserve(to.Size() + from.Size(), false))) {
        return E_OUTOFMEMORY;
    }
    std::vector<std::span<const RecorderSample>> runs;
    try {
        from.Runs(from.Size(), runs);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (std::span<const RecorderSample> run : runs) {
        while (!run.empty()) {
            const std::span<RecorderSample> room = to.RoomAt(to.Size());
            const size_t n = std::min(room.size(), run.size());
            std::memcpy(static_cast<void*>(room.data()), run.data(), n * sizeof(RecorderSample));
            to.Commit(n);
            run = run.subspan(n);
        }
    }
    return S_OK;
}

// A series about to be merged, with whether it is in time order.
struct MergePart {
    SampleSeries samples;
    bool ordered = true;
};

// The samples of parts merged as if each had been merged in turn into the ones before it
// (MergeSeries: on equal times the later part's record first, none dropped), in time linear in
// the samples for parts that are in time order and follow each other: a part that starts after
// the end of the one before it is appended to it, and what is left is merged pairwise, so
// overlapping parts cost a factor log2 of their number. E_OUTOFMEMORY with parts spent.
Result MergeParts(std::vector<MergePart>& parts, MergePart& out)
{
    std::vector<MergePart> runs;
    try {
        runs.reserve(parts.size());
        for (MergePart& part : parts) {
            if (part.samples.Empty()) {
                continue;
            }
            if (!runs.empty() && runs.back().ordered && part.ordered &&
                part.samples[0].time > runs.back().samples[runs.back().samples.Size() - 1].time) {
                if (Failed(AppendSeries(runs.back().samples, part.samples))) {
                    return E_OUTOFMEMORY;
                }
                part.samples.Clear();
                continue;
            }
            runs.push_back(std::move(part));
        }
        // For parts in time order, merging neighbours pairwise gives what merging each part in
        // turn gives: both order the records by time, and equal times by part, later first.
        while (runs.size() > 1) {
            std::vector<MergePart> next;
            next.reserve((runs.size() + 1) / 2);
            for (size_t i = 0; i + 1 < runs.size(); i += 2) {
                MergePart merged;
                int32_t capacity = 0;
                if (Failed(MergeSeries(runs[i].samples, runs[i + 1].samples, merged.samples,
                                       capacity))) {
                    return E_OUTOFMEMORY;
                }
                merged.ordered = runs[i].ordered && runs[i + 1].ordered;
                runs[i].samples.Clear();
                runs[i + 1].samples.Clear();
                next.push_back(std::move(merged));
            }
            if (runs.size() % 2 == 1) {
                next.push_back(std::move(runs.back()));
            }
            runs = std::move(next);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    out = runs.empty() ? MergePart{} : std::move(runs.front());
    return S_OK;
}

} // namespace

std::u16string SerialNumberOf(const RecorderStoreHeader& header)
{
    return LoadText(header.serialNumber, kSerialNumberChars);
}
std::u16string TypeNameOf(const RecorderStoreHeader& header)
{
    return LoadText(header.typeName, kDeviceTypeNameChars);
}
std::u16string SerialNumberOf(const RecorderChannelDescription& description)
{
    return LoadText(description.serialNumber, kSerialNumberChars);
}
std::u16string TypeNameOf(const RecorderChannelDescription& description)
{
    return LoadText(description.typeName, kDeviceTypeNameChars);
}

bool SameIdentityText(std::u16string_view a, std::u16string_view b)
{
    return IdentityKey(a) == IdentityKey(b);
}

bool SameChannel(const RecorderChannelDescription& a, const RecorderChannelDescription& b)
{
    return SameIdentityText(SerialNumberOf(a), SerialNumberOf(b)) &&
           SameIdentityText(TypeNameOf(a), TypeNameOf(b)) &&
           SameIdentityText(GetScaleName(a.block), GetScaleName(b.block));
}

// The bin edges of the last BuildBins: edge[g] is the first sample of bin g (g = 1 ... 2047;
// edge[2047] ends bin 2046); before[g] and at[g] are the times of the samples edge[g] - 1 and
// edge[g] when they were held (below count), so that an edge is checked against a moved view
// without reading the samples. part[g] is what the summary gave for the whole blocks of bin g.
// blocks[g] is a copy of the block of samples that holds edge g, taken when the edge moved a
// little (copied[g] is its number, kNoBlock while there is none). So a bin whose edges moved
// within their blocks (the feed) is built again from memory that lies together, without reading
// the series, whose edges lie far apart (each a few cache and address-translation misses).
struct RecorderDataStore::BinEdges {
    static constexpr size_t kNoBlock = SIZE_MAX;
    bool valid = false;
    uint64_t epoch = 0;
    size_t count = 0;
    std::array<size_t, kRecorderBinCount> edge{};
    std::array<double, kRecorderBinCount> before{};
    std::array<double, kRecorderBinCount> at{};
    std::array<SampleSeries::SummaryPart, kRecorderBinCount> part{};
    std::array<size_t, kRecorderBinCount> copied{};
    std::unique_ptr<SampleSeries::BlockCopy[]> blocks; // made at the first copy

    const RecorderSample* CopyOf(size_t g, size_t sample) const
    {
        return copied[g] == sample >> SampleSeries::kBlockShift ? blocks[g] : nullptr;
    }
};

RecorderDataStore::RecorderDataStore()
    : bins_(std::make_unique<std::array<RecorderBin, kRecorderBinCount>>()),
      drawing_(std::make_unique<RecorderDrawing>()), edges_(std::make_unique<BinEdges>())
{
    InitStore();
}

RecorderDataStore::~RecorderDataStore()
{
    DestroyStore();
}

Result RecorderDataStore::InitStore(const ChannelParameterBlock* block,
                                    std::u16string_view typeName, std::u16string_view serialNumber)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::memset(static_cast<void*>(&header_), 0, sizeof header_);
        StoreText(header_.serialNumber, kSerialNumberChars, serialNumber);
        StoreText(header_.typeName, kDeviceTypeNameChars, typeName);
        series_.Clear();
        SamplesReplaced();
        capacity_ = 0;
        {
            std::lock_guard<std::mutex> live(liveMutex_);
            if (block && IsValidBlock(*block)) {
                block_ = *block;
            } else {
                SetBlockDefaults(block_);
            }
            accumulatedSum_ = accumulatedCount_ = lastValueTime_ = holdDeadline_ = 0.0;
            statusWord_ = 0;
        }
        aborted_.store(false, std::memory_order_release);
        destroyed_.store(false, std::memory_order_release);
        static std::atomic<uint64_t> serials{0};
        serial_.store(serials.fetch_add(1, std::memory_order_relaxed) + 1,
                      std::memory_order_release);
    }
    // A store that reads one chunk after the other is initialised for each: its bins and drawing
    // (120 KB) are cleared only when a drawing may have used them.
    if (viewTouched_) {
        viewCopy_ = RecorderView{};
        bins_->fill(RecorderBin{});
        *drawing_ = RecorderDrawing{};
        viewTouched_ = false;
    }
    return S_OK;
}

Result RecorderDataStore::Lock() const
{
    if (aborted_.load(std::memory_order_acquire)) {
        return E_ACCESSDENIED;
    }
    mutex_.lock();
    if (aborted_.load(std::memory_order_acquire)) {
        mutex_.unlock();
        return E_ACCESSDENIED;
    }
    return S_OK;
}

void RecorderDataStore::Unlock() const
{
    mutex_.unlock();
}

void RecorderDataStore::Abort()
{
    aborted_.store(true, std::memory_order_release);
}

Result RecorderDataStore::AppendSample(float value, uint32_t status, double time)
{
    if (!Usable()) {
        return E_POINTER;
    }
    time = base::FiniteOrZero(time);
    value = base::FiniteOrZeroF(value);
    if (time == 0.0) {
        time = base::Now();
    }
    RecorderStoreLock lock(*this);
    if (!lock.owns()) {
        return E_ACCESSDENIED;
    }
    return AppendLocked(value, status, time);
}

Result RecorderDataStore::AppendLocked(float value, uint32_t status, double time)
{
    float rangeFrom;
    float rangeTo;
    {
        std::lock_guard<std::mutex> live(liveMutex_);
        rangeFrom = block_.rangeFrom;
        rangeTo = block_.rangeTo;
    }
    if (value > rangeTo) {
        value = rangeTo;
    }
    if (value < rangeFrom) {
        value = rangeFrom;
    }
    const size_t n = series_.Size();
    if (time < header_.firstTime || (n > 0 && time < series_[n - 1].time)) {
        return E_INVALIDARG;
    }
    if (n >= static_cast<size_t>(capacity_) || n >= series_.Allocated()) {
        if (Failed(GrowLocked(0)) || n >= static_cast<size_t>(capacity_) ||
            n >= series_.Allocated()) {
            return E_OUTOFMEMORY;
        }
    }
    series_.Append(RecorderSample{time, value, status & ~kSampleAlwaysClear});
    header_.count = static_cast<int32_t>(n + 1);
    if (header_.firstTime == 0.0) {
        header_.firstTime = time;
    }
    header_.lastTime = time;
    if (n == 0) {
        header_.lowMark = header_.highMark = value;
    } else {
        header_.lowMark = std::min(header_.lowMark, value);
        header_.highMark = std::max(header_.highMark, value);
    }
    return S_OK;
}

void RecorderDataStore::AccumulateValue(float value)
{
    AccumulateValue(value, base::Now());
}

void RecorderDataStore::AccumulateValue(float value, double now)
{
    std::lock_guard<std::mutex> live(liveMutex_);
    accumulatedSum_ += value;
    accumulatedCount_ += 1.0;
    lastValueTime_ = now;
    holdDeadline_ = now + kDayHoldTime;
}

Result RecorderDataStore::ApplyLiveValue(float value, int switchState)
{
    return ApplyLiveValue(value, switchState, base::Now());
}

Result RecorderDataStore::ApplyLiveValue(float value, int switchState, double now)
{
    if (!Usable()) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> live(liveMutex_);
    const Result r = SetCurrentValue(block_, value);
    if (switchState >= 0 && switchState <= 255) {
        block_.switchState = static_cast<uint8_t>(switchState);
    }
    accumulatedSum_ += value;
    accumulatedCount_ += 1.0;
    lastValueTime_ = now;
    holdDeadline_ = now + kDayHoldTime;
    return r;
}

Result RecorderDataStore::Grow(int64_t newCapacity)
{
    if (!Usable()) {
        return E_POINTER;
    }
    RecorderStoreLock lock(*this);
    if (!lock.owns()) {
        return E_ACCESSDENIED;
    }
    return GrowLocked(newCapacity);
}

Result RecorderDataStore::GrowLocked(int64_t newCapacity)
{
    const int64_t capacity = capacity_;
    if (newCapacity <= 0) {
        newCapacity = capacity + std::clamp<int64_t>(2 * capacity, kMinGrowth, kMaxGrowth);
    }
    newCapacity = std::min<int64_t>(newCapacity, INT32_MAX);
    const int32_t limit = capacityLimit_.load(std::memory_order_relaxed);
    if ((limit > 0 && newCapacity > limit) ||
        Failed(series_.Reserve(static_cast<size_t>(newCapacity)))) {
        return E_OUTOFMEMORY;
    }
    if (static_cast<size_t>(newCapacity) < series_.Size()) {
        series_.Truncate(static_cast<size_t>(newCapacity));
        SamplesReplaced();
        header_.count = static_cast<int32_t>(newCapacity);
    }
    capacity_ = static_cast<int32_t>(newCapacity);
    return S_OK;
}

int64_t RecorderDataStore::FindTimeIndex(double b) const
{
    RecorderStoreLock lock(*this);
    if (!lock.owns()) {
        return 0;
    }
    const int64_t count = static_cast<int64_t>(series_.Size());
    if (count <= 1) {
        return 0;
    }
    auto timeAt = [&](int64_t i) { return series_[static_cast<size_t>(i)].time; };
    int64_t c = count / 2;
    int64_t step = count / 4;
    for (int k = 0; k < 32; ++k) {
        if (step <= 0 || c <= 0 || c >= count) {
            break;
        }
        const double t = timeAt(c);
        if (std::fabs(t - b) <= kDayMillisecond) {
            break;
        }
        c = b < t ? std::max<int64_t>(0, c - step) : std::min(count, c + step);
        step /= 2;
    }
    if (c >= count) {
        return count;
    }
    if (std::fabs(timeAt(c) - b) <= kDayMillisecond) {
        while (b > timeAt(c) && c < count - 1) {
            ++c;
        }
        while (b < timeAt(c) && c > 0) {
            --c;
        }
    }
    return c;
}

// A series out of time order (a foreign file): each sample goes to the bin of its position, the
// runs found by galloping over the positions as if they were in order.
void RecorderDataStore::AggregateOutOfOrder(double t0, double k)
{
    const size_t n = series_.Size();
    auto position = [&](size_t i) { return (series_[i].time - t0) * k; };
    constexpr double kFirstBin = 1.0;
    constexpr double kEndBin = static_cast<double>(kRecorderBinCount - 1);
    auto firstAtLeast = [&](size_t lo, size_t hi, double target) {
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (position(mid) >= target) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo;
    };
    const size_t begin = firstAtLeast(0, n, kFirstBin);
    const size_t end = firstAtLeast(begin, n, kEndBin);
    size_t gap = std::max<size_t>(1, (end - begin) / (kRecorderBinCount - 2));
    for (size_t i = begin; i < end;) {
        const double p = position(i);
        if (!(p >= kFirstBin && p < kEndBin)) {
            ++i;
            continue;
        }
        const size_t g = static_cast<size_t>(p);
        const double next = static_cast<double>(g + 1);
        const size_t j = Gallop(i + 1, end, i + gap, [&](size_t m) { return position(m) >= next; });
        SampleAggregate sum;
        series_.Aggregate(i, j, sum);
        RecorderBin& bin = (*bins_)[g];
        if (bin.weight == 0.0) {
            bin.firstTime = series_[i].time;
            bin.firstIndex = static_cast<int32_t>(i);
            bin.smallest = sum.smallest;
            bin.largest = sum.largest;
        } else {
            bin.smallest = std::min(bin.smallest, sum.smallest);
            bin.largest = std::max(bin.largest, sum.largest);
        }
        bin.weight += static_cast<double>(sum.count);
        bin.weightedSum += sum.sum;
        gap = j - i;
        i = j;
    }
}

void RecorderDataStore::SamplesReplaced()
{
    ++samplesEpoch_;
    samplesInOrder_ = InTimeOrder(series_);
}

size_t RecorderDataStore::FindBinEdge(size_t g, size_t lo, size_t hint, double t0, double k)
{
    BinEdges& edges = *edges_;
    const size_t n = series_.Size();
    const double target = static_cast<double>(g);
    auto reaches = [&](double time) { return (time - t0) * k >= target; };
    if (edges.valid) {
        // The last edge still holds when the sample before it stays below g and the one at it
        // reaches g (only a sample appended since is read). Below lo every sample is below g.
        const size_t old = edges.edge[g];
        if (old < n && old >= edges.count) {
            edges.at[g] = series_[old].time;
        }
        if (old >= lo && (old == lo || !reaches(edges.before[g])) &&
            (old == n || reaches(edges.at[g]))) {
            return old;
        }
        // Moved inside the block copied beside it, past the block's first sample.
        if (edges.copied[g] != BinEdges::kNoBlock) {
            const RecorderSample* block = edges.blocks[g];
            const size_t first = edges.copied[g] << SampleSeries::kBlockShift;
            if (lo < first + kBlock && reaches(block[kBlock - 1].time) &&
                (lo > first || !reaches(block[0].time))) {
                size_t m = std::max(lo, first + 1);
                while (!reaches(block[m - first].time)) {
                    ++m;
                }
                edges.edge[g] = m;
                edges.before[g] = block[m - 1 - first].time;
                edges.at[g] = block[m - first].time;
                return m;
            }
        }
    }
    const size_t found = Gallop(lo, n, hint, [&](size_t m) { return reaches(series_[m].time); });
    if (edges.valid) {
        CopyEdgeBlock(g, lo, found);
    }
    edges.edge[g] = found;
    edges.before[g] = found > 0 ? series_[found - 1].time : 0.0;
    edges.at[g] = found < n ? series_[found].time : 0.0;
    return found;
}

void RecorderDataStore::CopyEdgeBlock(size_t g, size_t lo, size_t found)
{
    // Only for an edge that moved a little (one that jumps, a zoom or a pan, would not use it),
    // and far from the edge before it: the edges of short bins lie in memory that their bins
    // read anyway.
    BinEdges& edges = *edges_;
    const size_t old = edges.edge[g];
    edges.copied[g] = BinEdges::kNoBlock;
    if ((found > old ? found - old : old - found) > kBlock || found < lo + kCopiedBinSamples) {
        return;
    }
    if (!edges.blocks) {
        edges.blocks.reset(new (std::nothrow) SampleSeries::BlockCopy[kRecorderBinCount]);
        if (!edges.blocks) {
            return;
        }
    }
    if (series_.CopyBlock(found, edges.blocks[g])) {
        edges.copied[g] = found >> SampleSeries::kBlockShift;
    }
}

void RecorderDataStore::AggregateBin(size_t g, size_t begin, size_t end)
{
    RecorderBin& bin = (*bins_)[g];
    bin = RecorderBin{};
    if (begin >= end) {
        return;
    }
    SampleAggregate sum;
    BinEdges& edges = *edges_;
    const RecorderSample* beginBlock = edges.CopyOf(g, begin);
    series_.Aggregate(begin, end, sum, edges.part[g], beginBlock, edges.CopyOf(g + 1, end));
    bin.firstTime = beginBlock ? beginBlock[begin & (kBlock - 1)].time : series_[begin].time;
    bin.firstIndex = static_cast<int32_t>(begin);
    bin.smallest = sum.smallest;
    bin.largest = sum.largest;
    bin.weight += static_cast<double>(sum.count);
    bin.weightedSum += sum.sum;
}

Result RecorderDataStore::BuildBins(const RecorderView& view)
{
    if (!Usable()) {
        return E_POINTER;
    }
    viewCopy_ = view;
    viewTouched_ = true;
    BinEdges& edges = *edges_;
    RecorderStoreLock lock(*this);
    const size_t n = lock.owns() ? series_.Size() : 0;
    const double t0 = view.t0;
    const double span = view.t1 - view.t0;
    if (!lock.owns() || n < 1 || !(span >= kDayMillisecond)) {
        bins_->fill(RecorderBin{});
        edges.valid = false;
        return lock.owns() ? S_FALSE : E_ACCESSDENIED;
    }
    const double k = static_cast<double>(kRecorderBinCount) / span;
    if (!samplesInOrder_) {
        bins_->fill(RecorderBin{});
        edges.valid = false;
        AggregateOutOfOrder(t0, k);
        return S_OK;
    }
    edges.valid = edges.valid && edges.epoch == samplesEpoch_;
    const bool reuse = edges.valid;
    if (!reuse) { // they may hold other samples
        edges.part.fill(SampleSeries::SummaryPart{});
        edges.copied.fill(BinEdges::kNoBlock);
    }
    constexpr size_t kLastEdge = kRecorderBinCount - 1;
    // Where to look for an edge that moved: as far on from its last place as the edge before it
    // moved; without a last build, this bin's length on from the edge before it.
    auto moved = [](size_t was, size_t from, size_t to) {
        return to >= from ? was + (to - from) : was - std::min(was, from - to);
    };
    size_t loWas = edges.edge[1];
    size_t lo = FindBinEdge(1, 0, reuse ? loWas : 0, t0, k);
    bool kept = lo == loWas;
    const size_t endWas = edges.edge[kLastEdge];
    const size_t end = FindBinEdge(kLastEdge, lo, reuse ? moved(endWas, loWas, lo) : n, t0, k);
    size_t gap = std::max<size_t>(1, (end - lo) / (kRecorderBinCount - 2));
    if (!reuse) {
        (*bins_)[0] = RecorderBin{};
        (*bins_)[kLastEdge] = RecorderBin{};
    }
    for (size_t g = 1; g < kLastEdge; ++g) {
        const size_t was = g + 1 == kLastEdge ? endWas : edges.edge[g + 1];
        const size_t guess = reuse ? moved(was, loWas, lo) : lo + gap;
        const size_t hi = g + 1 == kLastEdge ? end : FindBinEdge(g + 1, lo, guess, t0, k);
        if (!(reuse && kept && hi == was)) {
            // The bins' edges are far apart in a long view, and each one is a few cache misses:
            // the edge a few bins ahead, guessed as above, is fetched meanwhile. When the edges
            // moved within their blocks of samples (the feed), the bins' summary parts stay the
            // same and no summary entry is read: then only its samples.
            const size_t ahead = std::min(g + 1 + kPrefetchBins, kLastEdge);
            const bool sameBlocks =
                reuse && (lo >> SampleSeries::kBlockShift) == (loWas >> SampleSeries::kBlockShift);
            if (!sameBlocks) {
                series_.Prefetch(
                    reuse ? moved(edges.edge[ahead], loWas, lo) : lo + kPrefetchBins * gap, true);
            }
            AggregateBin(g, lo, hi);
        }
        kept = hi == was;
        gap = std::max<size_t>(1, hi - lo);
        loWas = was;
        lo = hi;
    }
    edges.valid = series_.SummaryWhole();
    edges.epoch = samplesEpoch_;
    edges.count = n;
    return S_OK;
}

void RecorderDataStore::DestroyStore()
{
    if (!Usable()) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    aborted_.store(true, std::memory_order_release);
    destroyed_.store(true, std::memory_order_release);
    series_.Clear();
    SamplesReplaced();
    capacity_ = 0;
    header_.count = 0;
}

Result RecorderDataStore::SetChannelBlock(const ChannelParameterBlock& block)
{
    if (!Usable()) {
        return E_POINTER;
    }
    if (!IsValidBlock(block)) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> live(liveMutex_);
    block_ = block;
    return S_OK;
}

ChannelParameterBlock RecorderDataStore::Block() const
{
    std::lock_guard<std::mutex> live(liveMutex_);
    return block_;
}

double RecorderDataStore::LastSampleTime() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    const size_t n = series_.Size();
    return n > 0 ? series_[n - 1].time : -std::numeric_limits<double>::infinity();
}

Result RecorderDataStore::CopySamplesAfter(double t, std::vector<RecorderSample>& out,
                                           RecorderStoreHeader& header) const
{
    if (!Usable()) {
        return E_POINTER;
    }
    {
        RecorderStoreLock lock(*this);
        if (!lock.owns()) {
            return E_ACCESSDENIED;
        }
        size_t first = series_.Size();
        while (first > 0 && series_[first - 1].time > t) {
            --first;
        }
        const size_t had = out.size();
        try {
            out.reserve(had + series_.Size() - first);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        for (size_t i = first; i < series_.Size(); ++i) {
            out.push_back(series_[i]);
        }
        header = header_;
        header.count = static_cast<int32_t>(series_.Size());
    }
    header.block = Block();
    return S_OK;
}

Result RecorderDataStore::SampleCycle(double now, RecorderSample* made)
{
    if (!Usable()) {
        return E_POINTER;
    }
    float value;
    uint32_t status;
    {
        std::lock_guard<std::mutex> live(liveMutex_);
        if (accumulatedCount_ > 0.0) {
            value = static_cast<float>(accumulatedSum_ / accumulatedCount_);
            accumulatedSum_ = accumulatedCount_ = 0.0;
            status = (statusWord_ & ~(kSampleAlwaysClear | kSampleHeld)) | kSampleAveraged;
        } else if (now < holdDeadline_) {
            value = block_.currentValue;
            status = (statusWord_ & ~(kSampleAlwaysClear | kSampleAveraged)) | kSampleHeld;
        } else {
            return S_FALSE;
        }
        status = (status & ~kSampleSwitchStateMask) |
                 (static_cast<uint32_t>(block_.switchState) << kSampleSwitchStateShift);
        statusWord_ = status;
    }
    if (made) {
        *made = RecorderSample{now, value, status & ~kSampleAlwaysClear};
    }
    const Result r = AppendSample(value, status, now);
    if (Succeeded(r)) {
        std::lock_guard<std::mutex> live(liveMutex_);
        SetCurrentValue(block_, base::FiniteOrZeroF(value));
    }
    return r;
}

int32_t RecorderDataStore::SampleCount() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int32_t>(series_.Size());
}

int32_t RecorderDataStore::Capacity() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return capacity_;
}

RecorderSample RecorderDataStore::SampleAt(size_t index) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return index < series_.Size() ? series_[index] : RecorderSample{};
}

RecorderStoreHeader RecorderDataStore::Header() const
{
    RecorderStoreHeader header;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        header = header_;
    }
    header.block = Block();
    return header;
}

uint32_t RecorderDataStore::StatusWord() const
{
    std::lock_guard<std::mutex> live(liveMutex_);
    return statusWord_;
}

size_t RecorderDataStore::SummaryBytes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return series_.SummaryBytes();
}

Result RecorderDataStore::TakeSnapshot(Snapshot& snapshot) const
{
    if (!Usable()) {
        return E_POINTER;
    }
    {
        RecorderStoreLock lock(*this);
        if (!lock.owns()) {
            return E_ACCESSDENIED;
        }
        snapshot.header = header_;
        snapshot.count = series_.Size();
        snapshot.header.count = static_cast<int32_t>(snapshot.count);
        try {
            series_.Runs(snapshot.count, snapshot.runs);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    snapshot.header.block = Block();
    return S_OK;
}

Result RecorderDataStore::AdoptLoaded(const RecorderStoreHeader& header, SampleSeries&& samples)
{
    if (!Usable()) {
        return E_POINTER;
    }
    const size_t count = std::min(static_cast<size_t>(std::max(header.count, 0)), samples.Size());
    samples.Truncate(count);
    RecorderStoreLock lock(*this);
    if (!lock.owns()) {
        return E_ACCESSDENIED;
    }
    header_ = header;
    std::memset(static_cast<void*>(&header_.block), 0, sizeof header_.block);
    header_.count = static_cast<int32_t>(count);
    series_ = std::move(samples);
    SamplesReplaced();
    capacity_ = static_cast<int32_t>(count);
    std::lock_guard<std::mutex> live(liveMutex_);
    if (IsValidBlock(header.block)) {
        block_ = header.block;
    } else {
        SetBlockDefaults(block_);
    }
    return S_OK;
}

struct PendingMerge::Parts {
    std::vector<MergePart> list;
};

PendingMerge::PendingMerge() = default;
PendingMerge::~PendingMerge() = default;
PendingMerge::PendingMerge(PendingMerge&&) noexcept = default;
PendingMerge& PendingMerge::operator=(PendingMerge&&) noexcept = default;

Result PendingMerge::Add(RecorderDataStore& loaded)
{
    if (!loaded.Usable()) {
        return E_POINTER;
    }
    MergePart part;
    {
        RecorderStoreLock lock(loaded);
        if (!lock.owns()) {
            return E_ACCESSDENIED;
        }
        part.ordered = InTimeOrder(loaded.series_);
        part.samples = std::move(loaded.series_);
        loaded.series_.Clear();
        loaded.SamplesReplaced();
        loaded.header_.count = 0;
        loaded.capacity_ = 0;
    }
    ++count_;
    try {
        if (!parts_) {
            parts_ = std::make_unique<Parts>();
        }
        std::vector<MergePart>& list = parts_->list;
        if (part.samples.Empty()) {
            return S_OK;
        }
        if (!list.empty() && list.back().ordered && part.ordered &&
            part.samples[0].time > list.back().samples[list.back().samples.Size() - 1].time) {
            return AppendSeries(list.back().samples, part.samples);
        }
        list.push_back(std::move(part));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

Result RecorderDataStore::MergeFrom(RecorderDataStore& loaded)
{
    if (&loaded == this) {
        return E_INVALIDARG;
    }
    PendingMerge pending;
    const Result r = pending.Add(loaded);
    if (Failed(r)) {
        return r;
    }
    return MergeAllFrom(pending);
}

Result RecorderDataStore::MergeAllFrom(PendingMerge& pending)
{
    if (!Usable()) {
        return E_POINTER;
    }
    std::vector<MergePart> parts;
    if (pending.parts_) {
        parts = std::move(pending.parts_->list);
    }
    pending.parts_.reset();
    pending.count_ = 0;
    MergePart incoming;
    if (Failed(MergeParts(parts, incoming))) {
        return E_OUTOFMEMORY;
    }
    RecorderStoreLock lockThis(*this);
    if (!lockThis.owns()) {
        return E_ACCESSDENIED;
    }
    const size_t na = series_.Size();
    if (!incoming.samples.Empty() && incoming.ordered && InTimeOrder(series_) &&
        (na == 0 || incoming.samples[0].time > series_[na - 1].time)) {
        // The loaded samples all follow the held ones: they are appended, nothing held moves.
        const size_t room =
            std::min(na + incoming.samples.Size() + kMaxGrowth, static_cast<size_t>(INT32_MAX));
        if (Failed(AppendSeries(series_, incoming.samples))) {
            SamplesReplaced(); // possibly in part
            return E_OUTOFMEMORY;
        }
        (void)series_.Reserve(room); // the spare room of a merge, when memory allows
        capacity_ = static_cast<int32_t>(std::min(room, series_.Allocated()));
    } else {
        SampleSeries merged;
        int32_t capacity = 0;
        const Result r = MergeSeries(series_, incoming.samples, merged, capacity);
        if (Failed(r)) {
            return r;
        }
        series_ = std::move(merged);
        capacity_ = capacity;
    }
    SamplesReplaced();
    header_.count = static_cast<int32_t>(series_.Size());
    return S_OK;
}

Result MergeStores(RecorderDataStore& existing, RecorderDataStore& loaded,
                   std::unique_ptr<RecorderDataStore>& merged)
{
    if (!existing.Usable() || !loaded.Usable()) {
        return E_POINTER;
    }
    if (&existing == &loaded) {
        return E_INVALIDARG;
    }
    std::unique_ptr<RecorderDataStore> store;
    try {
        store = std::make_unique<RecorderDataStore>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    {
        RecorderStoreLock lockExisting(existing);
        if (!lockExisting.owns()) {
            return E_ACCESSDENIED;
        }
        RecorderStoreLock lockLoaded(loaded);
        if (!lockLoaded.owns()) {
            return E_ACCESSDENIED;
        }
        int32_t capacity = 0;
        const Result r = MergeSeries(existing.series_, loaded.series_, store->series_, capacity);
        if (Failed(r)) {
            return r;
        }
        store->header_ = existing.header_;
        store->capacity_ = capacity;
        store->header_.count = static_cast<int32_t>(store->series_.Size());
        store->SamplesReplaced();
    }
    store->SetChannelBlock(existing.Block());
    merged = std::move(store);
    return S_OK;
}

std::unique_ptr<RecorderDataStore>
StoreFromDescription(const RecorderChannelDescription* description)
{
    std::unique_ptr<RecorderDataStore> store;
    try {
        store = std::make_unique<RecorderDataStore>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (description) {
        store->InitStore(&description->block, TypeNameOf(*description),
                         SerialNumberOf(*description));
    }
    return store;
}

RecorderChannelDescription DescriptionFromStore(const RecorderDataStore& store)
{
    RecorderChannelDescription description;
    std::memset(static_cast<void*>(&description), 0, sizeof description);
    const RecorderStoreHeader header = store.Header();
    StoreText(description.serialNumber, kSerialNumberChars, SerialNumberOf(header));
    StoreText(description.typeName, kDeviceTypeNameChars, TypeNameOf(header));
    if (IsValidBlock(header.block)) {
        description.block = header.block;
    }
    return description;
}

Result DescriptionFromDevice(std::u16string_view serialNumber, std::u16string_view typeName,
                             std::span<const ChannelParameterBlock> workingBlocks, int channelIndex,
                             RecorderChannelDescription& description)
{
    std::memset(static_cast<void*>(&description), 0, sizeof description);
    if (channelIndex < 0 || static_cast<size_t>(channelIndex) >= workingBlocks.size() ||
        !IsValidBlock(workingBlocks[static_cast<size_t>(channelIndex)])) {
        return E_INVALIDARG;
    }
    StoreText(description.serialNumber, kSerialNumberChars, serialNumber);
    StoreText(description.typeName, kDeviceTypeNameChars, typeName);
    description.block = workingBlocks[static_cast<size_t>(channelIndex)];
    return S_OK;
}
