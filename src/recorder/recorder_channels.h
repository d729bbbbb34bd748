// The recorder's channel table (256 slots of owned stores and the channel count) and the
// recording thread that turns the live values of every channel into one sample per period.
//
// Threads. The table is changed only by the thread that owns the recorder (the UI thread), always
// under the table lock; the recording thread reads it only under that lock, for one sampling
// cycle at a time. The owning thread may therefore read the table without the lock. A store taken
// out of the table (Reset) is destroyed only after the table lock has been released, so the
// recording thread never uses a destroyed store.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/result.h"
#include "recorder/recorder_data_store.h"

inline constexpr int kRecorderSlotCount = 256;

class RecorderChannels {
public:
    RecorderChannels() = default;
    ~RecorderChannels();
    RecorderChannels(const RecorderChannels&) = delete;
    RecorderChannels& operator=(const RecorderChannels&) = delete;

    // Owning thread.
    int ChannelCount() const { return channelCount_; }
    // The store in slot, or null for an empty slot or a slot outside 0..255.
    RecorderDataStore* Store(int slot) const;

    // The slot of a channel: among slots 0 .. min(channel count + 1, 256) - 1 the first whose
    // store describes the same channel (SameChannel), else the first empty one; -1 for neither.
    int FindSlot(const RecorderChannelDescription& description) const;

    // Announces a channel: its slot (FindSlot), with a new store from the description when the
    // slot was empty (created is then true). The channel count grows to cover the slot.
    // -1 (nothing changed) when there is no slot or no memory.
    int AnnounceChannel(const RecorderChannelDescription& description, bool* created = nullptr);

    // Puts store into an empty slot; the channel count grows to cover it. S_OK, E_INVALIDARG for
    // a slot outside 0..255, an occupied slot or no store.
    Result Place(int slot, std::unique_ptr<RecorderDataStore> store);

    // Empties every slot and destroys the stores; the channel count becomes 0.
    void Reset();

    // Recording thread (or tests): one sampling cycle at time now over slots 0 .. count - 1.
    // Answers the number of samples appended. A sample that its store could not hold for want
    // of memory is counted and given to the unheld-sample sink.
    int SampleCycle(double now);

    // Where samples go that a store could not hold (any thread; the sink is called on the
    // recording thread, under the table lock, and must not call the table).
    using UnheldSink = void (*)(void* context, int slot, const RecorderDataStore& store,
                                const RecorderSample& sample);
    void SetUnheldSink(UnheldSink sink, void* context);
    // Samples lost from memory so far because a store could not grow (any thread).
    uint64_t UnheldSamples() const { return unheld_.load(std::memory_order_acquire); }

    // Runs visit(slot, store) for every store under the table lock (any thread; visit must not
    // call the table and should be short: the recording thread waits meanwhile).
    template <class Visit> void ForEachStore(Visit&& visit) const
    {
        std::lock_guard<std::mutex> guard(tableMutex_);
        for (int slot = 0; slot < channelCount_; ++slot) {
            if (const RecorderDataStore* store = slots_[static_cast<size_t>(slot)].get()) {
                visit(slot, *store);
            }
        }
    }

private:
    UnheldSink unheldSink_ = nullptr; // guarded by tableMutex_
    void* unheldContext_ = nullptr;
    std::atomic<uint64_t> unheld_{0};
    mutable std::mutex tableMutex_;
    std::array<std::unique_ptr<RecorderDataStore>, kRecorderSlotCount> slots_;
    int channelCount_ = 0;
};

// Told after every sampling cycle, on the recording thread.
class RecordingCycleObserver {
public:
    virtual ~RecordingCycleObserver() = default;
    virtual void AfterCycle(RecorderChannels& channels) = 0;
};

// Runs RecorderChannels::SampleCycle once per period (100 ms) with the time base's current time,
// from Start until Stop. Start and Stop are for the owning thread.
class RecordingThread {
public:
    using Clock = double (*)();

    explicit RecordingThread(RecorderChannels& channels,
                             std::chrono::milliseconds period = std::chrono::milliseconds(100),
                             Clock clock = nullptr); // null: the time base's Now
    ~RecordingThread();                              // stops and joins
    RecordingThread(const RecordingThread&) = delete;
    RecordingThread& operator=(const RecordingThread&) = delete;

    // S_OK when started, S_FALSE when already running, E_FAIL when no thread can be created.
    Result Start();
    // Wakes the thread at once and waits for it to end (it ends after the cycle it may be in).
    void Stop();
    bool IsRunning() const { return thread_.joinable(); }
    // Cycles run since construction.
    uint64_t CycleCount() const { return cycles_.load(std::memory_order_acquire); }
    // The observer told after each cycle from the next one on (null: none). The owning thread
    // keeps it alive until it has set another one or stopped the thread.
    void SetObserver(RecordingCycleObserver* observer);

private:
    void Run();

    RecorderChannels& channels_;
    const std::chrono::milliseconds period_;
    const Clock clock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;                          // guarded by mutex_
    RecordingCycleObserver* observer_ = nullptr; // guarded by mutex_
    std::mutex observerMutex_; // held while the observer runs, so a change waits for it
    std::thread thread_;
    std::atomic<uint64_t> cycles_{0};
};
