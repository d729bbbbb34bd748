// The conversations with one device against simulated devices on pseudo-terminals:
// identification, block reads and differential writes, measured values, storing, calibration
// and the poll.
#include "device/device_transactions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "device/worker_thread.h"
#include "platform/byte_order.h"
#include "platform/port_map.h"
#include "sim/simulator.h"
#include "tests/device/transaction_fixture.h"

namespace {

using q5test::DeviceFixture;
using q5test::SameParameters;
using namespace std::chrono_literals;

// The requests of the given command among the frames, in order.
std::vector<Frame> OfCommand(const std::vector<Frame>& frames, RequestCommand command)
{
    std::vector<Frame> out;
    for (const Frame& f : frames) {
        if (f[1] == static_cast<uint8_t>(FrameKind::Request) &&
            f[4] == static_cast<uint8_t>(command))
            out.push_back(f);
    }
    return out;
}

std::vector<int> ChunkOffsets(const std::vector<Frame>& frames)
{
    std::vector<int> offsets;
    for (const Frame& f : OfCommand(frames, RequestCommand::WriteChannelBlock))
        offsets.push_back(f[6]);
    return offsets;
}

// Every field but status is as ResetRecord left it.
void ExpectOnlyStatusSet(const DeviceRecordData& d)
{
    EXPECT_EQ(d.identAnswer, Frame{});
    EXPECT_EQ(d.deviceInfo, DeviceInfo{});
    EXPECT_TRUE(d.typeName.empty());
    EXPECT_TRUE(d.serialNumber.empty());
    EXPECT_EQ(d.pendingChanges, 0);
    EXPECT_EQ(d.channelCount, 0);
    EXPECT_EQ(d.statusWord, 0u);
    const ChannelParameterBlock zero = ZeroBlock();
    for (int c = 0; c < kMaxChannels; ++c) {
        EXPECT_EQ(0, std::memcmp(d.workingBlocks[c].Bytes(), zero.Bytes(), kBlockSize)) << c;
        EXPECT_EQ(0, std::memcmp(d.deviceBlocks[c].Bytes(), zero.Bytes(), kBlockSize)) << c;
        EXPECT_EQ(d.measuredValues[c], MeasuredValue{}) << c;
    }
}

TEST(TransactionsWithoutLine, RefuseARecordWithoutManagerAndAnUnknownLine)
{
    DeviceRecord lone; // no manager
    ChannelParameterBlock block{};
    struct Case {
        const char* name;
        std::function<Result(DeviceRecord&)> run;
        Result withoutManager;
        Result portClosed; // a manager whose port was never opened (line mode Undetected)
    };
    const std::vector<Case> cases = {
        {"IdentifyDevice", [](DeviceRecord& r) { return IdentifyDevice(r); }, E_HANDLE, E_HANDLE},
        {"ReadBlock", [&](DeviceRecord& r) { return ReadBlock(r, 0, &block); }, E_HANDLE, E_HANDLE},
        {"ReadAllParameters", [](DeviceRecord& r) { return ReadAllParameters(r); }, E_HANDLE,
         E_NOTIMPL},
        {"ReadValue", [](DeviceRecord& r) { return ReadValue(r, 0); }, E_HANDLE, E_HANDLE},
        {"WriteBlock", [](DeviceRecord& r) { return WriteBlock(r, 0); }, E_HANDLE, E_NOTIMPL},
        {"WriteAllParameters", [](DeviceRecord& r) { return WriteAllParameters(r); }, E_HANDLE,
         E_FAIL},
        {"StoreDeviceParameters", [](DeviceRecord& r) { return StoreDeviceParameters(r); },
         E_HANDLE, E_HANDLE},
        {"CalibrateChannel", [](DeviceRecord& r) { return CalibrateChannel(r, 0, 1.0f); }, E_HANDLE,
         E_HANDLE},
        {"PollDevice", [](DeviceRecord& r) { return PollDevice(r); }, E_POINTER, E_FAIL},
        {"RefreshDevice", [](DeviceRecord& r) { return RefreshDevice(r); }, E_HANDLE, E_NOTIMPL},
    };
    DeviceManager closed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(lone), c.withoutManager);
        ExpectOnlyStatusSet(lone.Snapshot());
        EXPECT_EQ(lone.Status(), E_FAIL); // untouched
        DeviceRecord& record = closed.Record(1);
        ResetRecord(record, &closed, 1);
        EXPECT_EQ(c.run(record), c.portClosed);
    }
    // Only the operations that reached the line mode test leave E_NOTIMPL in status.
    DeviceRecord& record = closed.Record(1);
    ResetRecord(record, &closed, 1);
    EXPECT_EQ(WriteBlock(record, 0), E_NOTIMPL);
    EXPECT_EQ(record.Status(), E_NOTIMPL);
}

class TransactionTest : public DeviceFixture {
protected:
    // A direct line whose device is identified (its channel count known).
    void StartIdentified()
    {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_EQ(IdentifyDevice(Record()), S_OK);
        line->ClearReceivedFrames();
    }
};
class LineKindTest : public q5test::DeviceFixtureOn<::testing::TestWithParam<sim::LineKind>> {};

TEST_F(TransactionTest, ChannelOutsideTheRecordIsRefusedWithoutAnExchange)
{
    Start();
    ChannelParameterBlock block{};
    for (int channel : {-1, kMaxChannels, 255}) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(ReadBlock(Record(), channel, &block), E_INVALIDARG);
        EXPECT_EQ(ReadValue(Record(), channel), E_INVALIDARG);
        EXPECT_EQ(WriteBlock(Record(), channel), E_INVALIDARG);
        EXPECT_EQ(CalibrateChannel(Record(), channel, 1.0f), E_INVALIDARG);
    }
    EXPECT_EQ(ReadBlock(Record(), 0, nullptr), E_INVALIDARG);
    EXPECT_TRUE(Sent().empty());
}

TEST_P(LineKindTest, IdentifiesTheDevice)
{
    sim::DeviceConfig device;
    device.typeName = "Q5-\xC3\x9C-14-BYTES"; // "Q5-Ü-14-BYTES": 14 bytes, 13 characters
    device.serialNumber = "0123456789ABCDEFGHIJKLMNOPQRSTU"; // 31 bytes: 20 characters kept
    Start(GetParam(), device);
    EXPECT_EQ(IdentifyDevice(Record()), S_OK);
    const DeviceRecordData d = Record().Snapshot();
    EXPECT_EQ(d.status, S_OK);
    EXPECT_EQ(d.typeName, u"Q5-\u00DC-14-BYTES");
    EXPECT_EQ(d.serialNumber, u"0123456789ABCDEFGHIJ");
    EXPECT_EQ(d.deviceInfo.FamilyCode(), 16);
    EXPECT_EQ(d.deviceInfo.ChannelWord() & 0x0F, 2);
    EXPECT_EQ(d.identAnswer[1], static_cast<uint8_t>(FrameKind::Identify));
    EXPECT_EQ(d.identAnswer[4], 'Q');
    EXPECT_EQ(d.channelCount, 0); // identification reads no blocks
    EXPECT_FALSE(IsValidBlock(d.workingBlocks[0]));

    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0][1], static_cast<uint8_t>(FrameKind::Identify));
    EXPECT_EQ(sent[0][3], Address());
    EXPECT_EQ(sent[1][4], static_cast<uint8_t>(RequestCommand::ReadDeviceInfo));
    EXPECT_EQ(sent[2][4], static_cast<uint8_t>(RequestCommand::ReadSerialNumber));
    EXPECT_EQ(sent[2][5], 0);
    EXPECT_EQ(sent[3][4], static_cast<uint8_t>(RequestCommand::ReadSerialNumber));
    EXPECT_EQ(sent[3][5], 1);
}

TEST_F(TransactionTest, IdentificationWhereNothingAnswersTriesTwice)
{
    Start(sim::LineKind::Bus);
    DeviceRecord& empty = manager.Record(7); // the bus has a device at address 1 only
    const Result r = IdentifyDevice(empty);
    EXPECT_TRUE(Failed(r));
    EXPECT_EQ(empty.Status(), r);
    ExpectOnlyStatusSet(empty.Snapshot());
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    for (const Frame& f : sent) {
        EXPECT_EQ(f[1], static_cast<uint8_t>(FrameKind::Identify));
        EXPECT_EQ(f[3], 7);
    }
}

TEST_F(TransactionTest, DeviceOfAnotherFamilyIsRefusedBeforeItsSerialNumber)
{
    sim::DeviceConfig device;
    device.familyCode = 0x11;
    Start(sim::LineKind::Direct, device);
    EXPECT_EQ(IdentifyDevice(Record()), E_FAIL);
    EXPECT_EQ(Record().Status(), E_FAIL);
    ExpectOnlyStatusSet(Record().Snapshot());
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1][4], static_cast<uint8_t>(RequestCommand::ReadDeviceInfo));
    EXPECT_TRUE(OfCommand(sent, RequestCommand::ReadSerialNumber).empty());
}

TEST_F(TransactionTest, ReadAllParametersReadsBlocksThenValuesInChannelOrder)
{
    Start();
    ASSERT_EQ(IdentifyDevice(Record()), S_OK);
    line->ClearReceivedFrames();
    EXPECT_EQ(ReadAllParameters(Record()), S_OK);

    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 4u);
    const std::pair<RequestCommand, int> expected[] = {
        {RequestCommand::ReadChannelBlock, 0},
        {RequestCommand::ReadChannelBlock, 1},
        {RequestCommand::ReadMeasuredValue, 0},
        {RequestCommand::ReadMeasuredValue, 1},
    };
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i][4], static_cast<uint8_t>(expected[i].first));
        const size_t channelByte = expected[i].first == RequestCommand::ReadChannelBlock ? 5 : 6;
        EXPECT_EQ(sent[i][channelByte], expected[i].second);
    }

    const DeviceRecordData d = Record().Snapshot();
    EXPECT_EQ(d.channelCount, 2);
    EXPECT_EQ(d.statusWord, Device()->ChangeState());
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(SameParameters(d.deviceBlocks[c], Device()->Block(c)));
        EXPECT_TRUE(SameParameters(d.workingBlocks[c], d.deviceBlocks[c]));
        EXPECT_EQ(d.workingBlocks[c].currentValue, d.measuredValues[c].Value());
        EXPECT_EQ(d.workingBlocks[c].secondaryValue, d.measuredValues[c].SecondaryValue());
    }
}

TEST_F(TransactionTest, FailedBlockReadFailsTheRefreshButTheOtherBlocksAreRead)
{
    Start();
    ASSERT_EQ(IdentifyDevice(Record()), S_OK);
    line->ClearReceivedFrames();
    line->InjectFault(sim::Fault::CorruptChecksum); // block 0's first answer fails its check
    EXPECT_EQ(RefreshDevice(Record()), E_FAIL);
    const DeviceRecordData d = Record().Snapshot();
    EXPECT_EQ(d.status, E_FAIL);
    EXPECT_FALSE(IsValidBlock(d.workingBlocks[0])); // nothing of the cut read is stored
    EXPECT_FALSE(IsValidBlock(d.deviceBlocks[0]));
    EXPECT_TRUE(IsValidBlock(d.workingBlocks[1]));
    EXPECT_EQ(d.statusWord & kStatusReread, 0u);
    const auto sent = Sent();
    EXPECT_EQ(OfCommand(sent, RequestCommand::ReadChannelBlock).size(), 2u);
    EXPECT_TRUE(OfCommand(sent, RequestCommand::ReadMeasuredValue).empty());

    EXPECT_EQ(RefreshDevice(Record()), S_OK);
    EXPECT_EQ(Record().Status(), S_OK);
    EXPECT_NE(Record().Snapshot().statusWord & kStatusReread, 0u);
}

TEST_F(TransactionTest, ReadValueTakesValuesAsReceivedAndOnlyTheOutputBits)
{
    StartIdentified();
    ASSERT_EQ(RefreshDevice(Record()), S_OK);
    // Channel 0: switch points 0 (3.0, output #1) and 1 (4.0, output #2) enabled, 2 disabled.
    struct Case {
        float value;
        uint8_t switchState;
    };
    // Both switch points are inverted: on at or below their value.
    const Case cases[] = {
        {3.5f, 0x23}, {4.5f, 0x03}, {1.0f, 0x33}, {25.0f, 0x03}, // 25 V: above the range, kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Device()->SetMeasuredValue(0, c.value);
        ASSERT_EQ(ReadValue(Record(), 0), S_OK);
        const DeviceRecordData d = Record().Snapshot();
        EXPECT_EQ(d.measuredValues[0].Value(), c.value);
        EXPECT_EQ(d.workingBlocks[0].currentValue, c.value);
        EXPECT_EQ(d.workingBlocks[0].secondaryValue, d.measuredValues[0].SecondaryValue());
        EXPECT_EQ(d.workingBlocks[0].switchState, c.switchState);
        EXPECT_EQ(d.workingBlocks[0].switchState >> 4, d.measuredValues[0].OutputStates() & 3);
        EXPECT_EQ(d.status, S_OK);
    }
    line->InjectFault(sim::Fault::CorruptChecksum);
    const MeasuredValue before = Record().Snapshot().measuredValues[0];
    EXPECT_EQ(ReadValue(Record(), 0), E_FAIL);
    EXPECT_EQ(Record().Status(), E_FAIL);
    EXPECT_EQ(Record().Snapshot().measuredValues[0], before);
}

TEST_F(TransactionTest, WriteBlockSendsOnlyTheChunksThatDiffer)
{
    StartIdentified();
    struct Case {
        const char* name;
        std::function<void(DeviceRecordData&)> edit;
        std::vector<int> offsets;
    };
    std::vector<int> all;
    for (int o = 0; o < 256; o += 8)
        all.push_back(o);
    const std::vector<Case> cases = {
        {"one byte at 42",
         [](DeviceRecordData& d) { d.workingBlocks[0].Bytes()[42] ^= 0x5A; },
         {40}},
        {"first and last chunk",
         [](DeviceRecordData& d) {
             d.workingBlocks[0].windowFrom = 1.5f;
             d.workingBlocks[0].deviceFC = 2.5f;
         },
         {0, 248}},
        {"no device copy", [](DeviceRecordData& d) { d.deviceBlocks[0] = ZeroBlock(); }, all},
        {"only the live values",
         [](DeviceRecordData& d) {
             d.workingBlocks[0].currentValue += 1.0f;
             d.workingBlocks[0].secondaryValue += 1.0f;
         },
         {}},
        {"only bytes 224 to 231",
         [](DeviceRecordData& d) { d.workingBlocks[0].reservedE0[3] ^= 0xFF; },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RefreshDevice(Record()), S_OK);
        Record().Update(c.edit);
        const DeviceRecordData before = Record().Snapshot();
        line->ClearReceivedFrames();
        EXPECT_EQ(WriteBlock(Record(), 0), S_OK);
        const auto sent = Sent();
        EXPECT_EQ(ChunkOffsets(sent), c.offsets);
        const DeviceRecordData after = Record().Snapshot();
        EXPECT_EQ(after.status, S_OK);
        EXPECT_EQ(after.pendingChanges - before.pendingChanges,
                  static_cast<int32_t>(c.offsets.size()));
        // The device copy takes the accepted chunks and keeps every other byte.
        for (int o = 0; o < 256; o += 8) {
            const bool sentChunk =
                std::find(c.offsets.begin(), c.offsets.end(), o) != c.offsets.end();
            const uint8_t* expected =
                (sentChunk ? before.workingBlocks[0] : before.deviceBlocks[0]).Bytes() + o;
            EXPECT_EQ(0, std::memcmp(after.deviceBlocks[0].Bytes() + o, expected, 8)) << o;
        }
        for (const Frame& f : OfCommand(sent, RequestCommand::WriteChannelBlock)) {
            EXPECT_EQ(f[5], 0);
            EXPECT_EQ(f[7], 8);
            EXPECT_EQ(0,
                      std::memcmp(f.bytes.data() + 8, before.workingBlocks[0].Bytes() + f[6], 8));
            EXPECT_EQ(LoadU32(f.bytes.data() + 16), 0u);
        }
        // What was sent is what the device now holds.
        const ChannelParameterBlock onDevice = Device()->Block(0);
        for (int o : c.offsets)
            EXPECT_EQ(0, std::memcmp(onDevice.Bytes() + o, before.workingBlocks[0].Bytes() + o, 8))
                << o;
    }

    Record().Update([](DeviceRecordData& d) { d.workingBlocks[1] = ZeroBlock(); });
    const Result statusBefore = Record().Status();
    EXPECT_EQ(WriteBlock(Record(), 1), E_INVALIDARG);
    EXPECT_EQ(Record().Status(), statusBefore);
}

// Regression: the device copy kept its old bytes after a write, so an edit undone before the
// next read compared equal to it and the device kept the edit.
TEST_F(TransactionTest, EditUndoneBeforeTheNextReadIsWrittenBack)
{
    StartIdentified();
    ASSERT_EQ(RefreshDevice(Record()), S_OK);
    const ChannelParameterBlock original = Record().Snapshot().workingBlocks[0];
    Record().Update([](DeviceRecordData& d) { d.workingBlocks[0].windowTo = 7.0f; });
    ASSERT_EQ(WriteBlock(Record(), 0), S_OK);
    EXPECT_EQ(Device()->Block(0).windowTo, 7.0f);

    line->ClearReceivedFrames();
    Record().Update([&](DeviceRecordData& d) { d.workingBlocks[0].windowTo = original.windowTo; });
    ASSERT_EQ(WriteBlock(Record(), 0), S_OK);
    EXPECT_EQ(ChunkOffsets(Sent()), std::vector<int>{8});
    EXPECT_EQ(Device()->Block(0).windowTo, original.windowTo);
}

// Regression: a chunk refused three times early in the block was reported as success when a
// later chunk went through, so the edit was silently lost. The device refuses by answering with
// the bytes it keeps.
TEST_F(TransactionTest, ChunkRefusedThreeTimesFailsTheWrite)
{
    StartIdentified();
    struct Case {
        int faults;
        Result result;
        size_t framesAt40;
        int accepted;
    };
    const Case cases[] = {
        {2, S_OK, 3, 2},   // the third attempt gets through
        {3, E_FAIL, 3, 1}, // lost: the write fails, the chunk at 96 is still sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        ASSERT_EQ(RefreshDevice(Record()), S_OK);
        Record().Update([](DeviceRecordData& d) { d.workingBlocks[0].Bytes()[42] ^= 0x01; });
        // A name of its own per case, so that the chunk at 96 differs from the last case's.
        const std::u16string name = c.faults == 2 ? u"Name-2" : u"Name-3";
        Record().Update([&](DeviceRecordData& d) { SetScaleName(d.workingBlocks[0], name); });
        const int32_t pendingBefore = Record().Snapshot().pendingChanges;
        line->ClearReceivedFrames();
        Device()->RefuseWrites(0, 40, c.faults);
        EXPECT_EQ(WriteBlock(Record(), 0), c.result);
        EXPECT_EQ(Record().Status(), c.result);
        EXPECT_EQ(Record().Snapshot().pendingChanges - pendingBefore, c.accepted);
        const std::vector<int> offsets = ChunkOffsets(Sent());
        EXPECT_EQ(static_cast<size_t>(std::count(offsets.begin(), offsets.end(), 40)),
                  c.framesAt40);
        EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 96), 1);
        EXPECT_EQ(offsets.back(), 96);
    }
    // The block is still different from the device copy: the whole write fails with it.
    Device()->RefuseWrites(0, 40, 3);
    EXPECT_EQ(WriteAllParameters(Record()), E_FAIL);
    EXPECT_EQ(WriteAllParameters(Record()), S_OK);
}

TEST_F(TransactionTest, PollAfterAStoreRecordsTheNewStateWithoutARead)
{
    StartIdentified();
    ASSERT_EQ(RefreshDevice(Record()), S_OK);
    Record().Update([](DeviceRecordData& d) {
        d.statusWord &= ~kStatusReread; // shown by the main window
        d.workingBlocks[0].windowTo = 8.0f;
    });
    ASSERT_EQ(WriteAllParameters(Record()), S_OK);
    ASSERT_GT(Record().Snapshot().pendingChanges, 0);
    const uint8_t stateBefore = Device()->ChangeState();

    EXPECT_EQ(StoreDeviceParameters(Record()), S_OK);
    EXPECT_EQ(Device()->StoreCount(), 1);
    DeviceRecordData d = Record().Snapshot();
    EXPECT_EQ(d.pendingChanges, 0);
    EXPECT_NE(d.statusWord & kStatusStored, 0u);
    ASSERT_NE(Device()->ChangeState(), stateBefore); // the device reports its store

    line->ClearReceivedFrames();
    EXPECT_EQ(PollDevice(Record()), S_OK);
    const auto sent = Sent();
    EXPECT_TRUE(OfCommand(sent, RequestCommand::ReadChannelBlock).empty());
    EXPECT_EQ(OfCommand(sent, RequestCommand::ReadMeasuredValue).size(), 2u);
    d = Record().Snapshot();
    EXPECT_EQ(d.statusWord & kStatusChangeStateMask, Device()->ChangeState());
    EXPECT_EQ(d.statusWord & (kStatusStored | kStatusReread), 0u);
    EXPECT_EQ(d.workingBlocks[0].windowTo, 8.0f);
}

TEST_F(TransactionTest, PollReadsEverythingAgainAfterAChangeOnTheDevice)
{
    Start();
    ASSERT_EQ(IdentifyDevice(Record()), S_OK);
    // A device never read: its change state differs from the record's 0 at the first poll.
    EXPECT_EQ(PollDevice(Record()), S_OK);
    DeviceRecordData d = Record().Snapshot();
    EXPECT_EQ(d.channelCount, 2);
    EXPECT_TRUE(IsValidBlock(d.workingBlocks[1]));
    EXPECT_NE(d.statusWord & kStatusReread, 0u);
    Record().Update([](DeviceRecordData& r) { r.statusWord &= ~kStatusReread; });

    line->ClearReceivedFrames();
    EXPECT_EQ(PollDevice(Record()), S_OK); // nothing changed
    EXPECT_TRUE(OfCommand(Sent(), RequestCommand::ReadChannelBlock).empty());
    EXPECT_EQ(Record().Snapshot().statusWord & kStatusReread, 0u);

    ChannelParameterBlock changed = Device()->Block(1);
    SetScaleName(changed, u"Flow");
    Device()->ChangeOnDevice(1, changed);
    line->ClearReceivedFrames();
    EXPECT_EQ(PollDevice(Record()), S_OK);
    EXPECT_EQ(OfCommand(Sent(), RequestCommand::ReadChannelBlock).size(), 2u);
    d = Record().Snapshot();
    EXPECT_EQ(GetScaleName(d.workingBlocks[1]), u"Flow");
    EXPECT_EQ(GetScaleName(d.deviceBlocks[1]), u"Flow");
    EXPECT_NE(d.statusWord & kStatusReread, 0u);
    EXPECT_EQ(d.statusWord & kStatusChangeStateMask, Device()->ChangeState());
}

TEST_F(TransactionTest, CalibrationFrameCarriesChannelStampAndReference)
{
    StartIdentified();
    ASSERT_EQ(RefreshDevice(Record()), S_OK);
    const uint32_t before = CalibrationTimeStampNow();
    EXPECT_EQ(CalibrateChannel(Record(), 1, 12.5f), S_OK);
    const uint32_t after = CalibrationTimeStampNow();
    const auto calibrations = Device()->Calibrations();
    ASSERT_EQ(calibrations.size(), 1u);
    const Frame& f = calibrations[0];
    EXPECT_EQ(f[1], static_cast<uint8_t>(FrameKind::Request));
    EXPECT_EQ(f[3], Address());
    EXPECT_EQ(f[4], static_cast<uint8_t>(RequestCommand::Calibrate));
    EXPECT_EQ(f[5], 0);
    EXPECT_EQ(f[6], 1);
    EXPECT_EQ(f[7], 0);
    const uint32_t stamp = LoadU32(f.bytes.data() + 8);
    EXPECT_TRUE(stamp == before || stamp == after) << std::hex << stamp;
    EXPECT_EQ(LoadF32(f.bytes.data() + 12), 12.5f);
    EXPECT_EQ(LoadU32(f.bytes.data() + 16), 0u); // 0.0f
    EXPECT_EQ(Record().Snapshot().pendingChanges, 1);
    EXPECT_EQ(Record().Status(), S_OK);

    line->InjectFault(sim::Fault::CorruptChecksum);
    EXPECT_EQ(CalibrateChannel(Record(), 0, 1.0f), E_FAIL);
    EXPECT_EQ(Record().Snapshot().pendingChanges, 1);
}

// The poll thread places its requests between the chunks of a write; every chunk still lands.
TEST_F(TransactionTest, PollBetweenTheChunksOfAWriteLosesNothing)
{
    StartIdentified();
    ASSERT_EQ(RefreshDevice(Record()), S_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        while (!stop) {
            if (Succeeded(PollDevice(Record())))
                ++polls;
            std::this_thread::sleep_for(5ms); // the main window waits 40 ms
        }
    });
    Record().Update([](DeviceRecordData& d) {
        d.deviceBlocks[0] = ZeroBlock();
        d.deviceBlocks[1] = ZeroBlock();
        SetScaleName(d.workingBlocks[0], u"Level");
    });
    const Result written = WriteAllParameters(Record());
    stop = true;
    poller.join();
    EXPECT_EQ(written, S_OK);
    EXPECT_EQ(Record().Snapshot().pendingChanges, 64);
    EXPECT_GT(polls, 0);
    EXPECT_EQ(GetScaleName(Device()->Block(0)), u"Level");
}

INSTANTIATE_TEST_SUITE_P(LineKinds, LineKindTest,
                         ::testing::Values(sim::LineKind::Direct, sim::LineKind::Bus),
                         [](const auto& info) {
                             return info.param == sim::LineKind::Bus ? "Bus" : "Direct";
                         });

} // namespace
