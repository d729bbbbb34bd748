#include "recorder/recorder_channels.h"

#include <algorithm>
#include <system_error>

#include "base/day_number.h"

RecorderChannels::~RecorderChannels()
{
    Reset();
}

RecorderDataStore* RecorderChannels::Store(int slot) const
{
    if (slot < 0 || slot >= kRecorderSlotCount) {
        return nullptr;
    }
    return slots_[static_cast<size_t>(slot)].get();
}

int RecorderChannels::FindSlot(const RecorderChannelDescription& description) const
{
    const int limit = std::min(channelCount_ + 1, kRecorderSlotCount);
    int firstEmpty = -1;
    for (int slot = 0; slot < limit; ++slot) {
        const RecorderDataStore* store = slots_[static_cast<size_t>(slot)].get();
        if (!store) {
            if (firstEmpty < 0) {
                firstEmpty = slot;
            }
            continue;
        }
        if (SameChannel(DescriptionFromStore(*store), description)) {
            return slot;
        }
    }
    return firstEmpty;
}

int RecorderChannels::AnnounceChannel(const RecorderChannelDescription& description, bool* created)
{
    if (created) {
        *created = false;
    }
    const int slot = FindSlot(description);
    if (slot < 0) {
        return -1;
    }
    if (slots_[static_cast<size_t>(slot)]) {
        return slot;
    }
    std::unique_ptr<RecorderDataStore> store = StoreFromDescription(&description);
    if (!store || Failed(Place(slot, std::move(store)))) {
        return -1;
    }
    if (created) {
        *created = true;
    }
    return slot;
}

Result RecorderChannels::Place(int slot, std::unique_ptr<RecorderDataStore> store)
{
    if (slot < 0 || slot >= kRecorderSlotCount || !store || slots_[static_cast<size_t>(slot)]) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(tableMutex_);
    slots_[static_cast<size_t>(slot)] = std::move(store);
    channelCount_ = std::max(channelCount_, slot + 1);
    return S_OK;
}

void RecorderChannels::Reset()
{
    std::array<std::unique_ptr<RecorderDataStore>, kRecorderSlotCount> removed;
    {
        std::lock_guard<std::mutex> guard(tableMutex_);
        channelCount_ = 0;
        for (size_t i = 0; i < slots_.size(); ++i) {
            removed[i] = std::move(slots_[i]);
        }
    }
    // removed goes out of scope here: each store waits for its own lock while it is destroyed.
}

int RecorderChannels::SampleCycle(double now)
{
    std::lock_guard<std::mutex> guard(tableMutex_);
    int appended = 0;
    for (int slot = 0; slot < channelCount_; ++slot) {
        RecorderDataStore* store = slots_[static_cast<size_t>(slot)].get();
        if (!store) {
            continue;
        }
        RecorderSample made{};
        const Result r = store->SampleCycle(now, &made);
        if (r == S_OK) {
            ++appended;
        } else if (r == E_OUTOFMEMORY) {
            unheld_.fetch_add(1, std::memory_order_acq_rel);
            if (unheldSink_) {
                unheldSink_(unheldContext_, slot, *store, made);
            }
        }
    }
    return appended;
}

void RecorderChannels::SetUnheldSink(UnheldSink sink, void* context)
{
    std::lock_guard<std::mutex> guard(tableMutex_);
    unheldSink_ = sink;
    unheldContext_ = context;
}

void RecordingThread::SetObserver(RecordingCycleObserver* observer)
{
    std::lock_guard<std::mutex> running(observerMutex_);
    std::lock_guard<std::mutex> guard(mutex_);
    observer_ = observer;
}

RecordingThread::RecordingThread(RecorderChannels& channels, std::chrono::milliseconds period,
                                 Clock clock)
    : channels_(channels), period_(period), clock_(clock ? clock : &base::Now)
{
}

RecordingThread::~RecordingThread()
{
    Stop();
}

Result RecordingThread::Start()
{
    if (thread_.joinable()) {
        return S_FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = false;
    }
    try {
        thread_ = std::thread(&RecordingThread::Run, this);
    } catch (const std::system_error&) {
        return E_FAIL;
    }
    return S_OK;
}

void RecordingThread::Stop()
{
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void RecordingThread::Run()
{
    using SteadyClock = std::chrono::steady_clock;
    auto deadline = SteadyClock::now() + period_;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_until(lock, deadline, [this] { return stop_; })) {
        lock.unlock();
        channels_.SampleCycle(clock_());
        cycles_.fetch_add(1, std::memory_order_acq_rel);
        {
            std::lock_guard<std::mutex> running(observerMutex_);
            RecordingCycleObserver* observer;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                observer = observer_;
            }
            if (observer) {
                observer->AfterCycle(channels_);
            }
        }
        // Cycles keep their rhythm. A cycle that ends late (a long save holding a store, a
        // descheduled thread) starts the rhythm anew one period after itself when the next
        // one would come less than half a period later: neither a burst of late cycles nor two
        // cycles within one tick of the time base, which would give two samples one time.
        const auto now = SteadyClock::now();
        deadline += period_;
        if (deadline - now < std::chrono::duration_cast<SteadyClock::duration>(period_) / 2) {
            deadline = now + period_;
        }
        lock.lock();
    }
}
