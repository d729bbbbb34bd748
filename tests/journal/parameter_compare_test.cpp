// A device's set against another set, field by field, and the write-backs of chosen fields and
// of undo pieces, on a simulated device.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "device/device_transactions.h"
#include "device/parameter_file.h"
#include "journal/device_journal.h"
#include "journal/parameter_compare.h"
#include "tests/device/transaction_fixture.h"

namespace {

class ParameterCompare : public q5test::DeviceFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_EQ(IdentifyDevice(Record()), S_OK);
        ASSERT_EQ(RefreshDevice(Record()), S_OK);
        line->ClearReceivedFrames();
    }
    // The device's own set as a file would hold it, channel 0 with another windowTo and another
    // first switch point.
    std::vector<uint8_t> EditedImage()
    {
        ParameterFileImage image{};
        EXPECT_EQ(BuildParameterImage(image, Record()), S_OK);
        ChannelParameterBlock block;
        std::memcpy(block.Bytes(), image.data() + kParameterFileBlocksOffset, kBlockSize);
        block.windowTo += 1.5f;
        block.switchPoints[0].lowValue += 0.25f;
        std::memcpy(image.data() + kParameterFileBlocksOffset, block.Bytes(), kBlockSize);
        return {image.begin(), image.begin() + kParameterFileHeaderSize + 2 * kBlockSize};
    }
    size_t WrittenChunks() const
    {
        size_t n = 0;
        for (const Frame& f : Sent())
            n += f[4] == static_cast<uint8_t>(RequestCommand::WriteChannelBlock);
        return n;
    }
};

TEST_F(ParameterCompare, ListsTheChangedFieldsAndAMissingChannel)
{
    const std::vector<ChannelParameterBlock> device = journal::DeviceJournal::BlocksOf(Record());
    std::vector<uint8_t> image = EditedImage();
    // The file's device-owned bytes never count: the device keeps its own.
    std::memset(image.data() + kParameterFileBlocksOffset + kDeviceOwnedOffset, 0x5A,
                kDeviceOwnedSize);
    std::vector<std::optional<ChannelParameterBlock>> other = journal::SetBlocks(image, device);
    ASSERT_EQ(other.size(), 2u);
    std::vector<journal::ChannelDifference> d = journal::CompareSets(device, other);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].channel, 0);
    EXPECT_EQ(d[0].field.name, "windowTo");
    EXPECT_EQ(d[1].field.name, "switchPoints[0].lowValue");

    // A block without signature and a set that ends early are missing channels.
    image[kParameterFileBlocksOffset + kBlockSize] ^= 0xFF;
    other = journal::SetBlocks(image, device);
    ASSERT_EQ(other.size(), 2u);
    EXPECT_FALSE(other[1]);
    d = journal::CompareSets(device, other);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[2].channel, 1);
    EXPECT_EQ(d[2].field.to, "missing");
    image.resize(kParameterFileHeaderSize + kBlockSize);
    EXPECT_EQ(journal::SetBlocks(image, device).size(), 1u);
}

TEST_F(ParameterCompare, PutFieldsWritesOnlyTheChosenFields)
{
    const std::vector<ChannelParameterBlock> device = journal::DeviceJournal::BlocksOf(Record());
    const std::vector<std::optional<ChannelParameterBlock>> other =
        journal::SetBlocks(EditedImage(), device);
    const std::vector<journal::ChannelDifference> d = journal::CompareSets(device, other);
    ASSERT_EQ(d.size(), 2u);

    journal::ChannelDifference unknown = d[0];
    unknown.field.name = "noSuchField";
    EXPECT_EQ(journal::PutFields(Record(), other, {d[1], unknown}), E_INVALIDARG);
    EXPECT_EQ(WrittenChunks(), 0u);

    EXPECT_EQ(journal::PutFields(Record(), other, {d[1]}), S_OK);
    const ChannelParameterBlock now = Device()->Block(0);
    EXPECT_EQ(now.switchPoints[0].lowValue, other[0]->switchPoints[0].lowValue);
    EXPECT_EQ(now.windowTo, device[0].windowTo);
    EXPECT_EQ(WrittenChunks(), 1u);
}

TEST_F(ParameterCompare, PutRestoresWritesThePiecesBack)
{
    const ChannelParameterBlock original = Device()->Block(1);
    Record().Update([](DeviceRecordData& d) { d.workingBlocks[1].windowTo += 3.0f; });
    ASSERT_EQ(WriteBlock(Record(), 1), S_OK);
    ASSERT_NE(Device()->Block(1).windowTo, original.windowTo);
    const size_t offset = offsetof(ChannelParameterBlock, windowTo) / 8 * 8;
    journal::PieceRestore restore;
    restore.channel = 1;
    restore.pieceOffset = static_cast<int>(offset);
    std::memcpy(restore.bytes.data(), original.Bytes() + offset, 8);
    journal::PieceRestore outside = restore;
    outside.channel = 9; // the device has no such channel: left out
    EXPECT_EQ(journal::PutRestores(Record(), {restore, outside}), S_OK);
    EXPECT_EQ(Device()->Block(1).windowTo, original.windowTo);
}

TEST(ParameterSetFile, RefusesWhatIsNoParameterFile)
{
    const std::string folder = ::testing::TempDir();
    const auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(folder + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return folder + name;
    };
    const journal::ParameterSet defaults = journal::DefaultSet();
    EXPECT_EQ(defaults.typeName, "Q5-VRKD-UV-P10");
    std::vector<uint8_t> wrongStamp = defaults.image;
    wrongStamp[kParameterFileStampOffset] ^= 1;
    std::vector<uint8_t> tooLarge(kParameterImageSize + 1, 0);
    std::memcpy(tooLarge.data(), defaults.image.data(), defaults.image.size());
    struct Case {
        std::string path;
        std::string why;
    };
    const Case cases[] = {
        {folder + "absent.vrkd", "cannot be read"},
        {write("short.vrkd", {1, 2, 3}), "not a parameter file"},
        {write("stamp.vrkd", wrongStamp), "not a parameter file"},
        {write("large.vrkd", tooLarge), "too large for a parameter file"},
        {write("good.vrkd", defaults.image), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        journal::ParameterSet set;
        EXPECT_EQ(journal::ReadParameterSet(c.path, set), c.why);
        EXPECT_EQ(set.image.empty(), !c.why.empty());
    }
}

} // namespace
