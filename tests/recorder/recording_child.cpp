// A recording program for the crash tests: it loads the recording at its path and replays its
// recovery file as the recorder does at start-up, then records one channel with the real
// recording thread and recovery journal, fed by live values every 2 ms, until it is killed (or,
// with a run time, stops, saves and removes the recovery file as a clean close does).
//
//   q5_recording_child RECORDING PERIOD_MS FLUSH_MS [RUN_MS]
//
// Every sample the recording thread appends is written to stdout as its 16-byte record, after the
// cycle and before the journal sees it: the test's record of what existed before a kill.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/text_codec.h"
#include "recorder/recorder_channels.h"
#include "recorder/recording_file.h"
#include "recorder/recovery_file.h"

namespace {

class TruthObserver : public RecordingCycleObserver {
public:
    explicit TruthObserver(RecoveryJournal& journal) : journal_(journal) {}
    void AfterCycle(RecorderChannels& channels) override
    {
        if (const RecorderDataStore* store = channels.Store(0)) {
            const size_t count = static_cast<size_t>(store->SampleCount());
            for (; written_ < count; ++written_) {
                const RecorderSample s = store->SampleAt(written_);
                if (::write(1, &s, sizeof s) != static_cast<ssize_t>(sizeof s))
                    std::_Exit(3);
            }
        }
        journal_.AfterCycle(channels);
    }
    size_t written_ = 0;

private:
    RecoveryJournal& journal_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    base::FileDialogHelper path;
    base::SetFullPath(path, FromUtf8(argv[1]));
    const auto period = std::chrono::milliseconds(std::atoi(argv[2]));
    const auto flush = std::chrono::milliseconds(std::atoi(argv[3]));
    const int runMs = argc > 4 ? std::atoi(argv[4]) : 0;

    RecorderChannels channels;
    if (Failed(LoadRecording(channels, path)))
        return 4;
    RecoveryJournal journal(RecoveryPathFor(path), flush);
    if (Failed(journal.OpenAndReplay(channels)))
        return 5;
    ChannelParameterBlock block = DefaultBlock();
    block.rangeFrom = 0.0f;
    block.rangeTo = 1e9f;
    RecorderChannelDescription d;
    DescriptionFromDevice(u"CRASH-1", u"VRKD", {&block, 1}, 0, d);
    if (channels.AnnounceChannel(d) != 0)
        return 6;
    journal.Start(RecoveryJournal::TakeMarks(channels));
    channels.SetUnheldSink(&RecoveryJournal::UnheldSink, &journal);

    TruthObserver truth(journal);
    truth.written_ = static_cast<size_t>(channels.Store(0)->SampleCount());
    RecordingThread thread(channels, period);
    thread.SetObserver(&truth);
    if (Failed(thread.Start()))
        return 7;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(runMs);
    float value = 0.0f;
    while (runMs == 0 || std::chrono::steady_clock::now() < end) {
        channels.Store(0)->ApplyLiveValue(value);
        value += 1.0f;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread.Stop();
    if (Failed(SaveRecording(channels, path)))
        return 8;
    return Failed(journal.Remove()) ? 9 : 0;
}
