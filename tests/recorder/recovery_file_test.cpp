/*
 * Checks that samples written to a recovery file survive a crash and come back exactly once when
 * the recording is loaded and the file replayed over it. A crash is imitated by letting a journal
 * go out of scope without a save, and made real by killing a child program that reports its
 * samples through a pipe. A journal is used in a fixed order: OpenAndReplay, then Start with marks
 * of what is already covered, then Flush as samples arrive. Saved or Loaded moves it on after the
 * recording changes, and Remove deletes the file. Samples are matched by channel and time, so
 * reading one twice does no harm.
 */
#include "recorder/recovery_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/day_number.h"
#include "platform/text_codec.h"
#include "recorder/recording_file.h"
#include "tests/support/temp_folder.h"

// POSIX leaves this declaration to the program; StartChild passes it on so that the child gets the
// same environment.
extern char** environ;

namespace {

// Times are day numbers with the time of day as the fraction, so an offset in seconds is
// multiplied by this: 3600 * kSecond is 1/24 of a day.
constexpr double kSecond = 1.0 / 86400.0;

base::FileDialogHelper PathOf(const std::filesystem::path& p)
{
    base::FileDialogHelper path;
    base::SetFullPath(path, FromUtf8(p.string()));
    return path;
}

// The serial alone tells the test channels apart; everything else in the description is the same
// for each. The wide range leaves room for every value the tests append.
RecorderChannelDescription Channel(const char16_t* serial)
{
    ChannelParameterBlock block = DefaultBlock();
    block.rangeFrom = 0.0f;
    block.rangeTo = 1e9f;
    RecorderChannelDescription d;
    DescriptionFromDevice(serial, u"VRKD", {&block, 1}, 0, d);
    return d;
}

std::vector<RecorderSample> Samples(const RecorderDataStore& store)
{
    std::vector<RecorderSample> out;
    for (int i = 0; i < store.SampleCount(); ++i)
        out.push_back(store.SampleAt(static_cast<size_t>(i)));
    return out;
}

// The recording at path loaded and its recovery file replayed, as a clean start does.
struct CleanStart {
    // The load comes before the replay so that the replay can tell which samples the recording
    // already holds; only the others count as merged. The journal is local to the constructor, so
    // the file is closed and unlocked once the object exists, and a later journal or child can
    // open it.
    RecorderChannels channels;
    RecoveryReplayReport report;
    // Starts as a failure, so a test that checks it passes only if the replay really ran and
    // succeeded.
    Result replayed = E_FAIL;
    explicit CleanStart(const base::FileDialogHelper& path)
    {
        EXPECT_EQ(LoadRecording(channels, path), S_OK);
        RecoveryJournal journal(RecoveryPathFor(path));
        replayed = journal.OpenAndReplay(channels, &report);
    }
};

class RecoveryFileTest : public ::testing::Test {
protected:
    TempFolder folder_;
    // Built from folder_, so it has to be declared after it: members are initialised in the order
    // of their declaration.
    base::FileDialogHelper path_ = PathOf(folder_ / "default.rec");
};

TEST(RecoveryChecksum, IsCrc32cAndContinues)
{
    // The published check value of CRC-32C for these nine digits; another polynomial or bit order
    // would give a different number.
    EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(Crc32c("", 0), 0u);
    std::vector<uint8_t> bytes(1000);
    // The values wrap at 256: index 36 gives 255 and index 37 gives 262, stored as 6.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint32_t whole = Crc32c(bytes.data(), bytes.size());
    // The checksum of the first part is handed in as the third argument for the second part, and
    // the result has to equal that of one pass. A cut of 0 leaves all the bytes to the second
    // call, a cut of 999 just one.
    for (size_t cut : {0u, 1u, 7u, 8u, 13u, 500u, 999u})
        EXPECT_EQ(Crc32c(bytes.data() + cut, bytes.size() - cut, Crc32c(bytes.data(), cut)), whole)
            << cut;
}

// The journal holds what the recording lacks: after a flush and a crash (the journal dropped
// without a save), a clean start has every sample once; a damaged tail is cut off.
TEST_F(RecoveryFileTest, ReplayBringsBackWhatTheRecordingLacksOnce)
{
    const double t0 = base::Now() - 3600 * kSecond;
    {
        RecorderChannels channels;
        RecorderDataStore* a = channels.Store(channels.AnnounceChannel(Channel(u"A")));
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(a->AppendSample(float(i), 0, t0 + i * kSecond), S_OK);
        ASSERT_EQ(SaveRecording(channels, path_), S_OK); // samples 0..9 are in the recording
        RecoveryJournal journal(RecoveryPathFor(path_));
        ASSERT_EQ(journal.OpenAndReplay(channels), S_OK);
        // The marks are taken while A holds samples 0 to 9, all of them saved, so the first flush
        // starts at sample 10.
        journal.Start(RecoveryJournal::TakeMarks(channels));
        for (int i = 10; i < 25; ++i)
            ASSERT_EQ(a->AppendSample(float(i), 0, t0 + i * kSecond), S_OK);
        RecorderDataStore* b = channels.Store(channels.AnnounceChannel(Channel(u"B")));
        ASSERT_EQ(b->AppendSample(7.0f, 0, t0 + 5 * kSecond), S_OK);
        ASSERT_EQ(journal.Flush(channels), S_OK);
        // 15 samples of A (10 to 24) and the one of B.
        EXPECT_EQ(journal.SamplesWritten(), 16u);
        ASSERT_EQ(a->AppendSample(99.0f, 0, t0 + 30 * kSecond), S_OK); // never flushed
    }
    const std::string recovery = RecoveryPathFor(path_);
    // Measured before the damage is appended, so that the size after the replay can be compared
    // with it.
    const auto whole = std::filesystem::file_size(recovery);
    std::ofstream(recovery, std::ios::app | std::ios::binary) << std::string(40, '\x7f');
    CleanStart start(path_);
    ASSERT_EQ(start.replayed, S_OK);
    EXPECT_TRUE(start.report.tornTail);
    EXPECT_EQ(start.report.samplesMerged, 16u);
    EXPECT_EQ(std::filesystem::file_size(recovery), whole) << "the damaged tail is cut off";
    ASSERT_EQ(start.channels.ChannelCount(), 2);
    const std::vector<RecorderSample> a = Samples(*start.channels.Store(0));
    // 10 from the recording and 15 from the recovery file. The value 99 existed only in memory and
    // would have been the 26th.
    ASSERT_EQ(a.size(), 25u);
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].value, float(i));
    // B was announced after the save, so the recording does not know it; the replay has to create
    // the channel as well as its sample.
    EXPECT_EQ(Samples(*start.channels.Store(1)).size(), 1u);
    // Replaying again adds nothing: every sample is already held.
    RecoveryJournal again(RecoveryPathFor(path_));
    RecoveryReplayReport report;
    ASSERT_EQ(again.OpenAndReplay(start.channels, &report), S_OK);
    EXPECT_EQ(report.samplesRead, 16u);
    EXPECT_EQ(report.samplesMerged, 0u);
}

// A record that fails its checksum ends the replay there; a second program is refused the file.
TEST_F(RecoveryFileTest, ADamagedRecordEndsTheReplayAndTheFileIsOneProgramsOnly)
{
    const double t0 = base::Now() - 60 * kSecond;
    {
        RecorderChannels channels;
        RecoveryJournal journal(RecoveryPathFor(path_));
        ASSERT_EQ(journal.OpenAndReplay(channels), S_OK);
        // The refusal holds even between two journals in one process, as here, for as long as the
        // first one keeps the file open.
        RecoveryJournal other(RecoveryPathFor(path_));
        RecorderChannels none;
        EXPECT_EQ(other.OpenAndReplay(none), E_ACCESSDENIED);
        journal.Start(RecoveryJournal::TakeMarks(channels));
        RecorderDataStore* a = channels.Store(channels.AnnounceChannel(Channel(u"A")));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(a->AppendSample(float(i), 0, t0 + i * kSecond), S_OK);
            ASSERT_EQ(journal.Flush(channels), S_OK); // one samples record each
        }
    }
    // Flip a byte in the last sample record's payload.
    const std::string recovery = RecoveryPathFor(path_);
    std::fstream file(recovery, std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both reading and writing keeps the contents, so this overwrites the third byte
    // from the end and leaves the file's length alone.
    file.seekp(-3, std::ios::end);
    file.put('\x55');
    file.close();
    RecorderChannels channels;
    RecoveryJournal journal(recovery);
    RecoveryReplayReport report;
    ASSERT_EQ(journal.OpenAndReplay(channels, &report), S_OK);
    EXPECT_TRUE(report.tornTail);
    // Each flush wrote its own record, so damage to the third costs only sample 2; samples 0 and 1
    // come before it and are merged.
    EXPECT_EQ(report.samplesMerged, 2u);
}

// After a save, the file starts again: a crash then brings back only what came after the marks
// taken before the save, and a clean removal leaves nothing.
TEST_F(RecoveryFileTest, ASaveStartsTheFileAgain)
{
    const double t0 = base::Now() - 60 * kSecond;
    {
        RecorderChannels channels;
        RecoveryJournal journal(RecoveryPathFor(path_));
        ASSERT_EQ(journal.OpenAndReplay(channels), S_OK);
        journal.Start(RecoveryJournal::TakeMarks(channels));
        RecorderDataStore* a = channels.Store(channels.AnnounceChannel(Channel(u"A")));
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(a->AppendSample(float(i), 0, t0 + i * kSecond), S_OK);
        ASSERT_EQ(journal.Flush(channels), S_OK);
        // Marks have to be taken before the save. A sample that arrives in between may then be in
        // both files, which the replay sorts out; with marks taken afterwards, a sample that just
        // missed the save could be in neither.
        const RecoveryJournal::Marks marks = RecoveryJournal::TakeMarks(channels);
        ASSERT_EQ(a->AppendSample(5.0f, 0, t0 + 5 * kSecond), S_OK); // during the save
        ASSERT_EQ(SaveRecording(channels, path_), S_OK);
        journal.Saved(marks, RecoveryPathFor(path_));
        ASSERT_EQ(a->AppendSample(6.0f, 0, t0 + 6 * kSecond), S_OK);
        ASSERT_EQ(journal.Flush(channels), S_OK);
    }
    {
        CleanStart start(path_);
        ASSERT_EQ(start.replayed, S_OK);
        EXPECT_EQ(start.report.samplesRead, 2u) << "samples 5 and 6: the file started again";
        EXPECT_EQ(start.report.samplesMerged, 1u) << "sample 5 is in the recording already";
        const std::vector<RecorderSample> a = Samples(*start.channels.Store(0));
        // Samples 0 to 5 come from the recording and sample 6 from the recovery file.
        ASSERT_EQ(a.size(), 7u);
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(a[i].value, float(i));
    }
    RecoveryJournal journal(RecoveryPathFor(path_));
    RecorderChannels channels;
    ASSERT_EQ(journal.OpenAndReplay(channels), S_OK);
    EXPECT_EQ(journal.Remove(), S_OK);
    EXPECT_FALSE(std::filesystem::exists(RecoveryPathFor(path_)));
}

// A load by command makes another recording the default one: the file moves beside it with the
// unsaved samples of the channels it knew and none of the loaded ones.
TEST_F(RecoveryFileTest, ALoadMovesTheFileBesideTheLoadedRecording)
{
    const double t0 = base::Now() - 60 * kSecond;
    const base::FileDialogHelper other = PathOf(folder_ / "other.rec");
    {
        RecorderChannels channels;
        RecorderDataStore* b = channels.Store(channels.AnnounceChannel(Channel(u"B")));
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(b->AppendSample(float(i), 0, t0 + i * kSecond), S_OK);
        ASSERT_EQ(SaveRecording(channels, other), S_OK);
    }
    RecorderChannels channels;
    RecoveryJournal journal(RecoveryPathFor(path_));
    ASSERT_EQ(journal.OpenAndReplay(channels), S_OK);
    journal.Start(RecoveryJournal::TakeMarks(channels));
    RecorderDataStore* a = channels.Store(channels.AnnounceChannel(Channel(u"A")));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(a->AppendSample(float(i), 0, t0 + i * kSecond), S_OK);
    ASSERT_EQ(journal.Flush(channels), S_OK);
    ASSERT_EQ(LoadRecording(channels, other), S_OK);
    // Called after the load, so the marks already cover B's four samples, which are in the other
    // recording and need no second copy. A's samples are in neither that recording nor a file
    // beside it, so the next flush has to write them again.
    journal.Loaded(RecoveryJournal::TakeMarks(channels), RecoveryPathFor(other));
    ASSERT_EQ(journal.Flush(channels), S_OK);
    EXPECT_EQ(journal.Path(), RecoveryPathFor(other));
    EXPECT_FALSE(std::filesystem::exists(RecoveryPathFor(path_)));
    // The count runs on across the move: 3 samples went to the old file and the same 3 to the new
    // one.
    EXPECT_EQ(journal.SamplesWritten(), 6u) << "channel A's 3 samples again, none of B's";
    RecorderChannels fresh;
    RecoveryJournal replay(RecoveryPathFor(other));
    RecoveryReplayReport report;
    ASSERT_EQ(LoadRecording(fresh, other), S_OK);
    // The replay needs the file that the journal still holds open: it is locked.
    EXPECT_EQ(replay.OpenAndReplay(fresh, &report), E_ACCESSDENIED);
    ASSERT_EQ(journal.Remove(), S_OK);
}

// Samples a store cannot hold for want of memory are counted and kept in the file.
TEST_F(RecoveryFileTest, SamplesTheStoreCannotHoldAreKept)
{
    const double t0 = base::Now() - 60 * kSecond;
    {
        RecorderChannels channels;
        RecoveryJournal journal(RecoveryPathFor(path_));
        ASSERT_EQ(journal.OpenAndReplay(channels), S_OK);
        journal.Start(RecoveryJournal::TakeMarks(channels));
        // Connects the journal before any sampling, so that a sample the store turns away goes to
        // the journal instead of being lost.
        channels.SetUnheldSink(&RecoveryJournal::UnheldSink, &journal);
        RecorderDataStore* a = channels.Store(channels.AnnounceChannel(Channel(u"A")));
        a->SetCapacityLimit(1024);
        for (int i = 0; i < 1030; ++i) {
            a->ApplyLiveValue(float(i % 100), -1, t0 + i * 0.1 * kSecond);
            // Cycles are run by hand with given times and no recording thread, so each pass yields
            // exactly one sample: 1030 passes against a limit of 1024 leave 6 unheld.
            channels.SampleCycle(t0 + i * 0.1 * kSecond);
        }
        EXPECT_EQ(a->SampleCount(), 1024);
        EXPECT_EQ(channels.UnheldSamples(), 6u);
        ASSERT_EQ(journal.Flush(channels), S_OK);
        // 1024 read from the store and 6 received through the sink.
        EXPECT_EQ(journal.SamplesWritten(), 1030u);
    }
    CleanStart start(path_);
    ASSERT_EQ(start.replayed, S_OK);
    // The store of a clean start has no such limit, so it takes all 1030, and they all come from
    // the recovery file because nothing was saved.
    EXPECT_EQ(start.channels.Store(0)->SampleCount(), 1030);
}

// The caller has to reap pid with waitpid and hand out, the read end of the child's output pipe,
// to ReadTruth, which closes it.
struct ChildRun {
    pid_t pid = -1;
    int out = -1;
};

// Starts the recording child with its standard output tied to a pipe. With runMs at 0 the argument
// is left out and the child runs until it is killed; a positive value makes it close by itself.
ChildRun StartChild(const std::string& recording, int periodMs, int flushMs, int runMs)
{
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> args{Q5_RECORDING_CHILD, recording, std::to_string(periodMs),
                                  std::to_string(flushMs)};
    if (runMs > 0)
        args.push_back(std::to_string(runMs));
    // argv points into the strings of args, so args must be complete before this loop; a later
    // push_back could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ChildRun run;
    EXPECT_EQ(posix_spawn(&run.pid, Q5_RECORDING_CHILD, &actions, nullptr, argv.data(), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's copy of the write end has to be closed by now: while it is open, ReadTruth
    // would never see the end of the pipe.
    run.out = pipeFds[0];
    return run;
}

// Reads until the last write end closes, which happens when the child dies or exits, so the call
// blocks while the child runs. The bytes are raw RecorderSample objects, which works because both
// programs share the type's layout.
std::vector<RecorderSample> ReadTruth(int fd)
{
    std::vector<uint8_t> bytes;
    uint8_t buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    ::close(fd);
    // The division rounds down, so a sample cut short by the kill is dropped.
    std::vector<RecorderSample> samples(bytes.size() / sizeof(RecorderSample));
    std::memcpy(static_cast<void*>(samples.data()), bytes.data(),
                samples.size() * sizeof(RecorderSample));
    return samples;
}

// kill -9 of a recording program at random moments, then a clean start: every sample older than
// the allowed loss (two flush periods, the 60 s of the real program scaled down) before the kill
// is in the recording, and no sample is there twice. Each run goes on from the last one's
// recovery. Prints the largest loss seen.
TEST_F(RecoveryFileTest, KilledRecordingLosesAtMostTheLastFlushPeriods)
{
    constexpr int kPeriodMs = 10;
    constexpr int kFlushMs = 150;
    // 2 * 150 / 1000 is 0.3 seconds, turned into days to compare with sample times.
    constexpr double kAllowed = 2 * kFlushMs / 1000.0 * kSecond;
    constexpr int kRuns = 20;
    {
        RecorderChannels none;
        ASSERT_EQ(SaveRecording(none, path_), S_OK);
    }
    // The fixed seed repeats the same series of delays from run to run. Some may be shorter than
    // the first flush period of 150 ms.
    std::mt19937 random(20261219);
    std::uniform_int_distribution<int> moment(100, 900);
    double largestLoss = 0.0;
    size_t held = 0;
    size_t recorded = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        ChildRun child = StartChild(ToUtf8(path_.fullPath), kPeriodMs, kFlushMs, 0);
        ASSERT_GT(child.pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        // Taken before the signal, so the limit below is never later than the real kill allows.
        const double killTime = base::Now();
        ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        const std::vector<RecorderSample> truth = ReadTruth(child.out);
        recorded += truth.size();

        CleanStart start(path_);
        ASSERT_EQ(start.replayed, S_OK);
        ASSERT_GE(start.channels.ChannelCount(), 1);
        const std::vector<RecorderSample> got = Samples(*start.channels.Store(0));
        // Strictly rising times rule out duplicates, and they are also the order that
        // binary_search below relies on.
        for (size_t i = 1; i < got.size(); ++i)
            ASSERT_LT(got[i - 1].time, got[i].time) << "a sample twice, or out of order";
        ASSERT_GE(got.size(), held) << "what earlier runs recovered stays";
        held = got.size();
        size_t missing = 0;
        for (const RecorderSample& s : truth) {
            const bool there = std::binary_search(
                got.begin(), got.end(), s,
                [](const RecorderSample& x, const RecorderSample& y) { return x.time < y.time; });
            // For a kill 500 ms into a run, a sample from 100 ms has to be there, while one from
            // 350 ms is within the allowed 300 ms and may be missing.
            if (!there && s.time < killTime - kAllowed)
                ++missing;
        }
        EXPECT_EQ(missing, 0u);
        if (!truth.empty()) {
            const double last = got.empty() ? truth.front().time : got.back().time;
            // The inner minimum keeps the loss from going negative when the recovered samples
            // reach further than the child managed to report.
            largestLoss =
                std::max(largestLoss, truth.back().time - std::min(last, truth.back().time));
        }
    }
    std::printf("largest loss in %d kills: %.0f ms (allowed %.0f ms, flush period %d ms)\n", kRuns,
                largestLoss / kSecond * 1000.0, kAllowed / kSecond * 1000.0, kFlushMs);
    EXPECT_LE(largestLoss, kAllowed);
    EXPECT_GT(recorded, 20u * kRuns) << "the runs recorded";

    // A clean close saves the recording and removes the recovery file; nothing is lost.
    ChildRun child = StartChild(ToUtf8(path_.fullPath), kPeriodMs, kFlushMs, 300);
    // Read before waiting: this drains the pipe, so the child cannot block on a full one, and it
    // ends when the child exits.
    const std::vector<RecorderSample> truth = ReadTruth(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(RecoveryPathFor(path_)));
    RecorderChannels channels;
    ASSERT_EQ(LoadRecording(channels, path_), S_OK);
    const std::vector<RecorderSample> got = Samples(*channels.Store(0));
    ASSERT_FALSE(truth.empty());
    // Loaded without a replay, so the recording itself has to hold both what the killed runs left
    // and what this last run added.
    EXPECT_EQ(got.size(), held + truth.size());
    EXPECT_EQ(got.back().time, truth.back().time);
}

} // namespace
