#include "params/channel_parameter_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(BlockDefaults, ByteForByte)
{
    const ChannelParameterBlock block = DefaultBlock();
    const uint8_t* b = block.Bytes();
    std::vector<uint8_t> expected(kBlockSize, 0);
    auto put = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
        for (uint8_t v : bytes)
            expected[offset++] = v;
    };
    put(0x00, {0x04, 0x20, 0x09, 0x27});
    put(0x04, {0x00, 0x00, 0x00, 0x00});
    put(0x08, {0x00, 0x00, 0x80, 0x3F});
    put(0x0C, {0x0A, 0xD7, 0x23, 0x3C});
    put(0x1B, {0x44});
    put(0x1C, {0xFF, 0x00, 0x00, 0x20});
    put(0x20, {0x08, 0x47, 0x00, 0x20});
    put(0x24, {0x03});
    put(0x58, {'x'});
    put(0x60, {'N', 'o', 'r', 'm'});
    // Switch points at 0.0, 0.25 and 0.5 with flags 0x20 and output 1.
    put(0x80, {0, 0, 0, 0, 0, 0, 0, 0});
    put(0x80 + 0x14, {0x20, 0x01});
    put(0xA0, {0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x80, 0x3E});
    put(0xA0 + 0x14, {0x20, 0x01});
    put(0xC0, {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x3F});
    put(0xC0 + 0x14, {0x20, 0x01});
    put(0xEC, {0x00, 0x00, 0x80, 0x3F});
    put(0xFC, {0x00, 0x00, 0x80, 0x3F});
    for (size_t i = 0; i < kBlockSize; ++i)
        EXPECT_EQ(b[i], expected[i]) << "offset 0x" << std::hex << i;
}

TEST(BlockCopy, RefusesASourceWithoutSignature)
{
    ChannelParameterBlock destination = DefaultBlock();
    const ChannelParameterBlock before = destination;
    EXPECT_EQ(CopyBlock(ZeroBlock(), destination), E_INVALIDARG);
    EXPECT_EQ(std::memcmp(&destination, &before, kBlockSize), 0);

    ChannelParameterBlock source = DefaultBlock();
    source.reservedE0[3] = 0x5A; // reserved bytes travel with the copy
    source.deviceF0 = 0xDEADBEEF;
    ASSERT_EQ(CopyBlock(source, destination), S_OK);
    EXPECT_EQ(std::memcmp(&destination, &source, kBlockSize), 0);
    EXPECT_EQ(CheckBlock(ZeroBlock()), E_FAIL);
    ChannelParameterBlock cleared = DefaultBlock();
    ClearBlock(cleared);
    EXPECT_EQ(CheckBlock(cleared), S_OK);
    EXPECT_EQ(cleared.windowTo, 0.0f);
}

TEST(BlockCurrentValue, ClampsIntoTheRange)
{
    struct Case {
        float rangeFrom, rangeTo, x, stored;
        Result result;
    };
    const Case cases[] = {
        {0.0f, 1.0f, 5.0f, 1.0f, S_OK},    {0.0f, 1.0f, -1.0f, 0.0f, S_OK},
        {0.0f, 1.0f, 0.5f, 0.5f, S_FALSE}, {0.0f, 1.0f, 1.0f, 1.0f, S_FALSE},
        {2.0f, 1.0f, 1.5f, 2.0f, S_OK}, // an inverted range: rangeFrom wins
    };
    for (const auto& c : cases) {
        ChannelParameterBlock block = DefaultBlock();
        block.rangeFrom = c.rangeFrom;
        block.rangeTo = c.rangeTo;
        EXPECT_EQ(SetCurrentValue(block, c.x), c.result) << c.x;
        EXPECT_EQ(block.currentValue, c.stored) << c.x;
    }
}

TEST(BlockTexts, CutToTheirFieldsAndRoundTripWindows1252)
{
    struct Case {
        std::u16string in, unitStored;
    };
    const Case cases[] = {
        {u"abcdef", u"abcdef"},
        {u"abcdefghijk", u"abcdefg"},
        {u"\u00B0C", u"\u00B0C"},
        {u"\u00B5A", u"\u00B5A"},
        {u"\u20AC/h", u"\u20AC/h"}, // the euro sign lives at 0x80
        {u"\u03A9", u"?"},          // not in the code page
        {u"", u""},
    };
    for (const auto& c : cases) {
        ChannelParameterBlock block = DefaultBlock();
        SetUnitText(block, c.in);
        EXPECT_EQ(GetUnitText(block), c.unitStored);
        EXPECT_EQ(block.unitText[kUnitTextSize - 1], 0);
    }
    ChannelParameterBlock block = DefaultBlock();
    SetUnitText(block, u"\u00B0C");
    EXPECT_EQ(static_cast<uint8_t>(block.unitText[0]), 0xB0);
    EXPECT_EQ(block.unitText[1], 'C');
    EXPECT_EQ(block.unitText[2], 0);

    const std::u16string longName(40, u'n');
    SetScaleName(block, longName);
    EXPECT_EQ(GetScaleName(block), std::u16string(31, u'n'));
    EXPECT_EQ(block.scaleName[31], 0);
    SetScaleName(block, u"Temp");
    EXPECT_EQ(GetScaleName(block), u"Temp");
    EXPECT_EQ(block.scaleName[5], 0); // the field is cleared before it is written
}

TEST(BlockOutputs, OnlyEnabledSwitchPointsCount)
{
    struct Case {
        uint8_t switchState;
        uint8_t assign[3];
        uint8_t expected;
    };
    const Case cases[] = {
        {0x00, {1, 1, 1}, 0}, {0x01, {1, 1, 1}, 1},    {0x06, {1, 2, 0}, 2},
        {0x07, {1, 2, 0}, 3}, {0x31, {0x0D, 0, 0}, 1}, // output bits and bits above 1 do not count
    };
    for (const auto& c : cases) {
        ChannelParameterBlock block = DefaultBlock();
        block.switchState = c.switchState;
        for (int k = 0; k < 3; ++k)
            block.switchPoints[k].outputAssignment = c.assign[k];
        EXPECT_EQ(GetAssignedOutputs(block), c.expected) << int(c.switchState);
    }
}

TEST(BlockSpans, WindowAndRange)
{
    ChannelParameterBlock block = DefaultBlock();
    block.windowFrom = 2.0f;
    block.windowTo = 5.0f;
    block.rangeFrom = -10.0f;
    block.rangeTo = 10.0f;
    EXPECT_EQ(GetWindowSpan(block), 3.0f);
    EXPECT_EQ(GetRangeSpan(block), 20.0f);
    ResetWindowToRange(block);
    EXPECT_EQ(block.windowFrom, -10.0f);
    EXPECT_EQ(block.windowTo, 10.0f);
}

} // namespace
