// The time series of one recorder channel: samples in fixed-size chunks that are never moved once
// allocated, so that growing the series never copies what is stored, and a summary of the samples
// (count, sum, smallest and largest value per block of 16, 128, 1024, ... samples) that lets a
// view be aggregated without visiting every sample in it.
//
// A SampleSeries has no lock of its own: its owner (RecorderDataStore) guards it; only the fill
// calls (PrepareFill ... FinishFill) let several threads write one series at once. Samples below
// Size() stay at their address until the series is truncated, cleared or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/result.h"

// One recorded sample; also the sample record of recording files (16 bytes, little-endian).
struct RecorderSample {
    double time;     // 0: DayNumber (UTC)
    float value;     // 8: limited to the channel's scale range
    uint32_t status; // 12: see the kSample* bits
};
static_assert(sizeof(RecorderSample) == 16);
static_assert(offsetof(RecorderSample, time) == 0);
static_assert(offsetof(RecorderSample, value) == 8);
static_assert(offsetof(RecorderSample, status) == 12);
static_assert(std::is_trivially_copyable_v<RecorderSample>);

// Status word bits.
inline constexpr uint32_t kSampleAveraged = 0x40000000;    // live values arrived in the period
inline constexpr uint32_t kSampleHeld = 0x20000000;        // the last value repeated
inline constexpr uint32_t kSampleAlwaysClear = 0x10000000; // never set in a stored sample
inline constexpr uint32_t kSampleSwitchStateMask = 0x00FF0000;
inline constexpr unsigned kSampleSwitchStateShift = 16;

// Count, sum and extremes of a run of samples. Empty while count is 0 (smallest and largest are
// then meaningless).
struct SampleAggregate {
    uint64_t count = 0;
    double sum = 0.0;
    double smallest = 0.0;
    double largest = 0.0;

    // Adds n samples (n > 0) of the given sum and extremes.
    void Add(uint64_t n, double total, double low, double high)
    {
        if (count == 0) {
            smallest = low;
            largest = high;
        } else {
            smallest = low <= smallest ? low : smallest;
            largest = high >= largest ? high : largest;
        }
        count += n;
        sum += total;
    }
};

// Frees the cache-line aligned memory of a SampleSeries.
struct SampleMemoryDelete {
    void operator()(void* p) const;
};

class SampleSeries {
public:
    static constexpr unsigned kChunkShift = 12;
    static constexpr size_t kChunkSamples = size_t{1} << kChunkShift; // 64 KiB per chunk
    // Summary levels: an entry of level 0 covers 16 samples, an entry of each further level 8
    // entries of the level below (128, 1024, ... samples). Together they take 1/14 of the
    // samples' memory. (A fan of 8 gives the cheapest long views: fewer entries at the ends of
    // a range than 16 or 64, fewer levels than 4.)
    static constexpr unsigned kBlockShift = 4;
    static constexpr unsigned kLevelShift = 3;
    static constexpr unsigned kLevelChunkShift = 8; // 4 KiB of summary entries per chunk
    static constexpr size_t kLevelFan = size_t{1} << kLevelShift;
    static constexpr unsigned kGroupChunkShift = kLevelChunkShift - kLevelShift;
    // log2 of the samples covered by one entry of level k.
    static constexpr unsigned BlockShift(size_t k)
    {
        return kBlockShift + kLevelShift * static_cast<unsigned>(k);
    }
    // Upper bound of the summary levels a series can have (for fixed-size tables).
    static constexpr size_t kMaxLevels = (64 - kBlockShift) / kLevelShift + 1;
    // The levels whose blocks lie within one chunk (0, 1 and 2: a chunk holds 256, 32 and 4 of
    // their blocks), which a fill summarises chunk by chunk.
    static_assert(kChunkShift >= kBlockShift && kChunkShift < 32,
                  "a chunk is a whole number of level-0 blocks, its size a 32-bit count");
    static constexpr size_t kFillLevels = (kChunkShift - kBlockShift) / kLevelShift + 1;

    SampleSeries() = default;
    SampleSeries(SampleSeries&&) noexcept = default;
    SampleSeries& operator=(SampleSeries&&) noexcept = default;
    SampleSeries(const SampleSeries&) = delete;
    SampleSeries& operator=(const SampleSeries&) = delete;

    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    // Slots the series can take without allocating (whole chunks).
    size_t Allocated() const { return chunks_.size() * kChunkSamples; }

    const RecorderSample& operator[](size_t i) const
    {
        return chunks_[i >> kChunkShift][i & (kChunkSamples - 1)];
    }

    // Makes room for at least capacity samples; chunks already there stay where they are.
    // Growth chunks are zero-filled unless zeroFill is false (for room that is written at once).
    // E_OUTOFMEMORY, with the series unchanged, when memory cannot be had.
    Result Reserve(size_t capacity, bool zeroFill = true);

    // Appends one sample; needs Size() < Allocated() (Reserve first). Keeps the summary current.
    void Append(const RecorderSample& sample);

    // Bulk filling: the free room from index Size() to the end of its chunk (empty when nothing is
    // allocated there), and RoomAt for the room of a later chunk (index a multiple of the chunk
    // size). Commit(n) makes the n samples written into that room, in order, part of the series.
    std::span<RecorderSample> RoomAt(size_t index);
    void Commit(size_t n);

    // Filling from several threads at once, for a load that must fault in much fresh memory:
    //   PrepareFill(count)      on an empty series: room for count samples in chunks that are not
    //                           allocated yet, and the summary levels whose blocks lie within one
    //                           chunk (kFillLevels of them) allocated for count samples;
    //   FillChunk(c)            allocates chunk c and gives its room, to be written by the caller;
    //   SummariseChunk(c, n)    summarises the complete blocks among the first n samples of chunk
    //                           c into those levels;
    //   FinishFill(n)           makes the first n samples the series, builds the levels above.
    // FillChunk and SummariseChunk may run on several threads at once for distinct chunks (each
    // touches only its own chunk and its own summary entries); the calls before and after them
    // need the usual ordering (thread start and join). Between PrepareFill and FinishFill the
    // series is empty and only these calls and Clear may be used on it.
    //
    // PrepareFill: S_OK; E_INVALIDARG when the series is not empty; E_OUTOFMEMORY, leaving the
    // series empty.
    Result PrepareFill(size_t count);
    // The room of chunk c of the fill (all of it, also for the last chunk), not zero-filled; empty
    // when memory cannot be had or c is beyond the fill.
    std::span<RecorderSample> FillChunk(size_t c);
    // n is cut to the samples of the fill in chunk c. Nothing happens for a chunk without memory.
    void SummariseChunk(size_t c, size_t n);
    // S_OK: the series holds the n samples written into the chunks below n, with the summary that
    // appending them one by one would have built, so that Append goes on from there; chunks
    // beyond them are freed. A chunk below n that was not summarised (far enough) is summarised
    // here. E_OUTOFMEMORY when a chunk below n has no memory, E_INVALIDARG when n is beyond the
    // count of PrepareFill: the series is then emptied. E_INVALIDARG, the series unchanged, when
    // it holds samples (no fill under way).
    Result FinishFill(size_t n);

    // Drops the samples from n on (and their summary); the chunks beyond the room for n are freed.
    void Truncate(size_t n);
    void Clear();

    // The stored samples [0, n) as contiguous runs, in order (n <= Size()).
    void Runs(size_t n, std::vector<std::span<const RecorderSample>>& out) const;

    // First index in [0, Size()) whose time is not below t, Size() when there is none; the series
    // is taken to be in time order.
    size_t LowerBound(double t) const;

    // What Aggregate takes from the summary for a range: the figures of the whole level-0 blocks
    // [firstBlock, endBlock) inside it (none while endBlock <= firstBlock, as when zeroed).
    struct SummaryPart {
        uint32_t firstBlock = 0;
        uint32_t endBlock = 0;
        float smallest = 0.0f;
        float negLargest = 0.0f; // the largest value, negated
        double sum[2] = {0.0, 0.0};
    };

    // Adds the samples [begin, end) to into, using the summary for the whole blocks inside.
    void Aggregate(size_t begin, size_t end, SampleAggregate& into) const;
    // The same, with what the summary gave for a range aggregated before: when the whole blocks
    // inside are those of part, no summary entry is read, and the figures are those Aggregate
    // gives. Else part becomes what the summary gives for this range (when the summary holds
    // every entry of it). beginBlock and endBlock, when not null, are copies (CopyBlock) of the
    // blocks that hold begin and end, read in place of the series' samples there. A part and a
    // copy stay good while samples are only appended (not after Truncate, Clear or replacing the
    // series).
    void Aggregate(size_t begin, size_t end, SampleAggregate& into, SummaryPart& part,
                   const RecorderSample* beginBlock = nullptr,
                   const RecorderSample* endBlock = nullptr) const;

    // The samples of one whole block, as CopyBlock copies them.
    using BlockCopy = RecorderSample[size_t{1} << kBlockShift];
    // Copies the block that holds sample i into out when the block is whole (all its samples
    // stored, so that it never changes); false, nothing copied, when it is not.
    bool CopyBlock(size_t i, BlockCopy& out) const;

    // True when every whole block of samples has its entry at every level (no level short of
    // memory): then Aggregate of a range below Size() gives the same figures after any later
    // Append, since the entries of whole blocks never change.
    bool SummaryWhole() const;

    // Asks the processor to fetch what Aggregate reads at a range edge near sample i: the block
    // of samples that holds it and, with summary, the summary groups that hold it at the lower
    // levels. A hint only: nothing changes.
    void Prefetch(size_t i, bool summary) const;

    // Memory held by the summary, in bytes (for the record of its cost).
    size_t SummaryBytes() const;

private:
    // Memory is aligned to cache lines, so that a block of 16 samples or a group of summary
    // entries occupies whole lines. Samples come in chunks of 64 KiB: small enough for the heap to
    // reuse (a fresh page costs a page fault), large enough for whole-chunk reads and writes.
    template <class T> using Chunk = std::unique_ptr<T[], SampleMemoryDelete>;
    template <class T> static Chunk<T> AllocateChunk(size_t n, bool zeroFill);

    struct SummaryEntry {
        double sum;
        float smallest;
        float largest;
    };

    // The entries of one level in groups of kLevelFan, one figure after the other, so that an
    // aggregation takes any part of a group with a few masked vector operations instead of a
    // loop whose length depends on the range (128 bytes: two cache lines).
    struct SummaryGroup {
        double sum[kLevelFan];
        float smallest[kLevelFan];
        float negLargest[kLevelFan]; // the largest values, negated
        SummaryEntry Entry(size_t lane) const
        {
            return {sum[lane], smallest[lane], -negLargest[lane]};
        }
    };
    static_assert(sizeof(SummaryGroup) == 16 * kLevelFan);

    // One summary level: entries in chunks that never move. A level that could not get memory
    // stops growing for good (its entries would no longer line up with their blocks); the blocks
    // it lacks are then aggregated from the level below or from the samples.
    struct Level {
        std::vector<Chunk<SummaryGroup>> chunks;
        size_t size = 0;
        bool stalled = false;
        // The group that holds entry i.
        const SummaryGroup& GroupOf(size_t i) const
        {
            return chunks[i >> kLevelChunkShift]
                         [(i >> kLevelShift) & ((size_t{1} << kGroupChunkShift) - 1)];
        }
        SummaryEntry operator[](size_t i) const { return GroupOf(i).Entry(i & (kLevelFan - 1)); }
        void Push(const SummaryEntry& entry);
        // Writes entry i in place (its chunk must be there).
        void Set(size_t i, const SummaryEntry& entry);
        void Truncate(size_t n);
    };

    void SummariseNewBlocks();
    struct Partial;
    void ScanSamples(size_t a, size_t b, Partial& into) const;
    void ScanEntries(size_t level, size_t j, size_t jEnd, Partial& into) const;
    // Adds the level-0 blocks [lo, hi) (lo < hi <= Size() >> kBlockShift) to into: false when
    // some of them had to be taken from the samples for want of summary entries.
    bool AggregateBlocks(size_t lo, size_t hi, Partial& into) const;
    // The samples a caller copied at the ends of a range, where it has them.
    struct EndCopies {
        const RecorderSample* begin = nullptr;
        const RecorderSample* end = nullptr;
    };
    void AggregateParts(size_t begin, size_t end, SampleAggregate& into, SummaryPart* part,
                        EndCopies copies) const;
    void AddLevelEntry(size_t level, const SummaryEntry& entry);
    // The level-0 entry of the block of samples at block.
    static SummaryEntry SummariseBlock(const RecorderSample* block);
    // The entry of the next level up for the group of entries that holds entry i of level.
    static SummaryEntry CombineGroup(const Level& level, size_t i);

    std::vector<Chunk<RecorderSample>> chunks_;
    size_t size_ = 0;
    // levels_[k] summarises blocks of 2^BlockShift(k) samples; entry j covers the block starting
    // at j << BlockShift(k). Only complete blocks have an entry.
    std::vector<Level> levels_;
    // During a fill: the samples of each chunk summarised so far (written by the chunk's thread).
    std::vector<uint32_t> summarised_;
    size_t fillCount_ = 0; // the count of PrepareFill
};
