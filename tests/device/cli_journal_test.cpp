// The journal's commands of q5vrkd-cli against simulated lines: every write recorded in the
// change set of its command, undo back to an earlier time, diff against files, backups and
// restores, and one parameter file applied to many devices with a line per device.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "device/frame.h"
#include "journal/history_text.h"
#include "journal/journal.h"
#include "params/channel_parameter_block.h"
#include "sim/simulator.h"
#include "tests/support/program_run.h"
#include "tests/support/runtime_folder.h"

namespace {

// Splits the way std::getline does, so the newline that ends a program's output adds no empty last
// line: "a\nb\n" gives two entries and empty text gives none. The counts of output lines in the
// tests rest on this.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Local time without a zone, `offset` seconds from now: "2026-12-18T15:00:00".
std::string LocalFromNow(int offset)
{
    const std::time_t t = std::time(nullptr) + offset;
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The milliseconds matter: the tests hand this time to undo --to and to --backup, and several
// program runs can fall within one second.
std::string UtcNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. The nanoseconds are
    // cut rather than rounded, 250999999 becoming 250, so the text is never later than the moment
    // it was taken.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

constexpr size_t kFileBlocks = 256; // the first block's offset in a parameter file

// Gives each test a runtime folder of its own, with the simulated lines registered in it and the
// journal below its state folder. The programs under test run as separate processes; they share
// the lines and the journal file with the test, which can therefore look at both sides.
class JournalCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state = runtime.Path() + "/state";
        // The child processes inherit this variable, which puts their journal in the same file
        // that OpenJournal opens. It has to be set before the first program starts, and each
        // test's SetUp overwrites the value of the test before.
        setenv("XDG_STATE_HOME", state.c_str(), 1);
    }

    // A line with a single device. The returned pointer stays valid while the fixture lives:
    // `lines` owns the object, and growing the vector moves the unique_ptrs, not the lines they
    // point to. `wireTiming` is switched on by the tests that need a load to last long enough to
    // be interrupted or overlapped.
    sim::SimulatedLine* AddDirect(const std::string& name, const std::string& serial,
                                  bool wireTiming = false)
    {
        sim::LineConfig config;
        config.kind = sim::LineKind::Direct;
        config.name = name;
        config.wireTiming = wireTiming;
        sim::DeviceConfig device;
        device.serialNumber = serial;
        config.devices.push_back(device);
        return Add(config);
    }
    sim::SimulatedLine* Add(const sim::LineConfig& config)
    {
        lines.push_back(sim::CreateLine(config));
        EXPECT_NE(lines.back(), nullptr);
        EXPECT_FALSE(lines.back()->Register(runtime.Path() + "/q5vrkd/ports").empty());
        return lines.back().get();
    }
    std::string TempFile(const std::string& name) const { return runtime.Path() + "/" + name; }
    // A file that can't be opened gives an empty vector, not an error. EditFile needs a full
    // image, so the tests assert that save-params succeeded before they read its file.
    static std::vector<uint8_t> ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file, so a program started right afterwards reads it whole. A file already
        // there is replaced.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // Changes channel `channel` of a parameter file image through `edit`.
    template <class F> static void EditFile(std::vector<uint8_t>& image, int channel, F&& edit)
    {
        ChannelParameterBlock block;
        // The channel blocks lie back to back behind the first 256 bytes, so channel 1 starts at
        // 256 + kBlockSize. The position isn't checked against the image's size. The block is
        // copied out and back because the image is plain bytes with no alignment promised for the
        // block type.
        uint8_t* at = image.data() + kFileBlocks + static_cast<size_t>(channel) * kBlockSize;
        std::memcpy(block.Bytes(), at, kBlockSize);
        edit(block);
        std::memcpy(at, block.Bytes(), kBlockSize);
    }
    // Opens the journal the programs write to, creating it if no program has run yet. "test" is
    // the program name that change sets begun through this object carry, and it shows up in the
    // expected history texts.
    std::unique_ptr<journal::Journal> OpenJournal() const
    {
        std::string error;
        auto j = journal::Journal::Open(state + "/q5vrkd/journal.sqlite", "test", &error);
        EXPECT_NE(j, nullptr) << error;
        return j;
    }

    // Declared before `lines`, so it is destroyed after them: the lines go while the folder they
    // are registered in still exists.
    ScopedRuntimeDir runtime;
    // SetUp only sets this path and creates no folder; a test that wants to put something there
    // first has to create it.
    std::string state;
    std::vector<std::unique_ptr<sim::SimulatedLine>> lines;
};

// Twenty edits, each a load of a file differing from the device in one field: twenty change
// sets of one verified row; diff lists exactly the edited fields; undo --to brings back what
// params printed before.
TEST_F(JournalCliTest, EditsAreJournaledDiffedAndUndoneToATime)
{
    sim::SimulatedLine* line = AddDirect("alpha", "S-A");
    const std::string device = line->RegisteredPath() + ":252";
    // The measured values stay still, so that params prints the same twice.
    line->Device(kDirectAddress)->SetMeasuredValue(0, 2.5f);
    line->Device(kDirectAddress)->SetMeasuredValue(1, 12.0f);
    const std::string base = TempFile("base.vrkd");
    ASSERT_EQ(RunCli({"save-params", device, base}).status, 0);
    const ProgramRun before = RunCli({"params", device});
    ASSERT_EQ(before.status, 0) << before.err;
    // Taken after the reads above and before the first load, so that undo --to this time has to
    // take back all twenty change sets.
    const std::string since = UtcNow();

    // The image is carried from one round to the next. After each load the device equals the file,
    // so the next edit leaves one field different and the load writes a single piece.
    std::vector<uint8_t> image = ReadFile(base);
    std::set<std::string> edited;
    const std::string edits = TempFile("edits.vrkd");
    for (int k = 0; k < 20; ++k) {
        // k alternates between the channels, while k / 2 walks through the switch points, first
        // with their on delays and then with their off delays. k = 0 sets the on delay of point 0
        // on channel 0 to 100. From k = 12 on scaleStep is edited instead, with a new value each
        // time: 12.5 for k = 12, 13.5 for k = 13.
        const int channel = k % 2;
        const size_t point = static_cast<size_t>(k / 2) % kSwitchPointCount;
        const bool on = (k / 2) / kSwitchPointCount == 0;
        EditFile(image, channel, [&](ChannelParameterBlock& b) {
            if (k >= 12)
                b.scaleStep = 0.5f + static_cast<float>(k);
            else if (on)
                b.switchPoints[point].onDelayMs = 100 + k;
            else
                b.switchPoints[point].offDelayMs = 200 + k;
        });
        const std::string field = k >= 12 ? "scaleStep"
                                          : "switchPoints[" + std::to_string(point) + "]." +
                                                (on ? "on" : "off") + "DelayMs";
        // Spelled like the first two columns of diff's output. A set, because scaleStep of each
        // channel is edited four times but differs from the base file as one field.
        edited.insert("channel " + std::to_string(channel) + "\t" + field);
        WriteFile(edits, image);
        const ProgramRun run = RunCli({"load-params", device, edits});
        ASSERT_EQ(run.status, 0) << k << ": " << run.err;
    }

    std::unique_ptr<journal::Journal> j = OpenJournal();
    const std::vector<journal::ChangeSet> sets = j->History("S-A");
    ASSERT_EQ(sets.size(), 20u);
    for (const journal::ChangeSet& s : sets) {
        EXPECT_EQ(s.action, "load-params");
        EXPECT_EQ(s.program, "q5vrkd-cli");
        EXPECT_EQ(s.device.port, line->RegisteredPath());
        EXPECT_EQ(s.device.address, 252);
        ASSERT_EQ(s.rows.size(), 1u);
        EXPECT_EQ(s.rows[0].outcome, journal::Outcome::Verified);
    }
    EXPECT_EQ(j->Backups("S-A").size(), 1u); // the first read of the day
    j.reset();

    const ProgramRun history = RunCli({"history", "S-A"});
    ASSERT_EQ(history.status, 0) << history.err;
    const std::vector<std::string> historyLines = Lines(history.out);
    // The head of a change set starts with "change " and its rows are indented, so counting this
    // prefix counts the sets.
    EXPECT_EQ(std::count_if(historyLines.begin(), historyLines.end(),
                            [](const std::string& l) { return l.rfind("change ", 0) == 0; }),
              20);
    // Newest first, in words.
    ASSERT_GE(historyLines.size(), 2u);
    // The last round, k = 19, set channel 1 to 0.5 + 19 = 19.5; the round before it on that
    // channel was k = 17, which had left 17.5.
    EXPECT_EQ(historyLines[1], "  channel 1 scaleStep: 17.5 \u2192 19.5 (verified)");

    // The edits file still holds the image of the last round, which is what the device now has.
    // The exit status tells the cases apart: 0 for no difference, 1 for differences found.
    ProgramRun diff = RunCli({"diff", device, edits});
    EXPECT_EQ(diff.status, 0) << diff.err;
    EXPECT_EQ(diff.out, "");
    diff = RunCli({"diff", device, base});
    EXPECT_EQ(diff.status, 1) << diff.err;
    std::set<std::string> listed;
    for (const std::string& l : Lines(diff.out))
        listed.insert(l.substr(0, l.find('\t', l.find('\t') + 1)));
    EXPECT_EQ(listed, edited);
    // The set above would swallow a field listed twice, so the raw number of lines is compared
    // too.
    EXPECT_EQ(Lines(diff.out).size(), edited.size());

    const ProgramRun undo = RunCli({"undo", device, "--to", since});
    ASSERT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(RunCli({"params", device}).out, before.out);
    EXPECT_EQ(RunCli({"diff", device, base}).status, 0);
    // The undo is a change set of its own, and undoing it brings the edits back.
    ASSERT_EQ(OpenJournal()->History("S-A", 0, 1).at(0).action, "undo");
    // Without --to or --change, undo takes back the newest change set, here the undo itself, so
    // the device must match the edits file again.
    ASSERT_EQ(RunCli({"undo", "S-A"}).status, 0);
    EXPECT_EQ(RunCli({"diff", device, edits}).status, 0);
}

// A piece the device changed since the write is left alone and named (exit 1); --force writes
// it back.
TEST_F(JournalCliTest, UndoLeavesPiecesChangedOnTheDeviceAloneUnlessForced)
{
    sim::SimulatedLine* line = AddDirect("alpha", "S-A");
    sim::SimulatedDevice& device = *line->Device(kDirectAddress);
    // A copy made before the load, to compare with what the undos bring back.
    const ChannelParameterBlock original = device.Block(0);
    const std::string file = TempFile("set.vrkd");
    ASSERT_EQ(RunCli({"save-params", "S-A", file}).status, 0);
    std::vector<uint8_t> image = ReadFile(file);
    // Two fields that are written as separate pieces, so that the undo can put one back while it
    // leaves the other alone.
    EditFile(image, 0, [](ChannelParameterBlock& b) {
        b.windowTo = 8.0f;
        b.switchPoints[1].hysteresis = 0.25f;
    });
    WriteFile(file, image);
    ASSERT_EQ(RunCli({"load-params", "S-A", file}).status, 0);

    // Set straight on the simulated device, past the program, so the journal knows nothing of it.
    // The load wrote 8 and the device now holds 9, which is how the undo notices the later change.
    ChannelParameterBlock changed = device.Block(0);
    changed.windowTo = 9.0f;
    device.SetBlock(0, changed);
    ProgramRun run = RunCli({"undo", "S-A"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("left alone: channel 0 windowTo: written 8, now 9"), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("1 pieces changed on the device since were left alone"),
              std::string::npos)
        << run.err;
    // The piece in conflict keeps the 9 set on the device, while the untouched one goes back to
    // its value before the load, in the same run.
    EXPECT_EQ(device.Block(0).windowTo, 9.0f);
    EXPECT_EQ(device.Block(0).switchPoints[1].hysteresis, original.switchPoints[1].hysteresis);

    // The undo of that undo writes the hysteresis again; the undo of the load, forced, brings
    // the window's end back as well.
    const std::vector<journal::ChangeSet> sets = OpenJournal()->History("S-A");
    // Newest first: sets[0] is the partial undo, sets[1] the load. The partial undo is a change
    // set too, although it exited with 1.
    ASSERT_EQ(sets.size(), 2u);
    // The load is named by its id because a plain undo would take the newest set. With --force the
    // 9 on the device no longer stops the old value from being written back, and the status is 0.
    run = RunCli({"undo", "S-A", "--change", std::to_string(sets[1].id), "--force"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(device.Block(0).windowTo, original.windowTo);
}

// Follows one scale name through a backup, a change on the device, a restore and the undo of that
// restore. The steps build on each other: the history counted near the end consists of the restore
// and its undo.
TEST_F(JournalCliTest, BackupsAreKeptComparedAndRestored)
{
    sim::SimulatedLine* line = AddDirect("alpha", "S-A");
    sim::SimulatedDevice& device = *line->Device(kDirectAddress);
    ProgramRun run = RunCli({"backup", "S-A"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("backup of S-A kept at ", 0), 0u) << run.out;
    // Taken after the backup has finished, so the backup lies at or before this time. The pause
    // puts whatever is recorded next into a later millisecond than `kept`.
    const std::string kept = UtcNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    ChannelParameterBlock changed = device.Block(1);
    SetScaleName(changed, u"Flow");
    device.SetBlock(1, changed);
    run = RunCli({"diff", "S-A", "--backup", kept});
    EXPECT_EQ(run.status, 1) << run.err;
    // The columns are the channel, the field, the device's value and the value compared with. The
    // exact match also shows that no other field differs.
    EXPECT_EQ(run.out, "channel 1\tscaleName\t\"Flow\"\t\"Current\"\n");
    // The simulated device started out with the default parameters, so against the defaults the
    // renamed scale is again the single difference.
    run = RunCli({"diff", "S-A", "--defaults", "--json"});
    EXPECT_EQ(run.status, 1) << run.err;
    // The JSON carries each value as the text diff prints, with the quotes around a name being
    // part of it; that is why they appear escaped inside the JSON string.
    EXPECT_EQ(run.out, "[\n{\"channel\":1,\"field\":\"scaleName\",\"device\":\"\\\"Flow\\\"\","
                       "\"other\":\"\\\"Current\\\"\"}\n]\n");

    run = RunCli({"restore", "S-A", "--backup", kept});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(GetScaleName(device.Block(1)), u"Current");
    EXPECT_EQ(OpenJournal()->History("S-A", 0, 1).at(0).action, "restore");
    // "Flow" was never written by the program. The undo can still bring it back because the
    // restore's row keeps the value that was on the device before the write.
    ASSERT_EQ(RunCli({"undo", "S-A"}).status, 0);
    EXPECT_EQ(GetScaleName(device.Block(1)), u"Flow");

    // --since in local time and with an offset: the change sets of the last hour, none of the next.
    run = RunCli({"history", "S-A", "--since", LocalFromNow(-3600), "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4) << run.out; // [ 2 sets ]
    EXPECT_NE(run.out.find("\"action\":\"restore\""), std::string::npos) << run.out;
    run = RunCli({"history", "S-A", "--since", LocalFromNow(3600)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // Without a device the history covers all of them. 02:00 at +02:00 is midnight UTC, long
    // before either change set, so both are listed.
    run = RunCli({"history", "--since", "2000-01-01T02:00:00+02:00"});
    EXPECT_EQ(Lines(run.out).size(), 4u) << run.out; // two change sets of one row each

    // No backup is as old as this time, which gives status 2, kept apart from the 1 that means
    // differences.
    run = RunCli({"diff", "S-A", "--backup", "2000-01-01T00:00:00Z"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("no backup of S-A"), std::string::npos) << run.err;
    // Two devices compared with each other.
    AddDirect("beta", "S-B");
    // The first device named supplies the first value column. The new one still has its default
    // name, so the line equals the one from the comparison with the backup.
    run = RunCli({"diff", "S-A", "S-B"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "channel 1\tscaleName\t\"Flow\"\t\"Current\"\n");
}

// Killed at any moment of a load, the journal keeps a row for every piece the device was sent
// but the one in flight, and every row marked verified is on the device.
TEST_F(JournalCliTest, KillDuringALoadLosesNoVerifiedRow)
{
    // Wire timing slows the load down, so that the kill can land between two pieces rather than
    // after the last.
    sim::SimulatedLine* line = AddDirect("alpha", "S-A", true);
    sim::SimulatedDevice& device = *line->Device(kDirectAddress);
    const std::string file = TempFile("set.vrkd");
    ASSERT_EQ(RunCli({"save-params", "S-A", file}).status, 0);
    std::vector<uint8_t> image = ReadFile(file);
    // Changes many fields in both channels, so that there is more to send than the six pieces the
    // test waits for.
    for (int c = 0; c < 2; ++c)
        EditFile(image, c, [](ChannelParameterBlock& b) {
            SetScaleName(b, u"Renamed scale name here");
            SetUnitText(b, u"kPa");
            for (SwitchPoint& p : b.switchPoints) {
                p.lowValue = 1.5f;
                p.highValue = 2.5f;
                p.onDelayMs = 7;
            }
        });
    WriteFile(file, image);
    // From here on the line's record holds the load's frames alone, which the positions in `sent`
    // depend on.
    line->ClearReceivedFrames();
    const pid_t pid = StartCli({"load-params", line->RegisteredPath() + ":252", file});
    ASSERT_GT(pid, 0);
    // Lists the channel and piece offset of each write request the line has received, in order.
    // Byte 1 of a frame is its kind, byte 4 the command, byte 5 the channel and byte 6 the offset.
    // A repeated request appears again, so a piece can occur twice.
    const auto writes = [&] {
        std::vector<std::pair<int, int>> sent;
        for (const sim::ReceivedFrame& r : line->ReceivedFrames())
            if (r.frame[1] == static_cast<uint8_t>(FrameKind::Request) &&
                r.frame[4] == static_cast<uint8_t>(RequestCommand::WriteChannelBlock))
                sent.emplace_back(r.frame[5], r.frame[6]);
        return sent;
    };
    // If the program fails before its sixth write, the loop ends here and the assertion below
    // reports it, instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (writes().size() < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // SIGKILL can't be caught, so the program gets no chance to finish a transaction or flush
    // anything: what the journal holds afterwards had already been committed.
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the process is really gone. Only then is the list of writes final and the
    // journal free of its locks.
    waitpid(pid, &status, 0);
    // Read again, since more pieces may have gone out between the last poll and the kill.
    const std::vector<std::pair<int, int>> sent = writes();
    ASSERT_GE(sent.size(), 6u);

    const std::vector<journal::ChangeSet> sets = OpenJournal()->History("S-A");
    ASSERT_EQ(sets.size(), 1u);
    std::set<std::pair<int, int>> rows;
    size_t verified = 0;
    for (const journal::WriteRow& r : sets[0].rows) {
        rows.emplace(r.channel, r.pieceOffset);
        // A row without a verdict says nothing certain about the device: its piece may or may not
        // have arrived. Verified rows are held to the device's actual bytes.
        if (r.outcome != journal::Outcome::Verified)
            continue;
        ++verified;
        const ChannelParameterBlock block = device.Block(r.channel);
        EXPECT_EQ(std::memcmp(block.Bytes() + r.pieceOffset, r.written.data(), 8), 0);
    }
    // The piece in flight (the last one sent) may have been killed within its row's commit.
    for (size_t i = 0; i + 1 < sent.size(); ++i)
        EXPECT_TRUE(rows.count(sent[i])) << sent[i].first << " " << sent[i].second;
    // Repeats of a piece count once. With six different pieces sent, at least five rows must be
    // verified.
    const size_t distinct = std::set<std::pair<int, int>>(sent.begin(), sent.end()).size();
    EXPECT_GE(verified + 1, distinct); // at most the piece in flight is not judged
}

// Two programs writing at the same time share the journal: both loads are there in full.
TEST_F(JournalCliTest, TwoProgramsWritingAtOnceBothEndUpInTheJournal)
{
    // Wire timing keeps both loads running long enough to overlap.
    sim::SimulatedLine* a = AddDirect("alpha", "S-A", true);
    sim::SimulatedLine* b = AddDirect("beta", "S-B", true);
    const std::string file = TempFile("set.vrkd");
    // One file serves both devices: they start from the same defaults, so each differs from it in
    // the same pieces.
    ASSERT_EQ(RunCli({"save-params", a->RegisteredPath() + ":252", file}).status, 0);
    std::vector<uint8_t> image = ReadFile(file);
    for (int c = 0; c < 2; ++c)
        EditFile(image, c, [](ChannelParameterBlock& block) {
            SetScaleName(block, u"Both at once, please");
            block.switchPoints[0].onDelayMs = 5;
        });
    WriteFile(file, image);
    const pid_t first = StartCli({"load-params", a->RegisteredPath() + ":252", file});
    // Both programs are started before either is waited for; waiting in between would run them one
    // after the other.
    const pid_t second = StartCli({"load-params", b->RegisteredPath() + ":252", file});
    for (const pid_t pid : {first, second}) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::unique_ptr<journal::Journal> j = OpenJournal();
    for (const std::string serial : {"S-A", "S-B"}) {
        SCOPED_TRACE(serial);
        const std::vector<journal::ChangeSet> sets = j->History(serial);
        ASSERT_EQ(sets.size(), 1u);
        // A piece is 8 bytes and the name has 20 characters of one byte each, so it spans bytes 0
        // to 7, 8 to 15 and 16 to 23. With the delay that makes 4 pieces a channel, and 8 for the
        // two.
        EXPECT_EQ(sets[0].rows.size(), 8u); // 3 pieces of the name, 1 of the delay, 2 channels
        for (const journal::WriteRow& row : sets[0].rows)
            EXPECT_EQ(row.outcome, journal::Outcome::Verified);
    }
}

// One file onto three bus lines of eight devices: a line per device; write faults on one
// device fail that one only.
TEST_F(JournalCliTest, ApplyReportsEveryDeviceAndOneFailureStopsNoOther)
{
    for (int l = 0; l < 3; ++l) {
        sim::LineConfig config;
        config.kind = sim::LineKind::Bus;
        config.name = "bus" + std::to_string(l);
        for (uint8_t a = 1; a <= 8; ++a) {
            sim::DeviceConfig device;
            device.address = a;
            // Line and address are both in the serial number: "B1-5" is address 5 on bus1. The
            // leading B is what `ours` below recognizes a device's line by.
            device.serialNumber = "B" + std::to_string(l) + "-" + std::to_string(a);
            // This is the device that gets the fault later. Its slower answer gives the thread
            // that polls for the first write time to act before that answer goes out.
            if (l == 1 && a == 5)
                device.answerDelay = std::chrono::milliseconds(10);
            config.devices.push_back(device);
        }
        Add(config);
    }
    const std::string file = TempFile("set.vrkd");
    ASSERT_EQ(RunCli({"save-params", "B0-1", file}).status, 0);
    std::vector<uint8_t> image = ReadFile(file);
    EditFile(image, 0, [](ChannelParameterBlock& b) { b.windowTo = 7.5f; });
    WriteFile(file, image);

    // Maps each serial number to everything after the second tab: "...\tB1-5\tok" gives "ok" for
    // B1-5. The heading and the file's own line have no serial starting with B and drop out. A
    // line without tabs is skipped as well: npos + 1 wraps to 0, and the second search finds
    // nothing.
    const auto ours = [](const std::string& out) {
        std::map<std::string, std::string> bySerial;
        for (const std::string& l : Lines(out)) {
            const size_t first = l.find('\t'), second = l.find('\t', first + 1);
            if (second != std::string::npos && l[first + 1] == 'B')
                bySerial[l.substr(first + 1, second - first - 1)] = l.substr(second + 1);
        }
        return bySerial;
    };
    ProgramRun run = RunCli({"apply", file, "--all", "--verify"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::string> results = ours(run.out);

    EXPECT_EQ(results.size(), 24u) << run.out;
    for (const auto& [serial, result] : results)
        EXPECT_EQ(result, "ok") << serial;
    // Looks at one device itself, on the last line, rather than trusting the printed result alone.
    EXPECT_EQ(lines[2]->Device(8)->Block(0).windowTo, 7.5f);

    // One table of every device against the file: nothing differs, then one device does.
    run = RunCli({"diff", file, "--all"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Lines(run.out).size(), 26u) << run.out; // heading, file, 24 devices
    ChannelParameterBlock changed = lines[2]->Device(3)->Block(0);
    changed.windowTo = 9.0f;
    lines[2]->Device(3)->SetBlock(0, changed);
    run = RunCli({"diff", file, "--all"});
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_GE(Lines(run.out).size(), 2u);
    // The table has a column for each field that differs somewhere. The file's row leaves the
    // serial empty and shows its own value, and a device's cell stays empty where it agrees with
    // the file.
    EXPECT_EQ(Lines(run.out)[0], "device\tserial\tchannel 0 windowTo");
    EXPECT_EQ(Lines(run.out)[1], file + "\t\t7.5");
    results = ours(run.out);
    EXPECT_EQ(results.size(), 24u) << run.out;
    for (const auto& [serial, cells] : results)
        EXPECT_EQ(cells, serial == "B2-3" ? "9" : "") << serial;

    // The next file, with the device at bus1:5 dropping every answer from its first write on.
    EditFile(image, 1, [](ChannelParameterBlock& b) {
        b.windowTo = 15.0f;
        b.scaleStep = 2.0f;
        SetScaleName(b, u"Pressure");
    });
    WriteFile(file, image);
    sim::SimulatedLine& faulty = *lines[1];
    // The first apply's writes are still on record. Without clearing them the thread would take
    // one for the new run and inject the fault too early.
    faulty.ClearReceivedFrames();
    std::atomic<bool> done{false};
    // Runs beside the program, because RunCli returns only when the program has ended. It polls
    // the line every half millisecond for the first write request to address 5, starts the fault
    // and is finished.
    std::thread injector([&] {
        while (!done) {
            for (const sim::ReceivedFrame& r : faulty.ReceivedFrames())
                if (r.frame[3] == 5 && r.frame[1] == static_cast<uint8_t>(FrameKind::Request) &&
                    r.frame[4] == static_cast<uint8_t>(RequestCommand::WriteChannelBlock)) {
                    // A large count, so that repeated requests go unanswered too and the device
                    // ends up as failed.
                    faulty.Device(5)->InjectFault(sim::Fault::DropAnswer, 1000);
                    return;
                }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    run = RunCli({"apply", file, "--all", "--verify"});
    // Ends the thread even if it saw no write to that device; without this, join could wait
    // forever.
    done = true;
    injector.join();
    EXPECT_EQ(run.status, 1) << run.err;
    results = ours(run.out);
    EXPECT_EQ(results.size(), 24u) << run.out;
    for (const auto& [serial, result] : results) {
        if (serial == "B1-5")
            EXPECT_EQ(result.rfind("failed: ", 0), 0u) << result;
        else
            EXPECT_EQ(result, "ok") << serial;
    }
    for (const auto& l : lines) {
        for (uint8_t a = 1; a <= 8; ++a) {
            // The faulty device is left out because its state is open: a write may have taken
            // effect although its answer was dropped.
            if (l.get() != &faulty || a != 5) {
                EXPECT_EQ(GetScaleName(l->Device(a)->Block(1)), u"Pressure");
            }
        }
    }
}

// Without a journal a write must be refused before anything reaches the device, while reading goes
// on as usual.
TEST_F(JournalCliTest, AJournalThatCannotBeOpenedStopsWritesOnly)
{
    sim::SimulatedLine* line = AddDirect("alpha", "S-A");
    // The journal's folder is taken by a file.
    std::filesystem::create_directories(state);
    // A plain file where the journal's folder belongs keeps that folder from being created. The
    // lines are registered in a different folder below the runtime path, so the device can still
    // be found.
    WriteFile(state + "/q5vrkd", {1, 2, 3});
    line->ClearReceivedFrames();
    ProgramRun run = RunCli({"defaults", "S-A"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("q5vrkd-cli: journal: ", 0), 0u) << run.err;
    // Goes through all frames received since the clearing: the program may have read from the
    // device but must not have sent a write.
    for (const sim::ReceivedFrame& r : line->ReceivedFrames())
        EXPECT_NE(r.frame[4], static_cast<uint8_t>(RequestCommand::WriteChannelBlock));
    run = RunCli({"params", "S-A"});
    EXPECT_EQ(run.status, 0) << run.err;
}

// Another program holding the journal's write lock delays no write for long; what could not be
// recorded is named rather than lost quietly.
TEST_F(JournalCliTest, ABusyJournalHoldsUpNoWriteAndNamesWhatItCouldNotRecord)
{
    sim::SimulatedLine* line = AddDirect("alpha", "S-A");
    ASSERT_EQ(RunCli({"history"}).status, 0); // creates the journal
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((state + "/q5vrkd/journal.sqlite").c_str(), &db), SQLITE_OK);
    // While this transaction is open, no other connection can write to the database. It is held
    // for the whole run of the program, so waiting longer wouldn't help the program either.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = RunCli({"store", "S-A"});
    const auto took = std::chrono::steady_clock::now() - start;
    // Ends the lock before the checks, so that a failed expectation can't leave the journal
    // locked.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "parameters stored\n");
    // The command must have reached the device once, although it couldn't be recorded.
    EXPECT_EQ(line->Device(kDirectAddress)->StoreCount(), 1);
    EXPECT_NE(run.err.find("q5vrkd-cli: journal: 2 records were not written"), std::string::npos)
        << run.err;
    // A generous limit that catches a program waiting on the lock without end, yet leaves room for
    // a slow machine.
    EXPECT_LT(took, std::chrono::seconds(10));
}

// The history's words and JSON, pinned byte for byte over rows of every kind: whole fields and a
// part of a text, an earlier value never read, reserved bytes, commands, every outcome, texts
// that need escaping, and the filters by device, port and time.
TEST_F(JournalCliTest, HistoryWordsAndJsonArePinned)
{
    // Static, so that the clock function can use it without a capture. It advances before it
    // returns, so the first time is 19:33:20.250. Each change set, write and command takes one
    // step of 250 ms and a verdict takes none: the first set is at 20.250, its five rows at 20.500
    // to 21.500, and the next set at 21.750.
    static int64_t clock = 1'766'000'000'000;
    {
        std::unique_ptr<journal::Journal> j = OpenJournal();
        ASSERT_NE(j, nullptr);
        j->SetClock([] { return clock += 250; });
        const journal::DeviceIdentity a{"S-A", "Q5-T", "/dev/ttyX", 3};
        const journal::DeviceIdentity b{"S-B", "Q5-T", "/dev/ttyY", 4};
        // Packs two neighbouring float fields into the 8 bytes of one piece.
        const auto floats = [](float x, float y) {
            std::array<uint8_t, 8> bytes{};
            std::memcpy(bytes.data(), &x, 4);
            std::memcpy(bytes.data() + 4, &y, 4);
            return bytes;
        };
        // The quotes in the action are there for the JSON, which must escape them; the words print
        // them as they are.
        const auto load = j->BeginChangeSet(a, "load \"file\"");
        const auto oldWindow = floats(0.0f, 100.0f);
        const auto newWindow = floats(1.5f, 100.0f);
        // BeginWrite records the piece with its old and new bytes before the outcome is known, and
        // its result identifies the row to FinishWrite. The second float is 100 on both sides, so
        // windowFrom is the one field listed.
        j->FinishWrite(j->BeginWrite(load, 0, 4, oldWindow.data(), newWindow.data()),
                       journal::Outcome::Verified);
        const uint8_t oldName[8] = {'F', 'l', 'o', 'w', 0, 0, 0, 0};
        const uint8_t newName[8] = {'D', 'r', 0xFC, 'c', 'k', 0x01, 0, 0};
        j->FinishWrite(j->BeginWrite(load, 1, 0x60, oldName, newName), journal::Outcome::Verified);
        const auto unknown = floats(-2.25f, 7.0f);
        // A null old value stands for one that was never read. It prints as "?", and both fields
        // of the piece are listed, since there is nothing to compare them with.
        j->FinishWrite(j->BeginWrite(load, 0, 8, nullptr, unknown.data()),
                       journal::Outcome::Verified);
        const uint8_t oldReserved[8] = {};
        // The first and last bytes are set, so the expected hex text pins both the byte order and
        // the full length.
        const uint8_t newReserved[8] = {0xAB, 0, 0, 0, 0, 0, 0, 0x01};
        j->FinishWrite(j->BeginWrite(load, 1, 0xE0, oldReserved, newReserved),
                       journal::Outcome::Refused);
        // Channel -1 marks a command for the whole device. The words leave the channel out, and
        // the JSON gives -1 for both channel and offset.
        j->RecordCommand(load, journal::WriteKind::Store, -1, journal::Outcome::Verified);
        const auto drag = j->BeginChangeSet(b, "drag");
        j->FinishWrite(j->BeginWrite(drag, 0, 4, newWindow.data(), oldWindow.data()),
                       journal::Outcome::Failed);
        j->RecordCommand(drag, journal::WriteKind::Calibrate, 1, journal::Outcome::Failed);
        const auto undo = j->BeginChangeSet(a, "undo");
        j->BeginWrite(undo, 0, 4, newWindow.data(), oldWindow.data()); // never judged
    }
    // Depends on the account the test runs under, so it is asked for instead of being pinned.
    const std::string user = OpenJournal()->User();
    const std::string loadHead =
        "change 1  2025-12-17T19:33:20.250Z  S-A (Q5-T, /dev/ttyX:3)  load \"file\"  test  " +
        user + "\n";
    const std::string loadRows = "  channel 0 windowFrom: 0 \u2192 1.5 (verified)\n"
                                 "  channel 1 scaleName[0..7]: \"Flow\" \u2192 \"Dr\u00FCck\\x01\" "
                                 "(verified)\n"
                                 "  channel 0 windowTo: ? \u2192 -2.25 (verified)\n"
                                 "  channel 0 scaleStep: ? \u2192 7 (verified)\n"
                                 "  channel 1 reservedE0: 00 00 00 00 00 00 00 00 \u2192 AB 00 00 "
                                 "00 00 00 00 01 (refused)\n"
                                 "  store: verified\n";
    const std::string dragSet =
        "change 2  2025-12-17T19:33:21.750Z  S-B (Q5-T, /dev/ttyY:4)  drag  test  " + user +
        "\n  channel 0 windowFrom: 1.5 \u2192 0 (failed)\n  calibrate channel 1: failed\n";
    const std::string undoSet =
        "change 3  2025-12-17T19:33:22.500Z  S-A (Q5-T, /dev/ttyX:3)  undo  test  " + user +
        "\n  channel 0 windowFrom: 1.5 \u2192 0 (pending)\n";

    ProgramRun run = RunCli({"history"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Change sets come newest first, while the rows within a set stay in the order they were
    // written.
    EXPECT_EQ(run.out, undoSet + dragSet + loadHead + loadRows);
    EXPECT_EQ(RunCli({"history", "/dev/ttyY:4"}).out, dragSet);
    // The filter goes by the time a set began. The load began at 20.250 and is left out, although
    // its last two rows, at 21.250 and 21.500, are later than the limit.
    EXPECT_EQ(RunCli({"history", "S-A", "--since", "2025-12-17T19:33:21Z"}).out, undoSet);
    EXPECT_EQ(RunCli({"history", "S-C"}).out, "");
    EXPECT_EQ(RunCli({"history", "S-C", "--json"}).out, "[]\n");

    run = RunCli({"history", "S-A", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string device =
        "\"device\":{\"serial\":\"S-A\",\"type\":\"Q5-T\",\"port\":\"/dev/ttyX\",\"address\":3}";
    // Offsets are decimal here, so 0x60 appears as 96 and 0xE0 as 224. Rows carry their own times,
    // each a step after the record before.
    EXPECT_EQ(run.out, "[\n{\"id\":3,\"time\":\"2025-12-17T19:33:22.500Z\",\"action\":\"undo\","
                       "\"program\":\"test\",\"user\":\"" +
                           user + "\"," + device +
                           ",\"rows\":[{\"time\":\"2025-12-17T19:33:22.750Z\",\"kind\":\"write\","
                           "\"channel\":0,\"offset\":4,\"outcome\":\"pending\",\"fields\":[{"
                           "\"name\":\"windowFrom\",\"from\":\"1.5\",\"to\":\"0\"}]}]},\n"
                           "{\"id\":1,\"time\":\"2025-12-17T19:33:20.250Z\",\"action\":\"load "
                           "\\\"file\\\"\",\"program\":\"test\",\"user\":\"" +
                           user + "\"," + device +
                           ",\"rows\":[{\"time\":\"2025-12-17T19:33:20.500Z\",\"kind\":\"write\","
                           "\"channel\":0,\"offset\":4,\"outcome\":\"verified\",\"fields\":[{"
                           "\"name\":\"windowFrom\",\"from\":\"0\",\"to\":\"1.5\"}]},"
                           "{\"time\":\"2025-12-17T19:33:20.750Z\",\"kind\":\"write\","
                           "\"channel\":1,\"offset\":96,\"outcome\":\"verified\",\"fields\":[{"
                           "\"name\":\"scaleName[0..7]\",\"from\":\"\\\"Flow\\\"\",\"to\":\"\\\"Dr"
                           "\u00FCck\\u0001\\\"\"}]},"
                           "{\"time\":\"2025-12-17T19:33:21.000Z\",\"kind\":\"write\","
                           "\"channel\":0,\"offset\":8,\"outcome\":\"verified\",\"fields\":[{"
                           "\"name\":\"windowTo\",\"from\":\"?\",\"to\":\"-2.25\"},{\"name\":"
                           "\"scaleStep\",\"from\":\"?\",\"to\":\"7\"}]},"
                           "{\"time\":\"2025-12-17T19:33:21.250Z\",\"kind\":\"write\","
                           "\"channel\":1,\"offset\":224,\"outcome\":\"refused\",\"fields\":[{"
                           "\"name\":\"reservedE0\",\"from\":\"00 00 00 00 00 00 00 00\",\"to\":"
                           "\"AB 00 00 00 00 00 00 01\"}]},"
                           "{\"time\":\"2025-12-17T19:33:21.500Z\",\"kind\":\"store\","
                           "\"channel\":-1,\"offset\":-1,\"outcome\":\"verified\",\"fields\":[]}]}"
                           "\n]\n");
}

// A long history filtered by port, where whole stretches of the journal show nothing: the same
// sets in order, in words and as one JSON array, as the history of that device by its serial.
TEST_F(JournalCliTest, LongHistoryByPortSkipsWholeStretchesCleanly)
{
    const journal::DeviceIdentity a{"S-A", "Q5-T", "/dev/ttyX", 3};
    const journal::DeviceIdentity b{"S-B", "Q5-T", "/dev/ttyY", 4};
    std::vector<journal::ChangeSet> sets;
    {
        std::unique_ptr<journal::Journal> j = OpenJournal();
        ASSERT_NE(j, nullptr);
        for (int s = 1; s <= 400; ++s) {
            // Sets 1 to 100 and 301 to 400 belong to the first device, the 200 in between to the
            // second. A filter on the first one's port therefore meets a long run without a match,
            // with matches on both sides.
            const auto set = j->BeginChangeSet(s <= 100 || s > 300 ? a : b, "drag");
            j->RecordCommand(set, journal::WriteKind::Store, -1, journal::Outcome::Verified);
        }
        // The expected texts are built from this list, which is read by serial number and comes
        // newest first, as the program prints it.
        sets = j->History("S-A");
    }
    ASSERT_EQ(sets.size(), 200u);
    std::string text, json = "[";
    for (const journal::ChangeSet& set : sets) {
        ASSERT_EQ(set.rows.size(), 1u);
        const std::string time = journal::UtcText(set.timeMs);
        text += "change " + std::to_string(set.id) + "  " + time + "  S-A (Q5-T, /dev/ttyX:3)  " +
                "drag  test  " + set.user + "\n  store: verified\n";
        // The string is longer than its opening bracket once a set has been added, so the comma
        // goes before each set except the first. A skipped stretch must leave no stray comma
        // behind.
        json += std::string(json.size() > 1 ? ",\n" : "\n") + "{\"id\":" + std::to_string(set.id) +
                ",\"time\":\"" + time + "\",\"action\":\"drag\",\"program\":\"test\",\"user\":\"" +
                set.user +
                "\",\"device\":{\"serial\":\"S-A\",\"type\":\"Q5-T\",\"port\":"
                "\"/dev/ttyX\",\"address\":3},\"rows\":[{\"time\":\"" +
                journal::UtcText(set.rows[0].timeMs) +
                "\",\"kind\":\"store\",\"channel\":-1,\"offset\":-1,\"outcome\":"
                "\"verified\",\"fields\":[]}]}";
    }
    json += "\n]\n";
    for (const char* device : {"/dev/ttyX:3", "S-A"}) {
        SCOPED_TRACE(device);
        ProgramRun run = RunCli({"history", device});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, text);
        run = RunCli({"history", device, "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, json);
    }
}

// A history that the output does not take (a full disk) is an error, named on stderr.
TEST_F(JournalCliTest, HistoryThatCannotBeWrittenOutFails)
{
    {
        std::unique_ptr<journal::Journal> j = OpenJournal();
        ASSERT_NE(j, nullptr);
        const auto set = j->BeginChangeSet({"S-A", "Q5-T", "/dev/ttyX", 3}, "drag");
        j->RecordCommand(set, journal::WriteKind::Store, -1, journal::Outcome::Verified);
    }
    for (const char* format : {"", "--json"}) {
        const ProgramRun run =
            RunProgram({"/bin/sh", "-c", "exec \"$0\" history $1 > /dev/full", Q5VRKD_CLI, format});
        EXPECT_EQ(run.status, 1) << format;
        EXPECT_NE(run.err.find("cannot write the history: No space left on device"),
                  std::string::npos)
            << run.err;
    }
}

// No line is registered here, so the arguments alone must lead to the error.
TEST_F(JournalCliTest, UsageErrors)
{
    // Covers too many or missing operands, malformed times such as month 13, an unknown option, an
    // option without its value, and choices that exclude each other, such as --to with --change or
    // a device with --all.
    const std::vector<std::vector<std::string>> wrong = {
        {"history", "a", "b"},
        {"history", "--since", "yesterday"},
        {"history", "--bogus"},
        {"undo"},
        {"undo", "S-A", "--to", "2026-12-18T14:00:00Z", "--change", "3"},
        {"undo", "S-A", "--change", "x"},
        {"undo", "S-A", "--to", "2026-13-01T00:00:00Z"},
        {"backup"},
        {"diff", "S-A"},
        {"diff", "S-A", "--defaults", "f.vrkd"},
        {"restore", "S-A"},
        {"apply", "f.vrkd"},
        {"apply", "f.vrkd", "S-A", "--all"},
        {"apply", "f.vrkd", "--all", "--type"},
    };
    for (const std::vector<std::string>& args : wrong) {
        // {"undo"} and {"backup"} have no second argument, hence the check on the size.
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        const ProgramRun run = RunCli(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.out.empty());
        // Status 2 is also used for a missing backup; the pointer to --help is what marks a usage
        // error.
        EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    }
}

} // namespace
