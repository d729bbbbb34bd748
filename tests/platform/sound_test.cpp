#include "platform/sound.h"

#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Sound, TonesAreShortAndDistinct)
{
    EXPECT_EQ(ToneSpecFor(Tone::Success).frequencyHz, 2500u);
    EXPECT_EQ(ToneSpecFor(Tone::Success).durationMs, 50u);
    EXPECT_EQ(ToneSpecFor(Tone::Failure).frequencyHz, 1500u);
    EXPECT_EQ(ToneSpecFor(Tone::Failure).durationMs, 50u);
    std::set<unsigned> pitches;
    for (Tone tone : {Tone::Success, Tone::Failure, Tone::Information, Tone::Error}) {
        pitches.insert(ToneSpecFor(tone).frequencyHz);
        EXPECT_GT(ToneSpecFor(tone).durationMs, 0u);
        EXPECT_LE(ToneSpecFor(tone).durationMs, 200u);
    }
    EXPECT_EQ(pitches.size(), 4u);
}

TEST(Sound, RecorderSeesWhichToneWasAskedFor)
{
    ScopedToneRecorder recorder;
    PlayTone(Tone::Success);
    PlayTone(Tone::Failure);
    PlayTone(Tone::Error);
    EXPECT_EQ(recorder.Tones(), (std::vector<Tone>{Tone::Success, Tone::Failure, Tone::Error}));
    ASSERT_TRUE(tone_testing::WaitUntilIdle(5s));
    recorder.Clear();
    PlayTone(Tone::Information);
    EXPECT_EQ(recorder.Tones(), std::vector<Tone>{Tone::Information});
}

// The output is held until the test lets it go: the callers of PlayTone must not be held with it.
class BlockedOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        tone_testing::SetOutput([this](const ToneSpec& shape) {
            lastFrequency_ = shape.frequencyHz;
            ++entered_;
            release_.wait();
            return ToneOutcome::Played;
        });
    }
    void TearDown() override
    {
        Release();
        EXPECT_TRUE(tone_testing::WaitUntilIdle(5s));
        tone_testing::SetOutput(nullptr);
    }
    void Release()
    {
        if (!released_) {
            released_ = true;
            gate_.set_value();
        }
    }
    std::promise<void> gate_;
    std::shared_future<void> release_ = gate_.get_future().share();
    bool released_ = false;
    std::atomic<int> entered_{0};
    std::atomic<unsigned> lastFrequency_{0};
};

TEST_F(BlockedOutput, CallerDoesNotWaitForTheSound)
{
    PlayTone(Tone::Success); // returns although the output cannot finish yet
    while (entered_ == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(lastFrequency_, 2500u);
    EXPECT_FALSE(tone_testing::WaitUntilIdle(0ms));
    Release();
    ASSERT_TRUE(tone_testing::WaitUntilIdle(5s));
    EXPECT_EQ(tone_testing::LastOutcome(), ToneOutcome::Played);
}

TEST_F(BlockedOutput, AtMostFourTonesPlayAtOnce)
{
    for (int i = 0; i < 6; ++i) {
        PlayTone(Tone::Failure);
    }
    EXPECT_EQ(tone_testing::LastOutcome(), ToneOutcome::Skipped);
    Release();
    ASSERT_TRUE(tone_testing::WaitUntilIdle(5s));
    EXPECT_EQ(entered_, 4);
}

TEST(Sound, NoDeviceIsSilence)
{
    tone_testing::SetAlsaDevice("q5vrkd_no_such_device");
    testing::internal::CaptureStderr();
    PlayTone(Tone::Failure);
    const bool idle = tone_testing::WaitUntilIdle(10s);
    const std::string console = testing::internal::GetCapturedStderr();
    tone_testing::SetAlsaDevice("default");
    ASSERT_TRUE(idle);
    EXPECT_EQ(tone_testing::LastOutcome(), ToneOutcome::NoDevice);
    EXPECT_EQ(console, ""); // ALSA's complaints stay off the console
}

} // namespace
