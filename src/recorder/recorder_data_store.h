// The store of one recorder channel: its parameter block, its device identity, the growing time
// series of its samples, the accumulator through which live values arrive, and the bins that the
// chart drawing fills for the visible time window. The first 1024 bytes of a store
// (RecorderStoreHeader) are written to recording files verbatim, so their layout is a file format.
//
// Threads. A store is touched by the recording thread (RecordingThread: SampleCycle, AppendSample,
// Grow) and by the thread that owns the recorder, the UI thread (everything else). Every operation
// may be called from either thread; the store guards itself:
//  - the store lock (Lock/Unlock) guards the samples, the count, the capacity and the header's
//    times and value marks. It is held only for the length of one operation, never across I/O;
//  - a small live lock guards the parameter block, the accumulator and the status word.
// The bins, the view copy and the drawing scratch belong to the UI thread alone.
//
// Every operation checks the store first: E_POINTER once the store has been destroyed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "params/channel_parameter_block.h"
#include "platform/result.h"
#include "recorder/sample_series.h"

inline constexpr size_t kRecorderBinCount = 2048;
inline constexpr size_t kSerialNumberChars = 20;   // device serial number, at most
inline constexpr size_t kDeviceTypeNameChars = 14; // device type name, at most

// Time constants on the DayNumber scale.
inline constexpr double kDayMillisecond = 1.0 / 86400000.0;
inline constexpr double kDayHoldTime = 5.0 / 86400.0; // a value is held for 5 seconds

// Capacity rules: an empty store starts with 1024 slots; a store grows by twice its capacity,
// at least 1024 and at most 65536 slots a step; a merge leaves 65536 spare slots.
inline constexpr int32_t kMinGrowth = 1024;
inline constexpr int32_t kMaxGrowth = 65536;

// The first 1024 bytes of a store, byte for byte as in recording files.
struct RecorderStoreHeader {
    ChannelParameterBlock block; // 0
    char16_t serialNumber[22];   // 256: at most 20 characters, NUL-terminated
    char16_t typeName[15];       // 300: at most 14 characters, NUL-terminated
    uint8_t reserved330[182];    // 330: zero
    double firstTime;            // 512: time of the first sample appended (0 while empty)
    double lastTime;             // 520: time of the last sample appended
    float lowMark;               // 528: smallest value appended (0 while empty)
    float highMark;              // 532: largest value appended (0 while empty)
    uint8_t reserved536[8];      // 536: zero
    int32_t count;               // 544: number of samples
    uint8_t reserved548[476];    // 548: zero
};
static_assert(sizeof(RecorderStoreHeader) == 1024);
static_assert(std::is_trivially_copyable_v<RecorderStoreHeader>);
static_assert(offsetof(RecorderStoreHeader, serialNumber) == 256);
static_assert(offsetof(RecorderStoreHeader, typeName) == 300);
static_assert(offsetof(RecorderStoreHeader, reserved330) == 330);
static_assert(offsetof(RecorderStoreHeader, firstTime) == 512);
static_assert(offsetof(RecorderStoreHeader, lastTime) == 520);
static_assert(offsetof(RecorderStoreHeader, lowMark) == 528);
static_assert(offsetof(RecorderStoreHeader, highMark) == 532);
static_assert(offsetof(RecorderStoreHeader, reserved536) == 536);
static_assert(offsetof(RecorderStoreHeader, count) == 544);
static_assert(offsetof(RecorderStoreHeader, reserved548) == 548);

// How a channel is announced to the recorder and how two channels are compared (512 bytes).
struct RecorderChannelDescription {
    char16_t serialNumber[22];   // 0: at most 20 characters
    char16_t typeName[15];       // 44: at most 14 characters
    uint8_t reserved74[182];     // 74: zero
    ChannelParameterBlock block; // 256
};
static_assert(sizeof(RecorderChannelDescription) == 512);
static_assert(offsetof(RecorderChannelDescription, typeName) == 44);
static_assert(offsetof(RecorderChannelDescription, block) == 256);

// The time window of a drawing and the values at the chart's left and right edges.
struct RecorderView {
    double t0;
    double t1;
    float leftValue;
    float rightValue;
    uint32_t reserved[2];
};
static_assert(sizeof(RecorderView) == 32);

// One of the 2048 equal time slices of a view. Empty while weight is 0; the value to draw is
// weightedSum / weight. Every sample counts with weight 1 in the slice its time falls into, so
// weight is the number of samples in the slice.
struct RecorderBin {
    double firstTime;   // time of the first sample in the slice
    double weightedSum; // sum of the values
    double smallest;
    double largest;
    double weight;
    int32_t firstIndex; // index of the first sample in the slice
};

struct RecorderPoint {
    int32_t x;
    int32_t y;
};
struct RecorderRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// What the last drawing of the channel produced (written and read by the chart drawing and its
// hit test on the UI thread).
struct RecorderDrawing {
    RecorderRect rect{};
    int32_t pointCount = 0;
    std::array<int32_t, kRecorderBinCount> pointToBin{};
    std::array<RecorderPoint, kRecorderBinCount> points{};
};

// The texts of the identity fields, bounded by their field and their character limit.
std::u16string SerialNumberOf(const RecorderStoreHeader& header);
std::u16string TypeNameOf(const RecorderStoreHeader& header);
std::u16string SerialNumberOf(const RecorderChannelDescription& description);
std::u16string TypeNameOf(const RecorderChannelDescription& description);

// Two texts equal when compared ignoring letter case and symbols (punctuation, blanks and other
// non-alphanumeric characters), as channel identities are compared.
bool SameIdentityText(std::u16string_view a, std::u16string_view b);
// The same channel: serial number, device type name and the block's scale name equal under
// SameIdentityText.
bool SameChannel(const RecorderChannelDescription& a, const RecorderChannelDescription& b);

class RecorderDataStore {
public:
    // The default store: default block, no identity, no samples.
    RecorderDataStore();
    ~RecorderDataStore();
    RecorderDataStore(const RecorderDataStore&) = delete;
    RecorderDataStore& operator=(const RecorderDataStore&) = delete;

    // Empties the store and gives it the block (when it carries the signature, else the defaults
    // of the parameter block) and the identity texts (cut to 20 and 14 characters). The store is
    // usable again after DestroyStore. S_OK. Only for a store that no other thread uses yet (a new
    // store, the store a file is being read into).
    Result InitStore(const ChannelParameterBlock* block = nullptr,
                     std::u16string_view typeName = {}, std::u16string_view serialNumber = {});

    // Appends one sample. A time that is not a finite normal number becomes 0, and a time of 0
    // becomes now; a value that is not a finite normal number becomes 0; the value is then limited
    // to the block's range. The status word is stored without bit 28.
    //  S_OK;
    //  E_INVALIDARG    time before the first sample's time in the header, or before the last
    //                  stored sample (the series stays in time order); nothing written;
    //  E_OUTOFMEMORY   the store was full and could not grow; nothing written;
    //  E_ACCESSDENIED  the store lock cannot be taken (aborted).
    Result AppendSample(float value, uint32_t status, double time);

    // A live value for the accumulator: sum and count grow, the hold deadline becomes now + 5 s.
    // Never blocks for longer than the recording thread needs to read and clear the accumulator.
    void AccumulateValue(float value);
    void AccumulateValue(float value, double now);

    // A live value from the device: the block's current value is set (limited to the range), the
    // switch-state byte too when switchState is 0..255, then the value as received goes into the
    // accumulator. Answers the result of setting the current value (1 unchanged, 0 limited).
    Result ApplyLiveValue(float value, int switchState = -1);
    Result ApplyLiveValue(float value, int switchState, double now);

    // Grows the capacity to newCapacity slots, or by the growth rule when newCapacity <= 0.
    // Stored samples are never copied or moved. A capacity below the count drops the samples
    // beyond it. S_OK, E_OUTOFMEMORY (store unchanged), E_ACCESSDENIED.
    Result Grow(int64_t newCapacity);

    // The store lock: S_OK when taken, E_ACCESSDENIED when the store has been aborted or
    // destroyed (also while waiting). Unlock only after a successful Lock.
    Result Lock() const;
    void Unlock() const;
    // Signals the abort event: every later Lock fails.
    void Abort();

    // Index of the sample at time b by a stepped bisection with a 1 ms tolerance: the first
    // sample at b, or the last one before b, when the bisection came within 1 ms of b; count when
    // b lies after the samples reached; an approximate position otherwise. 0 for count <= 1 or
    // when the lock cannot be taken.
    int64_t FindTimeIndex(double b) const;

    // Aggregates the samples of view into the 2048 bins: sample i goes to bin
    // trunc((time(i) - t0) * 2048 / (t1 - t0)); bins 0 and 2047 stay empty. The cost depends on
    // the number of bins, not on the number of samples in the view. A bin that holds the same
    // samples as at the last call is kept as that call left it (the figures of the same samples
    // are the same), so a view that moved by less than a bin rebuilds only the bins whose edges
    // a sample crossed, and reads no sample for the others.
    //  S_OK     the bins are filled (possibly all empty);
    //  S_FALSE  nothing to do: no samples, or a view of less than 1 ms; the bins are empty;
    //  E_ACCESSDENIED the lock cannot be taken.
    // UI thread: the bins and the view copy are its own.
    Result BuildBins(const RecorderView& view);
    const std::array<RecorderBin, kRecorderBinCount>& Bins() const { return *bins_; }
    const RecorderView& ViewCopy() const { return viewCopy_; }
    RecorderDrawing& Drawing()
    {
        viewTouched_ = true;
        return *drawing_;
    }
    const RecorderDrawing& Drawing() const { return *drawing_; }

    // Takes the lock (waiting), signals the abort event, frees the samples; capacity and count
    // become 0. Later operations answer E_POINTER until InitStore.
    void DestroyStore();

    // Replaces the block when the new one carries the signature: S_OK, else E_INVALIDARG.
    Result SetChannelBlock(const ChannelParameterBlock& block);
    // A copy of the block.
    ChannelParameterBlock Block() const;
    // Runs edit on the block under the live lock (keep it short; it must not call the store).
    template <class Edit> void EditBlock(Edit&& edit)
    {
        std::lock_guard<std::mutex> guard(liveMutex_);
        edit(block_);
    }

    // One sampling cycle of the recording thread at time now: the average of the accumulated
    // values (averaged sample), else within 5 s of the last live value the block's current value
    // (held sample), else nothing. The sample carries the block's switch-state byte; once it is
    // stored, the block's current value becomes the sample's value (limited to the range).
    // S_FALSE when the channel gets no sample, else the result of AppendSample.
    // made (when given) receives the sample the cycle made, also when it could not be stored.
    Result SampleCycle(double now, RecorderSample* made = nullptr);

    // Readers; each takes the lock it needs.
    int32_t SampleCount() const;
    int32_t Capacity() const;
    RecorderSample SampleAt(size_t index) const; // zero sample when out of range
    RecorderStoreHeader Header() const;
    uint32_t StatusWord() const;
    size_t SummaryBytes() const;
    // Growth beyond capacity slots fails as an allocation failure does (for tests of a full
    // memory); 0 removes the limit.
    void SetCapacityLimit(int32_t capacity) { capacityLimit_.store(capacity); }
    // A number that no other store of the process has (a new one at every InitStore).
    uint64_t Serial() const { return serial_.load(std::memory_order_acquire); }
    // The time of the last sample, -infinity while empty.
    double LastSampleTime() const;
    // Appends to out the samples at the end of the series that are later than t (walking back
    // from the last one, so the cost is that of the samples copied) and gives the header.
    // S_OK, E_ACCESSDENIED, E_OUTOFMEMORY (out keeps what it had).
    Result CopySamplesAfter(double t, std::vector<RecorderSample>& out,
                            RecorderStoreHeader& header) const;

    // What a recording file takes from a store: the header and the stored samples as contiguous
    // runs, taken under the lock. The runs stay valid without the lock while the store is not
    // destroyed, merged into, loaded into or shrunk: samples below the count never move, and only
    // the recorder's owning thread does those things. E_ACCESSDENIED when the lock cannot be had.
    struct Snapshot {
        RecorderStoreHeader header;
        size_t count = 0;
        std::vector<std::span<const RecorderSample>> runs;
    };
    Result TakeSnapshot(Snapshot& snapshot) const;

    // A channel read from a file: the header (a block without the signature is replaced by the
    // defaults) and its samples. The count becomes the header's count cut to the samples
    // present (never negative), and so does the capacity. S_OK.
    Result AdoptLoaded(const RecorderStoreHeader& header, SampleSeries&& samples);

    // Merges the samples of loaded into this store in place (the effect of MergeStores and
    // replacing this store by the result): by time, loaded samples first on equal times, none
    // dropped; header, block and identity stay; the capacity becomes count + 65536. Samples that
    // all follow the held ones are appended without moving them. loaded is left empty.
    // S_OK, E_OUTOFMEMORY (this store unchanged, the loaded samples spent), E_ACCESSDENIED,
    // E_INVALIDARG for the store itself.
    Result MergeFrom(RecorderDataStore& loaded);
    // Merges the samples gathered in pending (as MergeFrom of each gathered store in turn
    // would); samples that all follow the held ones are appended without moving the held ones.
    // pending is left empty. S_OK; E_OUTOFMEMORY (this store unchanged, the gathered samples
    // spent); E_ACCESSDENIED.
    Result MergeAllFrom(class PendingMerge& pending);

private:
    friend Result MergeStores(RecorderDataStore& existing, RecorderDataStore& loaded,
                              std::unique_ptr<RecorderDataStore>& merged);

    friend class PendingMerge;
    Result AppendLocked(float value, uint32_t status, double time);
    Result GrowLocked(int64_t newCapacity);
    bool Usable() const { return !destroyed_.load(std::memory_order_acquire); }
    // Under the store lock, after the samples were replaced other than by appending.
    void SamplesReplaced();
    struct BinEdges;
    // The first sample of bin g for the view of t0 and k bins a day: the one from lo on whose
    // position is at least g, taken from the last build's edge when it still holds.
    size_t FindBinEdge(size_t g, size_t lo, size_t hint, double t0, double k);
    // Keeps a copy of the block of samples that holds the new place found of edge g (the edge
    // before it at lo).
    void CopyEdgeBlock(size_t g, size_t lo, size_t found);
    void AggregateBin(size_t g, size_t begin, size_t end);
    void AggregateOutOfOrder(double t0, double k);

    // Store lock and abort event.
    mutable std::mutex mutex_;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> destroyed_{false};
    std::atomic<uint64_t> serial_{0};
    std::atomic<int32_t> capacityLimit_{0};

    // Guarded by mutex_: the header (its block field is not used: see block_), samples, capacity.
    RecorderStoreHeader header_{};
    SampleSeries series_;
    int32_t capacity_ = 0;
    uint64_t samplesEpoch_ = 0;  // counts the replacements of the samples
    bool samplesInOrder_ = true; // times never fall and none is NaN

    // Guarded by liveMutex_.
    mutable std::mutex liveMutex_;
    ChannelParameterBlock block_{};
    double accumulatedSum_ = 0.0;
    double accumulatedCount_ = 0.0;
    double lastValueTime_ = 0.0;
    double holdDeadline_ = 0.0;
    uint32_t statusWord_ = 0;

    // UI thread.
    RecorderView viewCopy_{};
    bool viewTouched_ = true; // the bins or the drawing may hold something (InitStore clears)
    std::unique_ptr<std::array<RecorderBin, kRecorderBinCount>> bins_;
    std::unique_ptr<RecorderDrawing> drawing_;
    std::unique_ptr<BinEdges> edges_; // what the last BuildBins found, for the next one
};

// The samples of loaded stores that wait to be merged into one held channel, gathered in time
// linear in the samples: a store whose samples are in time order and follow the ones gathered
// before is appended to them (and the memory of its chunk goes back at once); what is left is
// merged pairwise at the end. Merging all gathered stores into a channel gives what merging each
// in turn with MergeFrom gives, for samples in time order (out of order ones keep every record).
class PendingMerge {
public:
    PendingMerge();
    ~PendingMerge();
    PendingMerge(PendingMerge&&) noexcept;
    PendingMerge& operator=(PendingMerge&&) noexcept;
    // Takes the samples of loaded (left empty). S_OK; E_OUTOFMEMORY (the samples are spent);
    // E_ACCESSDENIED, E_POINTER.
    Result Add(RecorderDataStore& loaded);
    // Stores added.
    int Count() const { return count_; }
    bool Empty() const { return count_ == 0; }

private:
    friend class RecorderDataStore;
    struct Parts;
    std::unique_ptr<Parts> parts_;
    int count_ = 0;
};

// RAII holder of the store lock.
class RecorderStoreLock {
public:
    explicit RecorderStoreLock(const RecorderDataStore& store)
        : store_(store), result_(store.Lock())
    {
    }
    ~RecorderStoreLock()
    {
        if (Succeeded(result_)) {
            store_.Unlock();
        }
    }
    RecorderStoreLock(const RecorderStoreLock&) = delete;
    RecorderStoreLock& operator=(const RecorderStoreLock&) = delete;
    Result result() const { return result_; }
    bool owns() const { return Succeeded(result_); }

private:
    const RecorderDataStore& store_;
    Result result_;
};

// A new store for an announced channel: its block, device type name and serial number; the
// default store without a description.
std::unique_ptr<RecorderDataStore>
StoreFromDescription(const RecorderChannelDescription* description);

// The description of a store's channel (zeroed first; the block only when it has the signature).
RecorderChannelDescription DescriptionFromStore(const RecorderDataStore& store);

// The description of a device's channel from the device's identity and its working blocks:
// E_INVALIDARG (description zeroed) for a channel index outside the blocks or a block without
// the signature, else S_OK. Texts are cut to 20 and 14 characters.
Result DescriptionFromDevice(std::u16string_view serialNumber, std::u16string_view typeName,
                             std::span<const ChannelParameterBlock> workingBlocks, int channelIndex,
                             RecorderChannelDescription& description);

// A new store holding existing's header, block and identity and the samples of both, merged by
// time (loaded first on equal times, none dropped), with capacity count + 65536. The caller
// replaces existing by it. S_OK, E_OUTOFMEMORY, E_ACCESSDENIED, E_INVALIDARG (the same store).
Result MergeStores(RecorderDataStore& existing, RecorderDataStore& loaded,
                   std::unique_ptr<RecorderDataStore>& merged);
