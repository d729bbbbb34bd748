// Short tones through ALSA: the confirmation beeps (success 2500 Hz, failure 1500 Hz, 50 ms) and
// two other short tones in place of the system's information and error sounds.
//
// PlayTone returns at once: the tone plays on a short-lived detached thread, so the caller (the
// UI thread) never waits for the sound device. Without a usable sound device the tone is
// silence, never an error, and ALSA's own messages are kept off the console. Two tones asked for
// close together may overlap; while four tones are already playing, further ones are skipped.
// Every function may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

enum class Tone { Success, Failure, Information, Error };

struct ToneSpec {
    unsigned frequencyHz;
    unsigned durationMs;
};

// Success 2500 Hz / 50 ms, failure 1500 Hz / 50 ms, information 1000 Hz / 100 ms,
// error 400 Hz / 150 ms.
ToneSpec ToneSpecFor(Tone tone);

// Starts the tone and returns without waiting.
void PlayTone(Tone tone);

// What became of a tone.
enum class ToneOutcome { Played, NoDevice, Skipped };

// Seams for tests; tests that trigger tones use them so that nothing sounds on a developer's
// machine and so that they can see which tone was asked for.
namespace tone_testing {

// Called on the caller's thread for every tone asked for, before any thread starts; nullptr
// removes the observer.
void SetRequestObserver(std::function<void(Tone)> observer);

// Replaces the sound output: it runs on the tone thread instead of ALSA. nullptr restores ALSA.
void SetOutput(std::function<ToneOutcome(const ToneSpec&)> output);

// The ALSA device to open ("default" unless changed).
void SetAlsaDevice(std::string name);

// Waits until no tone thread is running any more; false when the wait timed out.
bool WaitUntilIdle(std::chrono::milliseconds timeout);

// The outcome of the tone that finished last (Skipped before the first).
ToneOutcome LastOutcome();

} // namespace tone_testing

// Records the tones asked for while it exists and keeps them silent. Not nestable.
class ScopedToneRecorder {
public:
    ScopedToneRecorder();
    ~ScopedToneRecorder();
    ScopedToneRecorder(const ScopedToneRecorder&) = delete;
    ScopedToneRecorder& operator=(const ScopedToneRecorder&) = delete;

    std::vector<Tone> Tones() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<Tone> tones_;
};
