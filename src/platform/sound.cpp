/*
 * Plays short sine tones on detached threads, so a request costs its caller no wait for the sound
 * device. A request first goes to the observer, then claims one of a limited number of playing
 * slots, and its thread runs either a substituted output or ALSA before giving the slot back with
 * an outcome. Process-wide state holds the slot count, the last outcome and the test hooks; one
 * mutex guards the observer and another guards the rest. The recorder at the end installs both
 * hooks for its lifetime.
 */
#include "platform/sound.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <numbers>
#include <system_error>
#include <thread>
#include <utility>

namespace {

constexpr int kMaxPlayingTones = 4;
constexpr unsigned kSampleRate = 48000;
constexpr unsigned kLatencyUs = 100000;
constexpr double kAmplitude = 0.3 * 32767.0;
constexpr double kFadeMs = 3.0; // ramps at both ends keep the tone free of clicks

struct SoundState {
    // Not recursive, so an observer must not call PlayTone or SetRequestObserver itself.
    std::mutex observerMutex; // held while the observer runs, so removing it waits for calls
    std::mutex mutex;
    std::condition_variable idle;
    int playing = 0;
    ToneOutcome last = ToneOutcome::Skipped;
    std::function<void(Tone)> observer;
    std::function<ToneOutcome(const ToneSpec&)> output;
    std::string device = "default";
};

// Never destroyed: a detached tone thread may still finish while the process exits.
SoundState& State()
{
    static SoundState* state = new SoundState;
    return *state;
}

void SilentAlsaError(const char*, int, const char*, int, const char*, ...) {}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};

std::vector<int16_t> SineSamples(const ToneSpec& shape)
{
    // Worked example: 50 ms gives 48000 * 50 / 1000 = 2400 samples, and the fade is min(144, 1200)
    // = 144 samples. A tone shorter than two fades gets ramps of half its length each.
    const size_t count = static_cast<size_t>(kSampleRate) * shape.durationMs / 1000;
    const double fade = std::min(kFadeMs * kSampleRate / 1000.0, count / 2.0);
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        const double phase = 2.0 * std::numbers::pi * shape.frequencyHz * i / kSampleRate;
        // Distance to the nearer end: the first and last samples have envelope 0, and sample 72 of
        // a 144-sample fade has 0.5.
        const double edge = std::min<double>(i, count - 1 - i);
        const double envelope = fade > 0 ? std::min(1.0, edge / fade) : 1.0;
        samples[i] = static_cast<int16_t>(std::lround(kAmplitude * envelope * std::sin(phase)));
    }
    return samples;
}

ToneOutcome PlayThroughAlsa(const ToneSpec& shape, const std::string& device)
{
    static std::once_flag quiet;
    std::call_once(quiet, [] { snd_lib_error_set_handler(&SilentAlsaError); });

    // Opened without blocking, so that a busy device means silence instead of a wait.
    snd_pcm_t* raw = nullptr;
    if (snd_pcm_open(&raw, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        return ToneOutcome::NoDevice;
    }
    std::unique_ptr<snd_pcm_t, PcmCloser> pcm(raw);
    // Back to blocking mode once the device is open, so that writes wait for room in the buffer
    // and the drain waits for the end of the tone.
    if (snd_pcm_nonblock(pcm.get(), 0) < 0 ||
        snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                           kSampleRate, 1, kLatencyUs) < 0) {
        return ToneOutcome::NoDevice;
    }
    const std::vector<int16_t> samples = SineSamples(shape);
    size_t done = 0;
    while (done < samples.size()) {
        // The count is in frames; with one channel a frame is one sample, so it advances `done`
        // directly. A short write continues from there.
        snd_pcm_sframes_t written =
            snd_pcm_writei(pcm.get(), samples.data() + done, samples.size() - done);
        if (written == -EAGAIN) {
            continue;
        }
        if (written < 0) {
            // Recovers from an underrun or a suspend and then retries the same samples; an error
            // it cannot handle ends the tone.
            if (snd_pcm_recover(pcm.get(), static_cast<int>(written), 1) < 0) {
                return ToneOutcome::NoDevice;
            }
            continue;
        }
        done += static_cast<size_t>(written);
    }
    // Closing the device right after the last write would cut off what is still buffered.
    snd_pcm_drain(pcm.get());
    return ToneOutcome::Played;
}

// Must run exactly once for each slot PlayTone claimed, or WaitUntilIdle never sees zero.
void Finish(ToneOutcome outcome)
{
    SoundState& state = State();
    {
        std::lock_guard lock(state.mutex);
        state.last = outcome;
        --state.playing;
    }
    state.idle.notify_all();
}

} // namespace

ToneSpec ToneSpecFor(Tone tone)
{
    switch (tone) {
    case Tone::Success: return {2500, 50};
    case Tone::Failure: return {1500, 50};
    case Tone::Information: return {1000, 100};
    case Tone::Error: return {400, 150};
    }
    return {1500, 50};
}

void PlayTone(Tone tone)
{
    SoundState& state = State();
    {
        std::lock_guard lock(state.observerMutex);
        if (state.observer) {
            state.observer(tone);
        }
    }

    std::function<ToneOutcome(const ToneSpec&)> output;
    std::string device;
    {
        std::lock_guard lock(state.mutex);
        if (state.playing >= kMaxPlayingTones) {
            // No slot was claimed here, so the outcome is stored directly and not through Finish.
            state.last = ToneOutcome::Skipped;
            return;
        }
        // Claimed before the thread exists, so a WaitUntilIdle right after PlayTone already counts
        // this tone. The hooks are copied under the same lock, and a later SetOutput or
        // SetAlsaDevice affects only later tones.
        ++state.playing;
        output = state.output;
        device = state.device;
    }
    const ToneSpec shape = ToneSpecFor(tone);
    try {
        std::thread([shape, output = std::move(output), device = std::move(device)] {
            Finish(output ? output(shape) : PlayThroughAlsa(shape, device));
        }).detach();
    } catch (const std::system_error&) {
        Finish(ToneOutcome::Skipped); // no thread to be had: silence
    }
}

namespace tone_testing {

void SetRequestObserver(std::function<void(Tone)> observer)
{
    std::lock_guard lock(State().observerMutex);
    State().observer = std::move(observer);
}

void SetOutput(std::function<ToneOutcome(const ToneSpec&)> output)
{
    std::lock_guard lock(State().mutex);
    State().output = std::move(output);
}

void SetAlsaDevice(std::string name)
{
    std::lock_guard lock(State().mutex);
    State().device = std::move(name);
}

bool WaitUntilIdle(std::chrono::milliseconds timeout)
{
    SoundState& state = State();
    std::unique_lock lock(state.mutex);
    return state.idle.wait_for(lock, timeout, [&] { return state.playing == 0; });
}

ToneOutcome LastOutcome()
{
    std::lock_guard lock(State().mutex);
    return State().last;
}

} // namespace tone_testing

ScopedToneRecorder::ScopedToneRecorder()
{
    tone_testing::SetOutput([](const ToneSpec&) { return ToneOutcome::Played; });
    // The observer runs before the slot limit is checked, so skipped tones are recorded too.
    tone_testing::SetRequestObserver([this](Tone tone) {
        std::lock_guard lock(mutex_);
        tones_.push_back(tone);
    });
}

ScopedToneRecorder::~ScopedToneRecorder()
{
    // Removed first, as it captures `this`: the call waits for a running observer, and none can
    // start afterwards. The real output comes back last, after the wait for silent tones still
    // running.
    tone_testing::SetRequestObserver(nullptr);
    tone_testing::WaitUntilIdle(std::chrono::seconds(2));
    tone_testing::SetOutput(nullptr);
}

std::vector<Tone> ScopedToneRecorder::Tones() const
{
    std::lock_guard lock(mutex_);
    return tones_;
}

void ScopedToneRecorder::Clear()
{
    std::lock_guard lock(mutex_);
    tones_.clear();
}
