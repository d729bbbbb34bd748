#include "app/text_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "ui/day_number.h"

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

double At(uint16_t h, uint16_t m, uint16_t s, uint16_t ms)
{
    CalendarTime t{};
    t.year = 2017;
    t.month = 3;
    t.day = 5;
    t.hour = h;
    t.minute = m;
    t.second = s;
    t.milliseconds = ms;
    return DayNumberFromTime(t);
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
    ASSERT_EQ(BuildExportLine(&d, 0.0, 0.0, 0, line), S_OK);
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
    ASSERT_EQ(BuildExportLine(&d, 0.0, 0.0, 1, line), S_OK);
    EXPECT_EQ(line.size(), kExportLineMaxChars);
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

// Guards against a full disk or a removed file silently swallowing the exported data.
TEST(TextExportFile, WriteErrorsAreReported)
{
    TextExportFile full;
    ASSERT_EQ(full.Open("/dev/full"), S_OK);
    EXPECT_EQ(full.Append(u"data\n"), E_FAIL);

    const std::string path = ::testing::TempDir() + "export_removed_" + std::to_string(::getpid());
    TextExportFile removed;
    ASSERT_EQ(removed.Open(path), S_OK);
    EXPECT_EQ(removed.Append(u"kept\n"), S_OK);
    std::filesystem::remove(path);
    EXPECT_EQ(removed.Append(u"lost\n"), E_FAIL);
}
