// The recording thread beside an owner that feeds values, draws, saves and resets; the
// ThreadSanitizer build runs these.
#include "recorder/recorder_channels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/day_number.h"
#include "platform/text_codec.h"
#include "recorder/recording_file.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

void Announce(RecorderChannels& channels, int n)
{
    for (int i = 0; i < n; ++i) {
        ChannelParameterBlock block = DefaultBlock();
        block.rangeTo = 100.0f;
        RecorderChannelDescription d;
        const std::u16string serial = u"S" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        ASSERT_EQ(DescriptionFromDevice(serial, u"VRKD", {&block, 1}, 0, d), S_OK);
        ASSERT_EQ(channels.AnnounceChannel(d), i);
    }
}

// Waits (with a generous limit) until the thread has run at least n more cycles.
bool WaitForCycles(const RecordingThread& thread, uint64_t n)
{
    const uint64_t target = thread.CycleCount() + n;
    for (int i = 0; i < 20000 && thread.CycleCount() < target; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    return thread.CycleCount() >= target;
}

TEST(RecordingThread, SamplesLiveValuesWhileTheOwnerDrawsAndSaves)
{
    TempFolder folder;
    base::FileDialogHelper path;
    base::SetFullPath(path, FromUtf8((folder / "live.rec").string()));
    RecorderChannels channels;
    Announce(channels, 3);
    RecordingThread thread(channels, 2ms);
    ASSERT_EQ(thread.Start(), S_OK);
    EXPECT_EQ(thread.Start(), S_FALSE);

    const uint64_t start = thread.CycleCount();
    for (int round = 0; round < 400 && thread.CycleCount() < start + 40; ++round) {
        for (int slot = 0; slot < 3; ++slot) {
            RecorderDataStore* store = channels.Store(slot);
            store->ApplyLiveValue(static_cast<float>(round % 50), slot);
            const double now = base::Now();
            ASSERT_GE(store->BuildBins(RecorderView{now - 60.0 / 86400, now, 0, 1, {0, 0}}), 0);
            store->EditBlock([](ChannelParameterBlock& b) { ResetWindowToRange(b); });
        }
        if (round % 40 == 0) {
            ASSERT_EQ(SaveRecording(channels, path), S_OK);
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(WaitForCycles(thread, 5));
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());

    for (int slot = 0; slot < 3; ++slot) {
        const RecorderDataStore& store = *channels.Store(slot);
        ASSERT_GT(store.SampleCount(), 0) << "slot " << slot;
        for (int i = 0; i < store.SampleCount(); ++i) {
            const RecorderSample s = store.SampleAt(static_cast<size_t>(i));
            EXPECT_NE(s.status & (kSampleAveraged | kSampleHeld), 0u);
            EXPECT_EQ((s.status & kSampleSwitchStateMask) >> kSampleSwitchStateShift,
                      static_cast<uint32_t>(slot));
            if (i > 0) {
                EXPECT_LE(store.SampleAt(static_cast<size_t>(i - 1)).time, s.time);
            }
        }
    }
    RecorderChannels loaded;
    ASSERT_EQ(LoadRecording(loaded, path), S_OK);
    EXPECT_EQ(loaded.ChannelCount(), 3);
}

TEST(RecordingThread, ResetAndLoadWhileRecording)
{
    TempFolder folder;
    base::FileDialogHelper path;
    base::SetFullPath(path, FromUtf8((folder / "merge.rec").string()));
    RecorderChannels channels;
    Announce(channels, 2);
    for (int slot = 0; slot < 2; ++slot) {
        ASSERT_EQ(channels.Store(slot)->AppendSample(1.0f, 0, base::Now() - 1.0), S_OK);
    }
    ASSERT_EQ(SaveRecording(channels, path), S_OK);

    RecordingThread thread(channels, 1ms);
    ASSERT_EQ(thread.Start(), S_OK);
    for (int round = 0; round < 20; ++round) {
        for (int slot = 0; slot < channels.ChannelCount(); ++slot) {
            channels.Store(slot)->ApplyLiveValue(5.0f);
        }
        ASSERT_EQ(LoadRecording(channels, path), S_OK); // merges into the running channels
        if (round % 5 == 4) {
            channels.Reset();
            Announce(channels, 2);
        }
        ASSERT_TRUE(WaitForCycles(thread, 1));
    }
    thread.Stop();
    EXPECT_EQ(channels.ChannelCount(), 2);
}

// The steady times at which the recording thread asked for the time (guarded by the mutex).
std::mutex stampsMutex;
std::vector<std::chrono::steady_clock::time_point> stamps;

double StampedNow()
{
    std::lock_guard lock(stampsMutex);
    stamps.push_back(std::chrono::steady_clock::now());
    return base::Now();
}

// Every other cycle ends almost a period late, as on a loaded machine.
class LateCycles : public RecordingCycleObserver {
public:
    explicit LateCycles(std::chrono::milliseconds lateBy) : lateBy_(lateBy) {}
    void AfterCycle(RecorderChannels&) override
    {
        if (++cycles_ % 2 == 1)
            std::this_thread::sleep_for(lateBy_);
    }

private:
    std::chrono::milliseconds lateBy_;
    int cycles_ = 0;
};

// A late cycle is not followed by a catch-up cycle within the same tick of the time base: the
// cycles stay at least half a period apart, and no two samples have one time.
TEST(RecordingThread, ACycleThatEndsLateIsNotFollowedByOneAtTheSameTime)
{
    constexpr auto kPeriod = 20ms;
    {
        std::lock_guard lock(stampsMutex);
        stamps.clear();
    }
    RecorderChannels channels;
    Announce(channels, 1);
    RecordingThread thread(channels, kPeriod, &StampedNow);
    LateCycles late(kPeriod - 1ms);
    thread.SetObserver(&late);
    ASSERT_EQ(thread.Start(), S_OK);
    for (int i = 0; i < 400 && thread.CycleCount() < 12; ++i) {
        channels.Store(0)->ApplyLiveValue(1.0f);
        std::this_thread::sleep_for(1ms);
    }
    thread.Stop();
    ASSERT_GE(thread.CycleCount(), 12u);

    std::lock_guard lock(stampsMutex);
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GE(stamps[i] - stamps[i - 1], kPeriod / 2) << "cycle " << i;
    const RecorderDataStore& store = *channels.Store(0);
    for (int i = 1; i < store.SampleCount(); ++i)
        EXPECT_LT(store.SampleAt(static_cast<size_t>(i - 1)).time,
                  store.SampleAt(static_cast<size_t>(i)).time)
            << "sample " << i;
}

TEST(RecordingThread, StopEndsTheWaitAtOnce)
{
    RecorderChannels channels;
    RecordingThread thread(channels, std::chrono::hours(1));
    ASSERT_EQ(thread.Start(), S_OK);
    auto stopped = std::async(std::launch::async, [&] { thread.Stop(); });
    // Generous limit: a thread that only looked at its stop flag after its period would take an
    // hour.
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.CycleCount(), 0u);
    // It can be started again.
    ASSERT_EQ(thread.Start(), S_OK);
    thread.Stop();
}

} // namespace
