/*
 * Creates simulated lines inside the test process and talks to them as a program would, through a
 * terminal client opened on the line's slave path. A test sends request frames and compares the
 * answers with what the line recorded and with the state read directly from its simulated device.
 * The flag given to Exchange must fit the line: true on a bus, which echoes each request before
 * the answer, false on a direct line. Silence is proved by a short read that stays empty, so those
 * tests depend on answers normally arriving well within that time.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "platform/byte_order.h"
#include "sim/simulator.h"
#include "termios_client.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace simtest;
using sim::Fault;
using sim::LineKind;

// One device with default values. Its address is left alone here; the created line reports it as
// 252.
sim::LineConfig DirectConfig()
{
    sim::LineConfig config;
    config.kind = LineKind::Direct;
    config.devices = {sim::DeviceConfig{}};
    return config;
}

// Serial numbers follow the position in the list, not the address: {1, 2, 8} gives address 8 the
// number SN-3. Repeated addresses are passed on as they are, which the test of refused
// configurations uses.
sim::LineConfig BusConfig(std::initializer_list<uint8_t> addresses)
{
    sim::LineConfig config;
    config.kind = LineKind::Bus;
    int n = 0;
    for (uint8_t address : addresses) {
        sim::DeviceConfig device;
        device.address = address;
        device.serialNumber = "SN-" + std::to_string(++n);
        config.devices.push_back(device);
    }
    return config;
}

// Gives the link's target without following it further, and an empty string when there is no link.
// The length comes from readlink's result, as it writes no terminating zero.
std::string ReadLink(const std::string& path)
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

TEST(SimulatedDirectLine, AnswersIdentificationOnlyAt252)
{
    auto line = sim::CreateLine(DirectConfig());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Config().devices.at(0).address, kDirectAddress);
    TermiosClient client(line->SlavePath());
    ASSERT_TRUE(client.IsOpen());

    // Identify: type name in bytes 4..17, kind and address echoed.
    std::vector<Frame> answer = client.Exchange(MakeIdentify(252), false);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(CheckFrame(answer[0]), S_OK);
    EXPECT_EQ(answer[0][1], static_cast<uint8_t>(FrameKind::Identify));
    EXPECT_EQ(answer[0][3], 252);
    // The length is given because the name fills its 14 bytes completely, so a terminating zero
    // cannot be counted on.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer[0].Payload()), 14),
              "Q5-VRKD-UV-P10");

    answer = client.Exchange(MakeRequest(252, RequestCommand::ReadDeviceInfo), false);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0][1], static_cast<uint8_t>(FrameKind::Request));
    DeviceInfo info;
    CopyPayload(answer[0], info);
    const uint8_t expected[6] = {0x10, 0x15, 0x10, 0x10, 0x02, 0x00};
    EXPECT_EQ(std::memcmp(info.bytes.data(), expected, 6), 0);

    std::string serial;
    // The serial number comes in two halves of 16 bytes. The 20 characters here cross the border,
    // 16 in the first answer and 4 in the second; going through c_str() cuts the text at the first
    // zero, while size() still counts both halves.
    for (uint8_t half : {0, 1}) {
        answer = client.Exchange(MakeRequest(252, RequestCommand::ReadSerialNumber, half), false);
        ASSERT_EQ(answer.size(), 1u);
        serial.append(reinterpret_cast<const char*>(answer[0].Payload()), kPayloadSize);
    }
    EXPECT_EQ(std::string(serial.c_str()), "20150304-000000-0000");
    EXPECT_EQ(serial.size(), 32u);

    // Other addresses, and a direct line never echoes.
    for (uint8_t address : {0, 1, 251, 255}) {
        SCOPED_TRACE(address);
        ASSERT_TRUE(client.Send(MakeIdentify(address)));
        // One empty read rules out both an echo and an answer.
        EXPECT_TRUE(client.Read(1, 60ms).empty());
    }
}

TEST(SimulatedBusLine, EchoesEveryByteAndAnswersOnlyItsAddresses)
{
    auto line = sim::CreateLine(BusConfig({1, 2, 8}));
    ASSERT_TRUE(line);
    TermiosClient client(line->SlavePath());

    // A fragment is echoed at once although it is no frame.
    const uint8_t fragment[5] = {9, 8, 7, 6, 5};
    ASSERT_TRUE(client.Write(fragment, sizeof fragment));
    EXPECT_EQ(client.Read(5, 100ms), std::vector<uint8_t>(fragment, fragment + 5));
    std::this_thread::sleep_for(30ms); // longer than the frame gap: the fragment is dropped

    struct Case {
        uint8_t address;
        bool answers;
    };
    for (const Case& c : {Case{1, true}, Case{2, true}, Case{8, true}, Case{3, false},
                          Case{252, false}, Case{0, false}}) {
        SCOPED_TRACE(static_cast<int>(c.address));
        const Frame request = MakeRequest(c.address, RequestCommand::ReadSerialNumber, 0);
        ASSERT_TRUE(client.Send(request));
        // The echo has to be taken off the line first; ReadFrame would otherwise return the
        // request itself as the answer.
        const std::vector<uint8_t> echo = client.Read(kFrameSize, 100ms);
        EXPECT_EQ(echo, std::vector<uint8_t>(request.bytes.begin(), request.bytes.end()));
        // Silent addresses get a shorter wait, since the full time is always used up when nothing
        // comes.
        std::optional<Frame> answer = client.ReadFrame(c.answers ? 300ms : 60ms);
        ASSERT_EQ(answer.has_value(), c.answers);
        if (answer) {
            EXPECT_EQ((*answer)[3], c.address);
            const std::string serial(reinterpret_cast<const char*>(answer->Payload()));
            // Address 8 is the third device in the list, so its serial number is SN-3; the other
            // two have numbers equal to their addresses.
            EXPECT_EQ(serial, "SN-" + std::to_string(c.address == 8 ? 3 : c.address));
        }
    }
}

TEST(SimulatedBusLine, ProbeIsEchoedButNotAnswered)
{
    auto line = sim::CreateLine(BusConfig({1}));
    TermiosClient client(line->SlavePath());
    Frame probe;
    BuildFrame(probe, FrameKind::Probe, 0);
    ASSERT_TRUE(client.Send(probe));
    EXPECT_EQ(client.Read(kFrameSize, 100ms).size(), kFrameSize);
    // The first read took exactly one frame, the echo, so anything that arrives here would be an
    // answer.
    EXPECT_TRUE(client.Read(1, 60ms).empty());
    const std::vector<sim::ReceivedFrame> received = line->ReceivedFrames();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].frame, probe);
}

// Guards against a frame that counts as received only after its echo went out: a caller that
// has read the echo and then clears the received frames (as the tests do after a probe) found it
// recorded later, on a busy machine.
TEST(SimulatedBusLine, AFrameIsRecordedBeforeItsEcho)
{
    auto line = sim::CreateLine(BusConfig({1}));
    TermiosClient client(line->SlavePath());
    Frame probe;
    BuildFrame(probe, FrameKind::Probe, 0);
    // Repeated because the order of recording and echo would go wrong only now and then. The
    // received frames are checked right after the echo, without a pause that could hide a late
    // record.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        line->ClearReceivedFrames();
        ASSERT_TRUE(client.Send(probe));
        ASSERT_EQ(client.Read(kFrameSize, 1000ms).size(), kFrameSize);
        ASSERT_EQ(line->ReceivedFrames().size(), 1u);
    }
}

TEST(SimulatedLine, RefusedRequestsAreRecordedButNotAnswered)
{
    auto line = sim::CreateLine(DirectConfig());
    TermiosClient client(line->SlavePath());
    Frame badChecksum = MakeIdentify(252);
    // Flipping one bit after the frame was built makes its content and checksum disagree.
    badChecksum[0] ^= 1;
    Frame badWrite = MakeRequest(252, RequestCommand::WriteChannelBlock, 0);
    badWrite[6] = 3; // not a multiple of 8
    badWrite[7] = 8;
    // The checksum is made valid again, so that the frame is refused for its offset of 3 and not
    // for the same reason as the one before.
    SetChecksum(badWrite);
    const Frame missingChannel = MakeRequest(252, RequestCommand::ReadChannelBlock, 2);
    const Frame unknownCommand = MakeRequest(252, static_cast<RequestCommand>(99));
    for (const Frame& request : {badChecksum, badWrite, missingChannel, unknownCommand}) {
        ASSERT_TRUE(client.Send(request));
        EXPECT_TRUE(client.Read(1, 60ms).empty());
    }
    // Frames are recorded before they are judged, so even the one with the bad checksum counts.
    EXPECT_EQ(line->ReceivedFrames().size(), 4u);
}

TEST(SimulatedLine, PartialFrameIsDiscardedAfterAGap)
{
    auto line = sim::CreateLine(DirectConfig());
    TermiosClient client(line->SlavePath());
    const Frame request = MakeIdentify(252);
    // 7 of a frame's 20 bytes; the pause that follows is longer than the gap after which the line
    // drops an unfinished frame.
    ASSERT_TRUE(client.Write(request.bytes.data(), 7));
    std::this_thread::sleep_for(40ms);
    // Without the gap rule the first 7 bytes and 13 of these would make one (bad) frame.
    const std::vector<Frame> answer = client.Exchange(request, false);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(CheckFrame(answer[0]), S_OK);
    const std::vector<sim::ReceivedFrame> received = line->ReceivedFrames();
    // The dropped piece leaves no trace in the record; the complete request is the one entry.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].frame, request);
}

TEST(SimulatedLine, BlockReadGivesTheDevicesBlockInSixteenFrames)
{
    sim::LineConfig config = BusConfig({1});
    config.devices[0].channelCount = 3;
    auto line = sim::CreateLine(config);
    TermiosClient client(line->SlavePath());
    sim::SimulatedDevice* device = line->Device(1);
    ASSERT_TRUE(device);

    const char* names[] = {"Voltage", "Current", "Voltage 3"};
    for (uint8_t channel = 0; channel < 3; ++channel) {
        SCOPED_TRACE(static_cast<int>(channel));
        // Fixing the value before the read keeps it from moving between the answer and the later
        // look at the device's block, which are compared byte for byte.
        device->SetMeasuredValue(channel, 2.5f);
        const std::vector<Frame> frames =
            client.Exchange(MakeRequest(1, RequestCommand::ReadChannelBlock, channel), true, 16);
        ASSERT_EQ(frames.size(), 16u);
        ChannelParameterBlock block;
        for (size_t k = 0; k < 16; ++k) {
            EXPECT_EQ(CheckFrame(frames[k]), S_OK);
            // Frames carry no position that is used here; they are put together in order of
            // arrival. Frame k holds bytes 16k to 16k + 15, so frame 3 holds 48 to 63 and the 16
            // frames make 256 bytes.
            std::memcpy(block.Bytes() + 16 * k, frames[k].Payload(), kPayloadSize);
        }
        const ChannelParameterBlock held = device->Block(channel);
        EXPECT_EQ(std::memcmp(block.Bytes(), held.Bytes(), kBlockSize), 0);
        EXPECT_EQ(block.signature, kBlockSignature);
        EXPECT_EQ(block.currentValue, 2.5f);
        EXPECT_EQ(std::string(block.scaleName), names[channel]);
    }
}

TEST(SimulatedLine, WriteChunkChangesTheBlockAndEchoesTheData)
{
    auto line = sim::CreateLine(DirectConfig());
    TermiosClient client(line->SlavePath());
    sim::SimulatedDevice* device = line->Device(252);
    const uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const ChannelParameterBlock before = device->Block(1);

    // Writes the eight bytes 96 to 103 of channel 1. The checks below cover those bytes, what lies
    // before them and what starts at 104, so a write that is shifted or too long is noticed.
    const std::vector<Frame> answer = client.Exchange(MakeWrite(252, 1, 96, data), false);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(CheckFrame(answer[0]), S_OK);
    EXPECT_EQ(std::memcmp(answer[0].bytes.data() + 12, data, 8), 0);

    const ChannelParameterBlock block = device->Block(1);
    EXPECT_EQ(std::memcmp(block.Bytes() + 96, data, 8), 0);
    EXPECT_EQ(std::memcmp(block.Bytes(), before.Bytes(), 96), 0);
    EXPECT_EQ(std::memcmp(block.Bytes() + 104, before.Bytes() + 104, kBlockSize - 104), 0);
    EXPECT_EQ(device->Block(0).scaleName, std::string("Voltage")) << "other channel unchanged";
}

TEST(SimulatedLine, StoreAndChangeOnDeviceChangeTheDeviceState)
{
    auto line = sim::CreateLine(BusConfig({4}));
    TermiosClient client(line->SlavePath());
    sim::SimulatedDevice* device = line->Device(4);
    // Reads the change state as a client sees it, in byte 5 of a value answer, with -1 for a
    // missing answer. Tests compare these numbers for equal or different, as the step by which the
    // state moves is not laid down here.
    auto stateOnWire = [&] {
        const std::vector<Frame> answer = client.Exchange(MakeReadValue(4, 0), true);
        return answer.size() == 1 ? answer[0][5] : -1;
    };

    const int initial = stateOnWire();
    ASSERT_GE(initial, 0);
    EXPECT_EQ(initial, device->ChangeState());
    EXPECT_EQ(stateOnWire(), initial) << "reading alone changes nothing";

    ASSERT_EQ(client.Exchange(MakeRequest(4, RequestCommand::StoreParameters), true).size(), 1u);
    EXPECT_EQ(device->StoreCount(), 1);
    const int afterStore = stateOnWire();
    EXPECT_NE(afterStore, initial);

    ChannelParameterBlock changed = device->Block(1);
    changed.windowTo = 15.0f;
    // Changes the block from the device's side without a frame on the line. A client can learn of
    // it from the change state, which moves, while the store count stays at 1.
    device->ChangeOnDevice(1, changed);
    EXPECT_NE(stateOnWire(), afterStore);
    EXPECT_EQ(device->Block(1).windowTo, 15.0f);
    EXPECT_EQ(device->StoreCount(), 1);
}

TEST(SimulatedLine, CalibrationIsRecordedAndAnswered)
{
    auto line = sim::CreateLine(DirectConfig());
    TermiosClient client(line->SlavePath());
    Frame request = MakeRequest(252, RequestCommand::Calibrate);
    request[6] = 1;
    StoreU32(request.bytes.data() + 8, 0x00AE89E1);
    StoreF32(request.bytes.data() + 12, 4.0f);
    // Has to come after the last change to the frame, because MakeRequest built it before these
    // bytes were filled in; with an old checksum the line would not answer.
    SetChecksum(request);
    ASSERT_EQ(client.Exchange(request, false).size(), 1u);
    const std::vector<Frame> calibrations = line->Device(252)->Calibrations();
    ASSERT_EQ(calibrations.size(), 1u);
    EXPECT_EQ(calibrations[0], request);
}

TEST(SimulatedLine, MeasuredValuesMoveInsideTheRangeUnlessFixed)
{
    auto line = sim::CreateLine(DirectConfig());
    TermiosClient client(line->SlavePath());
    std::vector<float> values;
    for (int i = 0; i < 8; ++i) {
        const std::vector<Frame> answer = client.Exchange(MakeReadValue(252, 1), false);
        ASSERT_EQ(answer.size(), 1u);
        MeasuredValue measured;
        CopyPayload(answer[0], measured);
        EXPECT_GE(measured.Value(), 0.0f);
        EXPECT_LE(measured.Value(), 20.0f);
        // The secondary value is the measured one as a share of the range 0 to 20: 7.25 would give
        // 0.3625. The tolerance allows for rounding in float.
        EXPECT_NEAR(measured.SecondaryValue(), measured.Value() / 20.0f, 1e-6);
        values.push_back(measured.Value());
    }
    // Smallest and largest differ as soon as one of the eight readings moved, so two equal
    // readings in a row do no harm.
    EXPECT_NE(*std::min_element(values.begin(), values.end()),
              *std::max_element(values.begin(), values.end()));

    line->Device(252)->SetMeasuredValue(1, 7.25f);
    MeasuredValue fixed;
    CopyPayload(client.Exchange(MakeReadValue(252, 1), false).at(0), fixed);
    EXPECT_EQ(fixed.Value(), 7.25f);
}

// Each fault kind, injected on the line or on the device, spoils the next answer only.
TEST(SimulatedLine, InjectedFaultsDoWhatTheySay)
{
    struct Case {
        Fault fault;
        bool onDevice;
    };
    for (const Case& c : {Case{Fault::DropAnswer, false}, Case{Fault::CorruptChecksum, true},
                          Case{Fault::LateAnswer, false}, Case{Fault::ShortFrame, true},
                          Case{Fault::Garbage, false}, Case{Fault::HangUp, true}}) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // A new line for each fault, so that a hang-up or a left-over answer cannot reach the next
        // case.
        auto line = sim::CreateLine(DirectConfig());
        TermiosClient client(line->SlavePath());
        if (c.onDevice)
            line->Device(252)->InjectFault(c.fault);
        else
            line->InjectFault(c.fault);

        const Clock::time_point sent = Clock::now();
        ASSERT_TRUE(client.Send(MakeIdentify(252)));
        // Waits less than the late answer's delay, so a late answer must still be missing here,
        // and long enough for the other answers to arrive.
        const std::vector<uint8_t> first = client.Read(kFrameSize, 150ms);
        switch (c.fault) {
        case Fault::DropAnswer: EXPECT_TRUE(first.empty()); break;
        case Fault::CorruptChecksum:
        case Fault::Garbage: {
            ASSERT_EQ(first.size(), kFrameSize);
            Frame frame;
            // The size was asserted just before, since copying more bytes than a frame has would
            // write past its end.
            std::copy(first.begin(), first.end(), frame.bytes.begin());
            EXPECT_EQ(CheckFrame(frame), E_FAIL);
            break;
        }
        case Fault::LateAnswer: {
            EXPECT_TRUE(first.empty());
            // This wait adds to the 150 ms already spent. The time is measured from before the
            // request was sent, so it covers the whole delay.
            EXPECT_TRUE(client.ReadFrame(400ms).has_value());
            EXPECT_GE(Clock::now() - sent, sim::kLateAnswerDelay);
            break;
        }
        case Fault::ShortFrame: EXPECT_EQ(first.size(), sim::kShortFrameBytes); break;
        case Fault::HangUp: {
            EXPECT_TRUE(first.empty());
            // Waits for the hang-up to reach the client before the read and write below, whose
            // results depend on it.
            pollfd p{client.Fd(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 500), 1);
            EXPECT_TRUE(p.revents & POLLHUP);
            // A hung-up terminal reads as end of file (or EIO) and refuses writes with EIO.
            uint8_t byte = 0;
            const ssize_t n = read(client.Fd(), &byte, 1);
            EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO));
            EXPECT_EQ(write(client.Fd(), &byte, 1), -1);
            EXPECT_EQ(errno, EIO);
            EXPECT_FALSE(line->IsConnected());
            // Goes on with the next fault, not just out of the switch: after a hang-up there is no
            // connection left for the follow-up request.
            continue;
        }
        }
        // The fault was used up: the next request is answered properly.
        const std::vector<Frame> next = client.Exchange(MakeIdentify(252), false);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(CheckFrame(next[0]), S_OK);
    }
}

// A device answers in order: a late answer holds back the answer to the next request, which
// then comes right behind it; with late answers out of band the next answer comes on time.
TEST(SimulatedLine, LateAnswerHoldsBackTheAnswersQueuedBehindIt)
{
    for (const bool wireTiming : {false, true}) {
        for (const bool outOfBand : {false, true}) {
            SCOPED_TRACE(std::string(wireTiming ? "wire timing" : "instant") +
                         (outOfBand ? ", out of band" : ", in order"));
            sim::LineConfig config = DirectConfig();
            config.wireTiming = wireTiming;
            config.lateOutOfBand = outOfBand;
            auto line = sim::CreateLine(config);
            TermiosClient client(line->SlavePath());
            // Two different fixed values show which request an answer belongs to: 1.5 for channel
            // 0, asked first and answered late, and 2.5 for channel 1.
            line->Device(252)->SetMeasuredValue(0, 1.5f);
            line->Device(252)->SetMeasuredValue(1, 2.5f);
            line->Device(252)->InjectFault(Fault::LateAnswer);

            const Clock::time_point sent = Clock::now();
            ASSERT_TRUE(client.Send(MakeReadValue(252, 0)));
            // Separates the two requests but is far shorter than the delay, so the second one
            // arrives while the first answer is still held back.
            std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(client.Send(MakeReadValue(252, 1)));
            std::vector<float> order;
            for (int i = 0; i < 2; ++i) {
                const std::optional<Frame> answer = client.ReadFrame(400ms);
                ASSERT_TRUE(answer.has_value());
                MeasuredValue value;
                CopyPayload(*answer, value);
                order.push_back(value.Value());
                if (i == 0) {
                    // The time of the first answer tells the two modes apart: in order nothing may
                    // come before the delay has passed, out of band the second request's answer
                    // overtakes.
                    const auto first = Clock::now() - sent;
                    if (outOfBand) {
                        EXPECT_LT(first, sim::kLateAnswerDelay);
                    } else {
                        EXPECT_GE(first, sim::kLateAnswerDelay);
                    }
                }
            }
            EXPECT_EQ(order, (outOfBand ? std::vector<float>{2.5f, 1.5f}
                                        : std::vector<float>{1.5f, 2.5f}));
        }
    }
}

// A refused write keeps the device's bytes and answers with them.
TEST(SimulatedLine, RefusedWriteAnswersWithTheBytesKept)
{
    auto line = sim::CreateLine(DirectConfig());
    TermiosClient client(line->SlavePath());
    sim::SimulatedDevice* device = line->Device(252);
    const ChannelParameterBlock before = device->Block(0);
    // Refuses one write to bytes 56 to 63 of channel 0. The answer then carries the old bytes,
    // which is how a client can tell that its data was not taken; the same write succeeds the
    // second time.
    device->RefuseWrites(0, 56, 1);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<Frame> answer = client.Exchange(MakeWrite(252, 0, 56, data), false);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(std::memcmp(answer[0].bytes.data() + 12, before.Bytes() + 56, 8), 0);
    EXPECT_EQ(std::memcmp(device->Block(0).Bytes() + 56, before.Bytes() + 56, 8), 0);
    answer = client.Exchange(MakeWrite(252, 0, 56, data), false); // the refusal is used up
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(std::memcmp(answer[0].bytes.data() + 12, data, 8), 0);
    EXPECT_EQ(std::memcmp(device->Block(0).Bytes() + 56, data, 8), 0);
}

TEST(SimulatedLine, FaultsCountAnswerFramesOfABlockRead)
{
    auto line = sim::CreateLine(DirectConfig());
    TermiosClient client(line->SlavePath());
    line->Device(252)->InjectFault(Fault::DropAnswer);
    const std::vector<Frame> frames =
        client.Exchange(MakeRequest(252, RequestCommand::ReadChannelBlock, 0), false, 16, 100ms);
    // The fault uses up one answer frame and not the whole block, so 15 of 16 arrive. The first
    // one received therefore holds bytes 16 to 31.
    ASSERT_EQ(frames.size(), 15u);
    const ChannelParameterBlock block = line->Device(252)->Block(0);
    EXPECT_EQ(std::memcmp(frames[0].Payload(), block.Bytes() + 16, kPayloadSize), 0)
        << "the first frame was the one dropped";
}

TEST(SimulatedLine, FaultRatesAreSeededAndBounded)
{
    // Builds a new line with the given seed and notes for 30 requests which were answered. A fresh
    // line per call makes the random sequence start from its beginning, which the comparison of
    // two runs needs.
    auto answered = [](double dropRate, uint64_t seed) {
        sim::LineConfig config = DirectConfig();
        config.seed = seed;
        auto line = sim::CreateLine(config);
        TermiosClient client(line->SlavePath());
        line->SetFaultRates({0.0, dropRate, 0.0});
        std::vector<bool> pattern;
        for (int i = 0; i < 30; ++i) {
            pattern.push_back(!client.Exchange(MakeIdentify(252), false, 1, 40ms).empty());
            // Throws away input that came after the 40 ms, so that it is not counted for the next
            // request.
            tcflush(client.Fd(), TCIFLUSH);
        }
        return pattern;
    };
    const std::vector<bool> none = answered(0.0, 1), all = answered(1.0, 1);
    EXPECT_EQ(std::count(none.begin(), none.end(), true), 30);
    EXPECT_EQ(std::count(all.begin(), all.end(), true), 0);
    const std::vector<bool> half = answered(0.5, 7);
    const auto count = std::count(half.begin(), half.end(), true);
    // 15 answers are expected on average; the limits accept 6 to 24, loose enough not to depend on
    // one particular random sequence.
    EXPECT_GT(count, 5);
    EXPECT_LT(count, 25);
    // Compares the whole pattern, so the same requests must be lost, not just the same number of
    // them.
    EXPECT_EQ(answered(0.5, 7), half) << "the same seed gives the same faults";
}

TEST(SimulatedLine, CorruptByteRateSpoilsAnswers)
{
    auto line = sim::CreateLine(DirectConfig());
    TermiosClient client(line->SlavePath());
    // Set on the device here, where the drop rate above was set on the line. The answer keeps its
    // full length, so Exchange still returns a frame and the damage shows up in CheckFrame.
    line->Device(252)->SetFaultRates({1.0, 0.0, 0.0});
    const std::vector<Frame> answer = client.Exchange(MakeIdentify(252), false);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_NE(CheckFrame(answer[0]), S_OK);
}

TEST(SimulatedLine, HangUpAndReconnectRepointTheRegistration)
{
    TempFolder folder;
    sim::LineConfig config = BusConfig({1});
    config.name = "sim-bus1";
    auto line = sim::CreateLine(config);
    // The folder is new and empty, so Register has to create both levels itself. The trailing
    // slash must not turn up doubled in the path it returns.
    const std::string link = line->Register(folder.File("q5vrkd/ports/"));
    ASSERT_EQ(link, folder.File("q5vrkd/ports/sim-bus1"));
    EXPECT_EQ(line->RegisteredPath(), link);
    const std::string firstSlave = line->SlavePath();
    EXPECT_EQ(ReadLink(link), firstSlave);

    {
        // The client opens the link, not the slave path, as a program looking for ports would. Its
        // scope ends before the reconnect, because a hung-up terminal does not come back to life
        // for those who hold it open.
        TermiosClient client(link);
        ASSERT_TRUE(client.IsOpen());
        line->HangUp();
        EXPECT_FALSE(line->IsConnected());
        pollfd p{client.Fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 500), 1);
        EXPECT_TRUE(p.revents & POLLHUP);
        EXPECT_EQ(ReadLink(link), firstSlave) << "the registration stays while hung up";
    }

    ASSERT_EQ(line->Reconnect(), S_OK);
    EXPECT_TRUE(line->IsConnected());
    // The line may get another slave after Reconnect, so the link is compared with the current
    // path and not with firstSlave.
    EXPECT_EQ(ReadLink(link), line->SlavePath());
    TermiosClient client(link);
    EXPECT_EQ(client.Exchange(MakeIdentify(1), true).size(), 1u);

    // Destroying the line must remove its link. The check looks at the link itself, as one whose
    // target is gone would otherwise seem not to exist.
    line.reset();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)))
        << "the registration goes with the line";
}

TEST(SimulatedLine, SlaveKeptOpenSoClientsMayCloseAndReopen)
{
    auto line = sim::CreateLine(DirectConfig());
    for (int round = 0; round < 2; ++round) {
        // Closes at the end of each round. If no slave descriptor stayed open on the simulator's
        // side, the first close would look like a hang-up to the line and the second round would
        // get no answer.
        TermiosClient client(line->SlavePath());
        EXPECT_EQ(client.Exchange(MakeIdentify(252), false).size(), 1u);
    }
    EXPECT_TRUE(line->IsConnected());
}

TEST(SimulatedLine, UnregisterLeavesAForeignLinkAlone)
{
    TempFolder folder;
    sim::LineConfig config = DirectConfig();
    config.name = "sim-direct1";
    auto line = sim::CreateLine(config);
    const std::string link = line->Register(folder.Path().string());
    ASSERT_FALSE(link.empty());
    // Another simulator took the name over in the meantime.
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    // The name now belongs to someone else's link, so removing it by name alone would take that
    // one away. The line still has to forget its own registration.
    line->Unregister();
    EXPECT_EQ(ReadLink(link), "/dev/null");
    EXPECT_TRUE(line->RegisteredPath().empty());
}

TEST(SimulatedLine, RefusesARegistrationFolderOthersMayWrite)
{
    TempFolder folder;
    auto line = sim::CreateLine(DirectConfig());
    // chmod sets the mode exactly, while the mode given when a folder is made is reduced by the
    // umask. The same folder is accepted once it is set to 0700, so the permissions alone decided.
    ASSERT_EQ(chmod(folder.Path().c_str(), 0777), 0);
    EXPECT_EQ(line->Register(folder.Path().string()), "");
    EXPECT_TRUE(line->RegisteredPath().empty());
    ASSERT_EQ(chmod(folder.Path().c_str(), 0700), 0);
    EXPECT_NE(line->Register(folder.Path().string()), "");
}

TEST(CreateLine, RefusesUnusableConfigurations)
{
    // In turn an address used twice, a device without channels, one channel more than the 15
    // allowed, and a name whose slash would place the link outside the registration folder. Each
    // is refused with an empty result.
    sim::LineConfig twice = BusConfig({1, 2, 1});
    sim::LineConfig noChannels = BusConfig({1});
    noChannels.devices[0].channelCount = 0;
    sim::LineConfig tooMany = DirectConfig();
    tooMany.devices[0].channelCount = 16;
    sim::LineConfig badName = DirectConfig();
    badName.name = "../escape";
    for (const sim::LineConfig& config : {twice, noChannels, tooMany, badName})
        EXPECT_FALSE(sim::CreateLine(config));
    sim::LineConfig empty;
    auto line = sim::CreateLine(empty);
    ASSERT_TRUE(line) << "a direct line without devices gets the default device";
    EXPECT_TRUE(line->Device(kDirectAddress));
}

TEST(SimulatedLine, WireTimingTakesAtLeastTheFramesTimeOnTheWire)
{
    sim::LineConfig direct = DirectConfig();
    direct.wireTiming = true;
    sim::LineConfig bus = BusConfig({1});
    bus.wireTiming = true;
    struct Case {
        sim::LineConfig config;
        uint8_t address;
        RequestCommand command;
        // Number of answer frames, which also sets the expected time: with 20 bytes per frame, one
        // answer takes at least 40 byte times with its request, a block read of 16 answers 340.
        int answers;
    };
    for (const Case& c : {Case{direct, 252, RequestCommand::ReadDeviceInfo, 1},
                          Case{bus, 1, RequestCommand::ReadDeviceInfo, 1},
                          Case{direct, 252, RequestCommand::ReadChannelBlock, 16}}) {
        auto line = sim::CreateLine(c.config);
        TermiosClient client(line->SlavePath());
        const bool isBus = c.config.kind == LineKind::Bus;
        const Clock::time_point start = Clock::now();
        const std::vector<Frame> answers =
            client.Exchange(MakeRequest(c.address, c.command), isBus, c.answers);
        const Clock::duration took = Clock::now() - start;
        ASSERT_EQ(answers.size(), static_cast<size_t>(c.answers));
        // The request's bytes, then the answers' bytes (the echo overlaps the request).
        const auto floor = sim::kByteTime * kFrameSize * (1 + c.answers);
        // A lower limit alone is tested, because a busy machine can make the exchange longer but
        // not shorter.
        EXPECT_GE(took, floor);
        const std::vector<sim::ReceivedFrame> received = line->ReceivedFrames();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_GE(received[0].time - start, sim::kByteTime * kFrameSize)
            << "a request counts as received when its last byte would have arrived";
    }
}

} // namespace
