#include "device/device_manager.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

DeviceRecordData RecordWithChannels(int count)
{
    DeviceRecordData d;
    d.channelCount = count;
    for (int c = 0; c < count; ++c)
        d.workingBlocks[static_cast<size_t>(c)] = DefaultBlock();
    return d;
}

TEST(DeviceRecord, ChannelCountComesFromTheLowFourBitsOfTheChannelWord)
{
    struct Case {
        uint16_t word;
        int32_t count;
    };
    const std::vector<Case> cases = {
        {0x0000, 1}, {0x000F, 15}, {0x0012, 2}, {0x0010, 1}, {0x0003, 3}, {0xFFF5, 5},
    };
    for (const Case& c : cases) {
        DeviceRecordData d;
        d.deviceInfo.bytes[4] = static_cast<uint8_t>(c.word & 0xFF);
        d.deviceInfo.bytes[5] = static_cast<uint8_t>(c.word >> 8);
        EXPECT_EQ(UpdateChannelCount(d), c.count) << std::hex << c.word;
        EXPECT_EQ(d.channelCount, c.count);
    }
}

TEST(DeviceRecord, PutChannelBlockTakesTheAnalogOutputFromOtherChannels)
{
    struct Case {
        uint8_t edited, other, otherAfter;
    };
    const std::vector<Case> cases = {
        {0x10, 0x13, 0x03}, // the same output: taken away, input bits kept
        {0x10, 0x93, 0x83}, // the output invert bit is not part of the output
        {0x10, 0x23, 0x23}, // another output stays
        {0x00, 0x03, 0x03}, // no output on either: nothing to take
    };
    for (const Case& c : cases) {
        DeviceRecordData d = RecordWithChannels(2);
        d.workingBlocks[1].ioConfig = c.other;
        ChannelParameterBlock edited = DefaultBlock();
        edited.ioConfig = c.edited;
        EXPECT_EQ(PutChannelBlock(d, edited, 0), S_OK);
        EXPECT_EQ(d.workingBlocks[1].ioConfig, c.otherAfter)
            << int(c.edited) << "/" << int(c.other);
        EXPECT_EQ(d.workingBlocks[0].ioConfig, c.edited);
    }
}

TEST(DeviceRecord, PutChannelBlockTakesSwitchingOutputsFromEnabledSwitchPointsOnly)
{
    DeviceRecordData d = RecordWithChannels(3);
    for (size_t j : {0u, 2u}) {
        ChannelParameterBlock& b = d.workingBlocks[j];
        b.switchState = 0x03; // switch points 0 and 1 enabled, 2 disabled
        b.switchPoints[0].outputAssignment = 3;
        b.switchPoints[1].outputAssignment = 1;
        b.switchPoints[2].outputAssignment = 1;
    }
    ChannelParameterBlock edited = DefaultBlock();
    edited.switchState = 0x01; // only switch point 0 enabled, it drives output #1
    edited.switchPoints[0].outputAssignment = 1;
    edited.switchPoints[1].outputAssignment = 2; // disabled: output #2 is not taken
    edited.ioConfig = 0x00;
    EXPECT_EQ(PutChannelBlock(d, edited, 1), S_OK);
    for (size_t j : {0u, 2u}) {
        SCOPED_TRACE(j);
        EXPECT_EQ(d.workingBlocks[j].switchPoints[0].outputAssignment, 2);
        EXPECT_EQ(d.workingBlocks[j].switchPoints[1].outputAssignment, 0);
        EXPECT_EQ(d.workingBlocks[j].switchPoints[2].outputAssignment, 1);
    }
    EXPECT_EQ(d.workingBlocks[1].switchPoints[1].outputAssignment, 2);
    EXPECT_EQ(d.deviceBlocks[0].signature, 0u); // the device copies are not touched
}

TEST(DeviceRecord, PutChannelBlockFailures)
{
    ChannelParameterBlock edited = DefaultBlock();
    edited.ioConfig = 0x10;
    struct Case {
        const char* name;
        int channelCount;
        int channel;
        bool editedValid;
        int invalidChannel; // a working block without signature, -1 for none
        Result expected;
    };
    const std::vector<Case> cases = {
        {"only identified: no channels yet", 0, 0, true, -1, E_INVALIDARG},
        {"index at channelCount", 2, 2, true, -1, E_INVALIDARG},
        {"negative index", 2, -1, true, -1, E_INVALIDARG},
        {"edited block without signature", 2, 0, false, -1, E_INVALIDARG},
        {"target block never read", 2, 1, true, 1, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRecordData d = RecordWithChannels(c.channelCount);
        if (c.invalidChannel >= 0)
            d.workingBlocks[static_cast<size_t>(c.invalidChannel)] = ZeroBlock();
        d.workingBlocks[0].ioConfig = 0x10;
        const DeviceRecordData before = d;
        ChannelParameterBlock block = c.editedValid ? edited : ZeroBlock();
        block.unitText[0] = 'Q';
        EXPECT_EQ(PutChannelBlock(d, block, c.channel), c.expected);
        for (size_t i = 0; i < kMaxChannels; ++i) {
            EXPECT_EQ(0, memcmp(&d.workingBlocks[i], &before.workingBlocks[i], kBlockSize)) << i;
        }
    }
}

TEST(DeviceRecord, PutChannelBlockStopsAtAnotherChannelWithoutSignature)
{
    DeviceRecordData d = RecordWithChannels(4);
    for (auto& b : d.workingBlocks)
        b.ioConfig = 0x10;
    d.workingBlocks[2] = ZeroBlock();
    ChannelParameterBlock edited = DefaultBlock();
    edited.ioConfig = 0x10;
    edited.unitText[0] = 'Q';
    EXPECT_EQ(PutChannelBlock(d, edited, 3), E_UNEXPECTED);
    EXPECT_EQ(d.workingBlocks[3].unitText[0], 'Q'); // stored
    EXPECT_EQ(d.workingBlocks[0].ioConfig, 0x00);   // adjusted before the stop
    EXPECT_EQ(d.workingBlocks[1].ioConfig, 0x00);
    EXPECT_EQ(d.workingBlocks[2].signature, 0u);
}

TEST(DeviceRecord, ResetZeroesEverythingButManagerAndAddress)
{
    DeviceManager manager;
    DeviceRecord& record = manager.Record(7);
    EXPECT_EQ(record.Manager(), &manager);
    EXPECT_EQ(record.Address(), 7);
    record.Update([](DeviceRecordData& d) {
        d = RecordWithChannels(2);
        d.status = S_OK;
        d.displayTags[1] = 5;
        d.pendingChanges = 3;
        d.statusWord = kStatusReread | 0x12;
        d.deviceBlocks[0] = DefaultBlock();
        SetTypeName(d, u"Q5-VRKD");
    });
    EXPECT_EQ(ResetRecord(record, &manager, 300), E_INVALIDARG);
    EXPECT_EQ(record.Status(), S_OK); // unchanged by the refused reset

    EXPECT_EQ(ResetRecord(record, &manager, 7), S_OK);
    const DeviceRecordData d = record.Snapshot();
    EXPECT_EQ(d.status, E_FAIL);
    EXPECT_EQ(d.channelCount, 0);
    EXPECT_EQ(d.pendingChanges, 0);
    EXPECT_EQ(d.statusWord, 0u);
    EXPECT_TRUE(d.typeName.empty());
    for (size_t i = 0; i < kMaxChannels; ++i) {
        EXPECT_EQ(d.workingBlocks[i].signature, 0u);
        EXPECT_EQ(0, memcmp(&d.workingBlocks[i], &d.deviceBlocks[i], kBlockSize));
        EXPECT_EQ(d.displayTags[i], 0);
    }
    const ChannelParameterBlock zero = ZeroBlock();
    EXPECT_EQ(0, memcmp(&d.workingBlocks[0], &zero, kBlockSize));
    EXPECT_EQ(record.Manager(), &manager);
    EXPECT_EQ(record.Address(), 7);
}

TEST(DeviceRecord, TextsAreCutToTheirLimits)
{
    DeviceRecordData d;
    SetTypeName(d, u"ABCDEFGHIJKLMNOPQ");
    EXPECT_EQ(d.typeName, u"ABCDEFGHIJKLMN");
    SetSerialNumber(d, u"20150304-000000-0000-EXTRA");
    EXPECT_EQ(d.serialNumber, u"20150304-000000-0000");
    // A character outside the basic plane that would be cut in half is left out whole.
    SetTypeName(d, u"ABCDEFGHIJKLM\U0001F600");
    EXPECT_EQ(d.typeName, u"ABCDEFGHIJKLM");
}

TEST(DeviceManager, CountDevicesCountsRecordsWithoutFailure)
{
    DeviceManager manager;
    EXPECT_EQ(manager.CountDevices(), 0);
    for (int a : {1, 2, 255})
        manager.Record(a).Update([](DeviceRecordData& d) { d.status = S_OK; });
    manager.Record(3).Update([](DeviceRecordData& d) { d.status = S_FALSE; });
    manager.Record(4).Update([](DeviceRecordData& d) { d.status = E_ABORT; });
    EXPECT_EQ(manager.CountDevices(), 4);
}

} // namespace
