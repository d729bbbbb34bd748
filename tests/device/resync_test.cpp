// The link after a failed exchange, against simulated devices that answer their requests in
// order (a late answer holds back the answers behind it, as a real device's does): every road
// on which a late answer used to be taken for the next request's, on a direct and a bus line,
// each with and without wire timing. Also the health counters these faults leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "device/device_transactions.h"
#include "tests/device/transaction_fixture.h"

namespace {

using namespace std::chrono_literals;

using Param = std::tuple<sim::LineKind, bool>; // line kind, wire timing

std::vector<Frame> OfCommand(const std::vector<Frame>& frames, RequestCommand command)
{
    std::vector<Frame> out;
    for (const Frame& f : frames)
        if (f[1] == static_cast<uint8_t>(FrameKind::Request) &&
            f[4] == static_cast<uint8_t>(command))
            out.push_back(f);
    return out;
}

class ResyncTest : public q5test::DeviceFixtureOn<::testing::TestWithParam<Param>> {
protected:
    // The device identified and its parameters read, with the values of its channels fixed
    // (channel c shows kValue[c]).
    void StartRead()
    {
        ASSERT_NO_FATAL_FAILURE(
            Start(std::get<0>(GetParam()), sim::DeviceConfig{}, std::get<1>(GetParam())));
        for (int c = 0; c < 2; ++c)
            Device()->SetMeasuredValue(c, kValue[c]);
        ASSERT_NO_FATAL_FAILURE(IdentifyAndRead());
        Record().Update([](DeviceRecordData& d) { d.statusWord &= ~kStatusReread; });
        line->ClearReceivedFrames();
    }

    // Every channel's value as the record holds it: in measuredValues and in the working
    // block's currentValue, which the panel sends to the scales and the recorder.
    void ExpectOwnValues()
    {
        const DeviceRecordData d = Record().Snapshot();
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(c);
            EXPECT_EQ(d.measuredValues[c].Value(), kValue[c]);
            EXPECT_EQ(d.workingBlocks[c].currentValue, kValue[c]);
        }
    }

    static constexpr float kValue[2] = {1.25f, 13.5f};
};

// Regression: a channel 0 answer that came after the time-out was taken as channel 1's value,
// and the device's answer to channel 1 as channel 0's in the next poll.
TEST_P(ResyncTest, LateValueAnswerNeverShowsInAnotherChannel)
{
    ASSERT_NO_FATAL_FAILURE(StartRead());
    for (int late = 0; late < 2; ++late) {
        SCOPED_TRACE(late);
        // The answer to channel `late`'s value request comes after the time-out.
        if (late == 1) {
            ASSERT_EQ(ReadValue(Record(), 0), S_OK);
        }
        Device()->InjectFault(sim::Fault::LateAnswer);
        EXPECT_TRUE(Failed(ReadValue(Record(), late)));
        ExpectOwnValues();
        for (int poll = 0; poll < 4; ++poll) {
            EXPECT_EQ(PollDevice(Record()), S_OK);
            EXPECT_EQ(Record().Status(), S_OK);
            ExpectOwnValues();
        }
    }
    const LinkHealth health = manager.RecordHealth(Address());
    EXPECT_GE(health.counts.timeouts, 2u);
    EXPECT_GE(health.counts.resyncs, 2u);
    EXPECT_FALSE(health.outOfStep); // the polls after the fault brought it back in step
}

// Regression (load-params): chunk 56 was refused while chunk 48, with the same eight bytes, was
// answered late once. The retry of 48 took the late answer, the queued answer to that retry
// "verified" chunk 56, and the write reported success for a chunk the device never took.
TEST_P(ResyncTest, RefusedChunkFailsEvenBehindALateAnswerWithTheSameData)
{
    ASSERT_NO_FATAL_FAILURE(StartRead());
    const uint8_t same[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    Record().Update([&](DeviceRecordData& d) {
        std::memcpy(d.workingBlocks[0].Bytes() + 48, same, 8);
        std::memcpy(d.workingBlocks[0].Bytes() + 56, same, 8);
    });
    const ChannelParameterBlock before = Device()->Block(0);
    const int32_t pendingBefore = Record().Snapshot().pendingChanges;
    Device()->RefuseWrites(0, 56, 100);            // the device never takes chunk 56
    Device()->InjectFault(sim::Fault::LateAnswer); // the first write of chunk 48

    EXPECT_TRUE(Failed(WriteBlock(Record(), 0)));
    EXPECT_TRUE(Failed(Record().Status()));
    const DeviceRecordData d = Record().Snapshot();
    EXPECT_EQ(d.pendingChanges - pendingBefore, 1); // chunk 48 only
    const ChannelParameterBlock onDevice = Device()->Block(0);
    EXPECT_EQ(0, std::memcmp(onDevice.Bytes() + 48, same, 8));
    EXPECT_EQ(0, std::memcmp(onDevice.Bytes() + 56, before.Bytes() + 56, 8));
    // The device copy holds what the device holds, so the chunk is sent again next time.
    EXPECT_EQ(0, std::memcmp(d.deviceBlocks[0].Bytes() + 56, before.Bytes() + 56, 8));
    line->ClearReceivedFrames();
    EXPECT_TRUE(Failed(WriteAllParameters(Record())));
    size_t at56 = 0;
    for (const Frame& f : OfCommand(Sent(), RequestCommand::WriteChannelBlock))
        at56 += f[6] == 56 ? 1 : 0;
    EXPECT_EQ(at56, static_cast<size_t>(kChunkAttempts));
    EXPECT_GE(manager.RecordHealth(Address()).counts.echoMismatches, 3u);
}

// Regression: a late value answer, arriving as the device reported a parameter change, became
// frame 0 of the re-read block: the block was stored shifted by 16 bytes and every later edit
// was refused.
TEST_P(ResyncTest, StaleFrameNeverBecomesBlockFrameZero)
{
    ASSERT_NO_FATAL_FAILURE(StartRead());
    ChannelParameterBlock changed = Device()->Block(1);
    SetScaleName(changed, u"Flow");
    Device()->ChangeOnDevice(1, changed);
    Device()->InjectFault(sim::Fault::LateAnswer); // channel 0's value in the next poll
    for (int poll = 0; poll < 3; ++poll)
        PollDevice(Record());
    const DeviceRecordData d = Record().Snapshot();
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(IsValidBlock(d.workingBlocks[c]));
        EXPECT_TRUE(IsValidBlock(d.deviceBlocks[c]));
        EXPECT_TRUE(q5test::SameParameters(d.deviceBlocks[c], Device()->Block(c)));
    }
    EXPECT_EQ(GetScaleName(d.workingBlocks[1]), u"Flow");
    EXPECT_NE(d.statusWord & kStatusReread, 0u);
    ExpectOwnValues();
    // Every edit is taken again.
    Record().Update([](DeviceRecordData& r) { r.workingBlocks[1].windowTo = 17.0f; });
    EXPECT_EQ(WriteAllParameters(Record()), S_OK);
    EXPECT_EQ(Device()->Block(1).windowTo, 17.0f);
}

// Regression: the second Identify took the late answer to the first, ReadDeviceInfo took the
// answer to the second Identify (family 'Q'), and the device was not found.
TEST_P(ResyncTest, LateIdentifyAnswerDoesNotLoseTheDevice)
{
    ASSERT_NO_FATAL_FAILURE(
        Start(std::get<0>(GetParam()), sim::DeviceConfig{}, std::get<1>(GetParam())));
    Device()->InjectFault(sim::Fault::LateAnswer);
    EXPECT_EQ(IdentifyDevice(Record()), S_OK);
    const DeviceRecordData d = Record().Snapshot();
    EXPECT_EQ(d.deviceInfo.FamilyCode(), 16);
    EXPECT_EQ(d.typeName, u"Q5-VRKD-UV-P10");
    EXPECT_EQ(d.serialNumber, u"20150304-000000-0000");
    EXPECT_EQ(d.identAnswer[1], static_cast<uint8_t>(FrameKind::Identify));
    const LinkHealth health = manager.RecordHealth(Address());
    EXPECT_EQ(health.counts.timeouts, 1u);
    EXPECT_EQ(health.counts.resyncs, 1u);
    EXPECT_EQ(health.counts.staleAnswers, 0u); // the drain took the late answer
}

// The cost: nothing on the sound path, one in-step check after a failure.
TEST_P(ResyncTest, OneInStepCheckAfterAFailureAndNoneOtherwise)
{
    ASSERT_NO_FATAL_FAILURE(StartRead());
    const LinkHealth start = manager.RecordHealth(Address());
    EXPECT_EQ(PollDevice(Record()), S_OK);
    EXPECT_EQ(Sent().size(), 2u); // two value requests, nothing else

    line->ClearReceivedFrames();
    line->InjectFault(sim::Fault::CorruptChecksum); // channel 0's answer
    EXPECT_EQ(PollDevice(Record()), S_OK);
    std::vector<Frame> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][4], static_cast<uint8_t>(RequestCommand::ReadMeasuredValue));
    EXPECT_EQ(sent[1][4], static_cast<uint8_t>(RequestCommand::ReadSerialNumber));
    EXPECT_EQ(sent[1][5], 0);
    EXPECT_EQ(sent[2][4], static_cast<uint8_t>(RequestCommand::ReadMeasuredValue));
    EXPECT_FALSE(manager.IsOutOfStep());

    line->ClearReceivedFrames();
    EXPECT_EQ(PollDevice(Record()), S_OK);
    EXPECT_EQ(Sent().size(), 2u);
    ExpectOwnValues();

    const LinkHealth health = manager.RecordHealth(Address());
    EXPECT_EQ(health.counts.exchanges - start.counts.exchanges, 2u + 3u + 2u);
    EXPECT_EQ(health.counts.checksumFailures - start.counts.checksumFailures, 1u);
    EXPECT_EQ(health.counts.resyncs - start.counts.resyncs, 1u);
    EXPECT_EQ(health.counts.timeouts, start.counts.timeouts);
    EXPECT_EQ(health.latencySamples - start.latencySamples, 2u + 2u + 2u);
    EXPECT_GT(health.latencyMin.count(), 0);
    EXPECT_LE(health.latencyMin, health.latencyMedian);
    EXPECT_LE(health.latencyMedian, health.latencyMax);
    EXPECT_LT(health.latencyMax, 150ms);
    EXPECT_GE(health.lastGoodAge.count(), 0);
    EXPECT_LT(health.lastGoodAge, 1000ms);
}

// A device whose answers no longer carry its serial number is not taken for the record's
// device: the in-step check fails and nothing is sent after it.
TEST_P(ResyncTest, InStepCheckRefusesAnotherDevice)
{
    ASSERT_NO_FATAL_FAILURE(StartRead());
    Record().Update([](DeviceRecordData& d) { d.serialFirstHalf[0] ^= 0xFF; });
    line->InjectFault(sim::Fault::DropAnswer);
    EXPECT_TRUE(Failed(ReadValue(Record(), 0)));
    line->ClearReceivedFrames();
    LinkEvent failure = LinkEvent::Exchange;
    Frame request, answer;
    BuildRequest(request, Address(), RequestCommand::ReadDeviceInfo, 0);
    EXPECT_EQ(manager.Transact(request, answer, AnswerCheck::None, &failure), E_FAIL);
    EXPECT_EQ(failure, LinkEvent::StaleAnswer);
    EXPECT_TRUE(manager.IsOutOfStep());
    const std::vector<Frame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][4], static_cast<uint8_t>(RequestCommand::ReadSerialNumber));
    EXPECT_EQ(manager.RecordHealth(Address()).counts.staleAnswers, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    LinesAndTiming, ResyncTest,
    ::testing::Combine(::testing::Values(sim::LineKind::Direct, sim::LineKind::Bus),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == sim::LineKind::Bus ? "Bus" : "Direct") +
               (std::get<1>(info.param) ? "WireTimed" : "Instant");
    });

} // namespace
