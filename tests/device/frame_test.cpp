#include "device/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Frame FromBytes(std::initializer_list<uint8_t> head)
{
    Frame f;
    size_t i = 0;
    for (uint8_t b : head)
        f[i++] = b;
    return f;
}

struct ChecksumCase {
    const char* name;
    Frame frame;
    uint8_t checksum;
};

TEST(FrameChecksum, MatchesTheCatalogueExamples)
{
    Frame readInfo1, readInfo252, measured, identify1, probe;
    BuildRequest(readInfo1, 1, RequestCommand::ReadDeviceInfo, 0);
    BuildRequest(readInfo252, 252, RequestCommand::ReadDeviceInfo, 0);
    BuildFrame(identify1, FrameKind::Identify, 1);
    BuildFrame(probe, FrameKind::Probe, 0);
    BuildFrame(measured, FrameKind::Request, 1);
    measured[4] = 0x80;
    measured[5] = 0x16;
    measured[7] = 2;
    SetChecksum(measured);
    const std::vector<ChecksumCase> cases = {
        {"all zero", Frame{}, 0x13},
        {"default frame", DefaultFrame(), 0x14},
        {"probe", probe, 0x17},
        {"identify 1", identify1, 0x16},
        {"device info 1", readInfo1, 0x10},
        {"device info 252", readInfo252, 0x0B},
        {"measured value 1 ch 0", measured, 0xAF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComputeChecksum(c.frame), c.checksum) << c.name;
        if (c.checksum != 0x13) {
            EXPECT_EQ(c.frame[0], c.checksum) << c.name;
        }
    }
    EXPECT_EQ(DefaultFrame(), FromBytes({0x14, 0x00, 0x00, 0x01}));
    EXPECT_EQ(readInfo252, FromBytes({0x0B, 0x05, 0x00, 0xFC, 0x07}));
    EXPECT_EQ(measured, FromBytes({0xAF, 0x05, 0x00, 0x01, 0x80, 0x16, 0x00, 0x02}));
}

TEST(FrameCheck, AnyFlippedByteFailsTheChecksum)
{
    Frame frame;
    SetChecksum(frame);
    ASSERT_EQ(CheckFrame(frame), S_OK);
    for (size_t i = 1; i < kFrameSize; ++i) {
        Frame flipped = frame;
        flipped[i] ^= 0x01;
        EXPECT_EQ(CheckFrame(flipped), E_FAIL) << "byte " << i;
    }
}

TEST(FrameCheck, AcceptanceOrder)
{
    struct Case {
        uint8_t kind;
        bool goodChecksum;
        Result expected;
    };
    const Case cases[] = {
        {9, true, S_OK},           {10, true, E_INVALIDARG},
        {255, true, E_INVALIDARG}, {10, false, E_FAIL}, // the checksum is tested first
        {5, false, E_FAIL},
    };
    for (const auto& c : cases) {
        Frame f;
        f[1] = c.kind;
        f[7] = 0x42;
        SetChecksum(f);
        if (!c.goodChecksum)
            f[0] ^= 0xFF;
        EXPECT_EQ(CheckFrame(f), c.expected)
            << "kind " << int(c.kind) << " good " << c.goodChecksum;
    }
}

TEST(FrameCompare, EqualIsZeroAndAnyDifferenceIsOne)
{
    Frame a = DefaultFrame();
    Frame b = a;
    EXPECT_EQ(CompareFrames(a, b), S_OK);
    b[0] ^= 1;
    EXPECT_EQ(CompareFrames(a, b), S_FALSE);
    EXPECT_TRUE(Succeeded(CompareFrames(a, b)));
}

TEST(FramePayload, DeviceInfoAndMeasuredValueDecode)
{
    Frame answer;
    const uint8_t info[] = {0x10, 0x15, 0x10, 0x10, 0x02, 0x00};
    std::copy(std::begin(info), std::end(info), answer.Payload());
    DeviceInfo di;
    CopyPayload(answer, di);
    EXPECT_EQ(di.FamilyCode(), 16);
    EXPECT_EQ(di.VersionMajor(), 1);
    EXPECT_EQ(di.VersionMinor(), 0);
    EXPECT_EQ(di.VersionPatch(), 1);
    EXPECT_EQ(di.ChannelWord(), 2);

    Frame value;
    value[4] = 0x03;
    value[5] = 0x7E;
    const float v = 12.5f, s = -0.25f;
    std::memcpy(value.Payload() + 4, &v, 4);
    std::memcpy(value.Payload() + 8, &s, 4);
    MeasuredValue mv;
    CopyPayload(value, mv);
    EXPECT_EQ(mv.OutputStates(), 0x03);
    EXPECT_EQ(mv.ChangeState(), 0x7E);
    EXPECT_EQ(mv.Value(), 12.5f);
    EXPECT_EQ(mv.SecondaryValue(), -0.25f);
}

TEST(CalibrationStamp, PacksTheLocalDateAndTime)
{
    EXPECT_EQ(CalibrationTimeStamp(2017, 3, 17, 14, 5), 0x00AE89E1u);
    EXPECT_EQ(CalibrationTimeStamp(2017, 3, 17, 14, 5) >> 27, 0u);
    // The year keeps only its value modulo 128.
    EXPECT_EQ(CalibrationTimeStamp(2145, 1, 1, 0, 0) & 0x7F, 2145u % 128);
    EXPECT_EQ(CalibrationTimeStamp(2026, 12, 31, 23, 59) >> 27, 0u);
}

} // namespace
