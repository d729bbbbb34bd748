#include "app/text_export.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/day_number.h"

namespace {

DeviceRecordData TwoChannelDevice()
{
    DeviceRecordData d;
    d.typeName = u"Q5-VRKD-UV-P10";
    d.serialNumber = u"20150304-000000-0000";
    d.channelCount = 2;
    d.workingBlocks[0] = DefaultBlock();
    d.workingBlocks[1] = DefaultBlock();
    d.workingBlocks[0].currentValue = 0.5f;
    d.workingBlocks[1].currentValue = -0.25f;
    return d;
}

base::ClockTime At(uint16_t h, uint16_t m, uint16_t s, uint16_t ms, uint16_t year = 2017,
                   uint16_t month = 3, uint16_t day = 5)
{
    base::CalendarTime t{};
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = h;
    t.minute = m;
    t.second = s;
    t.milliseconds = ms;
    return base::ClockFromCalendar(t);
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(TextExport, DataLineForTwoChannelsInBothSeparators)
{
    DeviceRecordData d = TwoChannelDevice();
    std::u16string line;
    ASSERT_EQ(BuildExportLine(&d, At(12, 34, 56, 789), 0.0, 0, line), S_OK);
    EXPECT_EQ(line, u"2017-03-05 \t12:34:56.789 \t0,500 \t-0,250\n");
    ASSERT_EQ(BuildExportLine(&d, At(12, 34, 56, 789), 1.0 / 24, 1, line), S_OK);
    EXPECT_EQ(line, u"2017-03-05 \t13:34:56.789 \t0.500 \t-0.250\n");
}

TEST(TextExport, HeaderNamesDeviceAndColumns)
{
    DeviceRecordData d = TwoChannelDevice();
    std::u16string line;
    ASSERT_EQ(BuildExportLine(&d, base::ClockTime{}, 0.0, 0, line), S_OK);
    // The date and time of the header are "now": check the frame around them.
    const std::u16string head = u"\n\nData export from \"Q5-VRKD-UV-P10\", device serial number "
                                u"\"20150304-000000-0000\", ";
    ASSERT_EQ(line.substr(0, head.size()), head);
    const std::u16string rest = line.substr(head.size());
    ASSERT_EQ(rest.size(),
              10 + 3 + 12 + std::u16string(u"\nDate \tTime  \tNorm (x) \tNorm (x)\n\n").size());
    EXPECT_EQ(rest.substr(10, 3), u" - ");
    EXPECT_EQ(rest.substr(25), u"\nDate \tTime  \tNorm (x) \tNorm (x)\n\n");
}

// Around a new year the time goes to the calendar as it is, never through the day-number scale
// (where 2036-12-31 and 2037-01-01 share a number and a number after 2037 has no date).
TEST(TextExport, NewYearTimesInBerlinAreTheClock)
{
    DeviceRecordData d = TwoChannelDevice();
    const double berlin = 1.0 / 24;
    const struct {
        base::ClockTime utc;
        const char16_t* line;
    } cases[] = {
        {At(12, 0, 0, 0, 2037, 1, 1), u"2037-01-01 \t13:00:00.000 \t0.500 \t-0.250\n"},
        {At(23, 30, 0, 0, 2036, 12, 31), u"2037-01-01 \t00:30:00.000 \t0.500 \t-0.250\n"},
        {At(23, 30, 0, 0, 2037, 12, 31), u"2038-01-01 \t00:30:00.000 \t0.500 \t-0.250\n"},
        {At(22, 59, 59, 999, 2037, 12, 31), u"2037-12-31 \t23:59:59.999 \t0.500 \t-0.250\n"},
    };
    for (const auto& c : cases) {
        std::u16string line;
        ASSERT_EQ(BuildExportLine(&d, c.utc, berlin, 1, line), S_OK);
        EXPECT_EQ(line, c.line);
    }
    std::u16string header;
    ASSERT_EQ(BuildExportHeader(&d, At(23, 30, 0, 0, 2036, 12, 31), berlin, header), S_OK);
    EXPECT_NE(header.find(u"\", 2037-01-01 - 00:30:00.000\n"), std::u16string::npos);
}

// Texts from the device go into the header's tab-separated lines: a control character there
// would split a line or reach a terminal, so each is a blank.
TEST(TextExport, HeaderShowsControlCharactersAsBlanks)
{
    DeviceRecordData d = TwoChannelDevice();
    d.typeName = u"Q5\x1b]0;x\x07";
    d.serialNumber = u"2015\r\n\x7f\x9b-1";
    SetScaleName(d.workingBlocks[0], u"No\trm");
    SetUnitText(d.workingBlocks[0], u"\x7fV");
    std::u16string header;
    ASSERT_EQ(BuildExportHeader(&d, At(0, 0, 0, 0), 0.0, header), S_OK);
    EXPECT_EQ(header, u"\n\nData export from \"Q5 ]0;x \", device serial number \"2015    -1\", "
                      u"2017-03-05 - 00:00:00.000\nDate \tTime  \tNo rm ( V) \tNorm (x)\n\n");
}

TEST(TextExport, ChannelWithoutSignatureLeavesNoColumnAndNoDeviceNothing)
{
    DeviceRecordData d = TwoChannelDevice();
    d.workingBlocks[0].signature = 0;
    std::u16string line = u"untouched";
    ASSERT_EQ(BuildExportLine(&d, At(0, 0, 0, 0), 0.0, 1, line), S_OK);
    EXPECT_EQ(line, u"2017-03-05 \t00:00:00.000 \t-0.250\n");
    line = u"untouched";
    EXPECT_EQ(BuildExportLine(nullptr, At(0, 0, 0, 0), 0.0, 1, line), E_ACCESSDENIED);
    EXPECT_EQ(line, u"untouched");
}

TEST(TextExport, LongLineIsCutAt1022Characters)
{
    DeviceRecordData d = TwoChannelDevice();
    d.typeName = std::u16string(2000, u'T'); // not possible from a device, but bounded here too
    std::u16string line;
    ASSERT_EQ(BuildExportLine(&d, base::ClockTime{}, 0.0, 1, line), S_OK);
    EXPECT_EQ(line.size(), kExportLineMaxChars);
}

// Guards against a cut that keeps the first half of a surrogate pair, which the encoding would
// write as a lone character of its own, and against appends that go on after a cut.
TEST(TextExport, LineCutNeverSplitsASurrogatePair)
{
    const std::u16string face = u"\U0001F600";
    const size_t before = std::u16string_view(u"\n\nData export from \"").size();
    struct Case {
        const char* name;
        size_t letters; // of the type name before the pair
        size_t expectedSize;
        std::u16string expectedEnd;
    };
    const std::vector<Case> cases = {
        {"the pair straddles the cut", kExportLineMaxChars - before - 1, kExportLineMaxChars - 1,
         u"TT"},
        {"the pair ends at the cut", kExportLineMaxChars - before - 2, kExportLineMaxChars,
         u"T" + face},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRecordData d = TwoChannelDevice();
        d.typeName = std::u16string(c.letters, u'T') + face + u"after";
        std::u16string line;
        ASSERT_EQ(BuildExportLine(&d, base::ClockTime{}, 0.0, 1, line), S_OK);
        EXPECT_EQ(line.size(), c.expectedSize);
        EXPECT_TRUE(line.ends_with(c.expectedEnd));
    }
}

TEST(TextExport, EncodingIsLatin1WithCrLfAndQuestionMarks)
{
    const struct {
        std::u16string text;
        std::string bytes;
    } cases[] = {
        {u"a\nb", "a\r\nb"},
        {u"\u00b0C \u00e4", "\xb0"
                            "C \xe4"},
        {u"\u20ac1", "?1"},                  // above U+00FF
        {u"x\U0001F600y", "x?y"},            // a surrogate pair is one character
        {std::u16string(1, u'\xD800'), "?"}, // lone surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeExportText(c.text), c.bytes);
    }
}

TEST(TextExportFile, AppendsAcrossOpensAndRefusesMissingFolder)
{
    const std::string dir = ::testing::TempDir() + "export_append_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/a.txt";
    {
        std::ofstream(path, std::ios::binary) << "old\r\n";
    }
    TextExportFile file;
    ASSERT_EQ(file.Open(path), S_OK);
    EXPECT_EQ(file.Append(u"one\n"), S_OK);
    file.Close();
    EXPECT_EQ(file.Append(u"lost\n"), E_HANDLE);
    ASSERT_EQ(file.Open(path), S_OK);
    EXPECT_EQ(file.Append(u"two\n"), S_OK);
    file.Close();
    EXPECT_EQ(ReadAll(path), "old\r\none\r\ntwo\r\n");
    EXPECT_EQ(file.Open(dir + "/missing/b.txt"), ENOENT);
    EXPECT_FALSE(file.IsOpen());
    std::filesystem::remove_all(dir);
}

// A FIFO would block the open (and the window) until a reader came; a device is no export file.
TEST(TextExportFile, RefusesWhatIsNotARegularFileWithoutWaiting)
{
    const std::string fifo = ::testing::TempDir() + "export_fifo_" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TextExportFile file;
    EXPECT_EQ(file.Open(fifo), EINVAL); // returns at once: no reader is waited for
    EXPECT_FALSE(file.IsOpen());
    // With a reader the FIFO would open: it is refused all the same.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(file.Open(fifo), EINVAL);
    ::close(reader);
    std::filesystem::remove(fifo);
    EXPECT_EQ(file.Open("/dev/null"), EINVAL);
    EXPECT_EQ(file.Open(::testing::TempDir()), EISDIR);
    EXPECT_FALSE(file.IsOpen());
}

// Guards against a full disk or a removed file silently swallowing the exported data.
TEST(TextExportFile, WriteErrorsAreReported)
{
    // A file that may not grow (the file size limit stands in for a full disk): the write fails
    // partway and the file keeps only the whole lines it had.
    const std::string limited =
        ::testing::TempDir() + "export_limited_" + std::to_string(::getpid());
    {
        std::ofstream(limited, std::ios::binary) << "old\r\n";
    }
    {
        TextExportFile full;
        ASSERT_EQ(full.Open(limited), S_OK);
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 8;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const Result appended = full.Append(u"data line\n");
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        std::signal(SIGXFSZ, handler);
        EXPECT_EQ(appended, E_FAIL);
    }
    EXPECT_EQ(ReadAll(limited), "old\r\n");
    std::filesystem::remove(limited);

    const std::string path = ::testing::TempDir() + "export_removed_" + std::to_string(::getpid());
    TextExportFile removed;
    ASSERT_EQ(removed.Open(path), S_OK);
    EXPECT_EQ(removed.Append(u"kept\n"), S_OK);
    std::filesystem::remove(path);
    EXPECT_EQ(removed.Append(u"lost\n"), E_FAIL);
}
