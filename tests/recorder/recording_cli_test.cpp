// rec-info and rec-export of q5vrkd-cli, run as a program (no shell) on recording files made
// with the recorder's own save.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/day_number.h"
#include "recorder/recorder_channels.h"
#include "recorder/recording_file.h"
#include "tests/device/json_check.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"

namespace {

// Local time is UTC, so the texts are known.
ProgramRun RunCliInUtc(std::vector<std::string> args)
{
    return RunCli(std::move(args), RunOptions().WithEnvironment({"TZ=UTC"}));
}

// The start of the test recordings as a day number: 2017-03-05 12:00:00, the time at which the
// expected texts begin.
const double kT = base::DayNumberFromTime(base::CalendarTime{2017, 3, 0, 5, 12, 0, 0, 0});
// Times are counted in days, so one second is 1/86400.
constexpr double kSecond = 1.0 / 86400.0;

// Builds a description by hand instead of from a device. The serial number and the scale name tell
// the two test channels apart; type, unit and range are the same for both.
RecorderChannelDescription Channel(const char16_t* serial, const char16_t* name)
{
    RecorderChannelDescription d{};
    // Copies the characters without their terminator, 6 bytes for "SN1"; the zeros from d{} end
    // the text, so a serial number must be shorter than its field.
    std::memcpy(d.serialNumber, serial, std::char_traits<char16_t>::length(serial) * 2);
    std::memcpy(d.typeName, u"VRKD", 8);
    d.block = DefaultBlock();
    d.block.rangeFrom = 0.0f;
    d.block.rangeTo = 100.0f;
    SetScaleName(d.block, name);
    SetUnitText(d.block, u"mA");
    return d;
}

// Two channels: "Temp, inner" at 0.0, 0.1, 0.2 s; "Flow" at 0.1 and 0.3 s.
std::string MakeRecording(const TempFolder& folder)
{
    // The recorder starts empty, so the two channels take slots 0 and 1 in the order announced.
    // The expected tables and "--channel 1" rely on these numbers.
    RecorderChannels channels;
    channels.AnnounceChannel(Channel(u"SN1", u"Temp, inner"));
    channels.AnnounceChannel(Channel(u"SN2", u"Flow"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(channels.Store(0)->AppendSample(10.0f + i, 0, kT + i * 0.1 * kSecond), S_OK);
    // This is bit for bit the time of the first channel's second sample (i = 1 above), which lets
    // the export put 11 and 1.5 into one row.
    EXPECT_EQ(channels.Store(1)->AppendSample(1.5f, 0, kT + 0.1 * kSecond), S_OK);
    EXPECT_EQ(channels.Store(1)->AppendSample(2.5f, 0, kT + 0.3 * kSecond), S_OK);
    const std::string file = (folder / "run.rec").string();
    base::FileDialogHelper path;
    base::SetFullPath(path, std::u16string(file.begin(), file.end()));
    EXPECT_EQ(SaveRecording(channels, path), S_OK);
    return file;
}

TEST(RecordingCli, InfoListsTimesAndChannels)
{
    TempFolder folder;
    const std::string file = MakeRecording(folder);
    const ProgramRun run = RunCliInUtc({"rec-info", file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("channels\t2\n"), std::string::npos) << run.out;
    // The tab-separated columns are slot, serial number, type, scale, unit, sample count, first
    // time and last time. The comma in the scale name needs no quotes here, unlike in the CSV of
    // rec-export.
    EXPECT_NE(run.out.find("0\tSN1\tVRKD\tTemp, inner\tmA\t3\t2017-03-05 12:00:00.000\t"
                           "2017-03-05 12:00:00.200\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("1\tSN2\tVRKD\tFlow\tmA\t2\t2017-03-05 12:00:00.100\t"
                           "2017-03-05 12:00:00.300\n"),
              std::string::npos)
        << run.out;
}

// rec-info --json holds the table's facts as one document.
TEST(RecordingCli, InfoAsJson)
{
    TempFolder folder;
    const std::string file = MakeRecording(folder);
    const ProgramRun run = RunCliInUtc({"rec-info", "--json", file});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string scratch = (folder / "json").string();
    std::filesystem::create_directory(scratch);
    // The expression sees the parsed document as d, and its result comes back as text in Python's
    // notation, hence the quotes and brackets in the expected strings.
    EXPECT_EQ(JsonEval(run.out, "(d['file'], d['channel_count'], len(d['channels']))", scratch),
              "('" + file + "', 2, 2)");
    EXPECT_EQ(JsonEval(run.out,
                       "[(c['slot'], c['serial'], c['type'], c['scale'], c['unit'], c['samples'], "
                       "c['first'], c['last']) for c in d['channels']]",
                       scratch),
              "[(0, 'SN1', 'VRKD', 'Temp, inner', 'mA', 3, '2017-03-05 12:00:00.000', "
              "'2017-03-05 12:00:00.200'), (1, 'SN2', 'VRKD', 'Flow', 'mA', 2, "
              "'2017-03-05 12:00:00.100', '2017-03-05 12:00:00.300')]");
    // The creation time is the moment of the save and cannot be written into the test, so the
    // table and the JSON document are checked against each other.
    const ProgramRun text = RunCliInUtc({"rec-info", file});
    EXPECT_NE(text.out.find("created\t" + JsonEval(run.out, "d['created']", scratch) + "\n"),
              std::string::npos)
        << text.out;
    // The option belongs to rec-info; rec-export treats it as a usage error, status 2.
    EXPECT_EQ(RunCliInUtc({"rec-export", "--json", file}).status, 2);
}

TEST(RecordingCli, ExportMergesSampleTimesIntoRows)
{
    TempFolder folder;
    const std::string file = MakeRecording(folder);
    ProgramRun run = RunCliInUtc({"rec-export", file});
    ASSERT_EQ(run.status, 0) << run.err;
    // There is one row for each distinct time of the two channels, and a channel without a sample
    // at that time leaves its cell empty. Three and two samples with one shared time give four
    // rows. The heading with a comma in it is quoted.
    EXPECT_EQ(run.out, "time,\"Temp, inner (mA) SN1\",Flow (mA) SN2\n"
                       "2017-03-05 12:00:00.000,10,\n"
                       "2017-03-05 12:00:00.100,11,1.5\n"
                       "2017-03-05 12:00:00.200,12,\n"
                       "2017-03-05 12:00:00.300,,2.5\n");
    // With one channel chosen, its own times alone make rows: those at 0.0 and 0.2 s, which belong
    // to the other channel, are gone rather than left with an empty cell.
    run = RunCliInUtc({"rec-export", file, "--channel", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "time,Flow (mA) SN2\n"
                       "2017-03-05 12:00:00.100,1.5\n"
                       "2017-03-05 12:00:00.300,2.5\n");
}

std::vector<char> ReadBytes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& file, const std::vector<char>& bytes)
{
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the command line program is started on it.
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Where sample i of the first chunk starts in a file that MakeRecording wrote.
constexpr size_t kFirstSample = 1024 + 32 + 1024;

// Guards against rec-export running forever on a NaN time (a row loop that only moves on when a
// time equals the row's): damaged times are skipped, counted on stderr, the rest exported.
TEST(RecordingCli, ExportSkipsDamagedTimes)
{
    TempFolder folder;
    const std::string file = MakeRecording(folder);
    std::vector<char> bytes = ReadBytes(file);
    // Three different kinds of bad time: one that compares equal to nothing, one that is not
    // finite, and one that is finite but far beyond any calendar date.
    const double damaged[] = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(), 1.0e300};
    // A sample record has 16 bytes and begins with its time, so i = 1 writes at 2080 + 16 = 2096.
    // The values stay as they were; all three samples of the first channel lose their time.
    for (size_t i = 0; i < 3; ++i)
        std::memcpy(bytes.data() + kFirstSample + 16 * i, &damaged[i], sizeof(double));
    WriteBytes(file, bytes);
    const ProgramRun run = RunCliInUtc({"rec-export", file});
    ASSERT_EQ(run.status, 0) << run.err;
    // The first channel keeps its column although none of its samples is left, so the layout of
    // the table does not depend on the damage.
    EXPECT_EQ(run.out, "time,\"Temp, inner (mA) SN1\",Flow (mA) SN2\n"
                       "2017-03-05 12:00:00.100,,1.5\n"
                       "2017-03-05 12:00:00.300,,2.5\n");
    EXPECT_EQ(run.err,
              "q5vrkd-cli: warning: " + file + ": 3 samples with a damaged time skipped\n");
}

// Guards against a load that dropped chunks reporting success: what was dropped is named, and a
// file of which nothing loaded fails.
TEST(RecordingCli, DroppedChunksAreReported)
{
    TempFolder folder;
    const std::string file = MakeRecording(folder);
    const std::vector<char> whole = ReadBytes(file);
    const std::string firstCut = (folder / "first.rec").string();
    const std::string secondCut = (folder / "second.rec").string();
    // Ends 100 bytes into the store header of the first chunk: its chunk head is complete, but no
    // channel can be made from it.
    WriteBytes(firstCut, std::vector<char>(whole.begin(), whole.begin() + 1024 + 32 + 100));
    // Takes away half of the last 16-byte record, so the second chunk is incomplete and the first
    // one stays whole.
    WriteBytes(secondCut, std::vector<char>(whole.begin(), whole.end() - 8));
    for (const char* command : {"rec-info", "rec-export"}) {
        SCOPED_TRACE(command);
        ProgramRun run = RunCliInUtc({command, firstCut});
        EXPECT_EQ(run.status, 1);
        // One chunk is counted, not two: the file ends inside the first, so the second is never
        // met.
        EXPECT_EQ(run.err, "q5vrkd-cli: file refused: " + firstCut +
                               ": nothing loaded, 1 chunk dropped (1 cut short by the end of the "
                               "file)\n");
        EXPECT_TRUE(run.out.empty());
        run = RunCliInUtc({command, secondCut});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "q5vrkd-cli: warning: " + secondCut +
                               ": 1 chunk dropped (1 cut short by the end of the file)\n");
    }
    const ProgramRun info = RunCliInUtc({"rec-info", secondCut});
    EXPECT_NE(info.out.find("channels\t1\n"), std::string::npos) << info.out;
}

// Guards against the reading commands creating or changing the file they were given.
TEST(RecordingCli, RefusedFilesAndUsage)
{
    TempFolder folder;
    const std::string missing = (folder / "missing.rec").string();
    const std::string empty = (folder / "empty.rec").string();
    const std::string foreign = (folder / "foreign.rec").string();
    std::ofstream(empty).close();
    // 2048 bytes are more than the 1024 of a file header, so the file passes the length check and
    // is refused for its magic.
    std::ofstream(foreign) << std::string(2048, 'x');
    const std::string fifo = (folder / "pipe.rec").string();
    // Opening a pipe for reading waits for a writer, and none comes here. A command that opened it
    // without looking first would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        // Left empty for the usage errors, where the status is checked and the wording on stderr
        // is not.
        std::string err;
    };
    const Case cases[] = {
        {{"rec-info", missing}, 1, "q5vrkd-cli: file refused: " + missing + ": no such file\n"},
        {{"rec-export", empty},
         1,
         "q5vrkd-cli: file refused: " + empty + ": too short for a recording file\n"},
        {{"rec-info", foreign},
         1,
         "q5vrkd-cli: file refused: " + foreign + ": not a recording file (wrong magic)\n"},
        {{"rec-export", MakeRecording(folder), "--channel", "7"},
         1,
         "q5vrkd-cli: no channel 7 in " + (folder / "run.rec").string() + "\n"},
        {{"rec-info", fifo}, 1, "q5vrkd-cli: file refused: " + fifo + ": not a file\n"},
        {{"rec-info"}, 2, ""},
        {{"rec-export", missing, "--channel", "x"}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const ProgramRun run = RunCliInUtc(c.args);
        EXPECT_EQ(run.status, c.status);
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_TRUE(run.out.empty());
    }
    // LoadRecording creates a missing file, as the recorder wants it; the commands must not take
    // over that effect.
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

} // namespace
