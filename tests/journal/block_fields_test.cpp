#include "params/block_fields.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(BlockFieldsTest, CoverTheWholeBlockOnceInLayoutOrder)
{
    size_t next = 0;
    for (const BlockField& field : BlockFields()) {
        EXPECT_EQ(field.offset, next) << field.name;
        next = field.offset + field.size;
    }
    EXPECT_EQ(next, kBlockSize);
}

TEST(BlockFieldsTest, CompareNamesEveryChangedParameterInWords)
{
    const ChannelParameterBlock base = DefaultBlock();
    struct Case {
        const char* what;
        void (*edit)(ChannelParameterBlock&);
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"nothing", [](ChannelParameterBlock&) {}, {}},
        {"window", [](ChannelParameterBlock& b) { b.windowTo = 7.5f; }, {"windowTo"}},
        {"switch point 2",
         [](ChannelParameterBlock& b) {
             b.switchPoints[2].lowValue = -1;
             b.switchPoints[2].onDelayMs = 250;
         },
         {"switchPoints[2].lowValue", "switchPoints[2].onDelayMs"}},
        {"name", [](ChannelParameterBlock& b) { SetScaleName(b, u"Druck"); }, {"scaleName"}},
        {"live values and output states are not parameters",
         [](ChannelParameterBlock& b) {
             b.currentValue = 3;
             b.secondaryValue = 4;
             b.switchState ^= kSwitchStateOutput1;
             b.deviceF8 = 2;
         },
         {}},
        {"an enabled switch point is",
         [](ChannelParameterBlock& b) { b.switchState ^= 0x01; },
         {"switchState"}},
    };
    for (const Case& c : cases) {
        ChannelParameterBlock edited = base;
        c.edit(edited);
        std::vector<std::string> names;
        for (const FieldDifference& d : CompareBlocks(base, edited))
            names.push_back(d.name);
        EXPECT_EQ(names, c.names) << c.what;
    }
    ChannelParameterBlock renamed = base;
    SetScaleName(renamed, u"Druck \u00e4");
    const auto differences = CompareBlocks(base, renamed);
    ASSERT_EQ(differences.size(), 1u);
    EXPECT_EQ(differences[0].from, "\"Norm\"");
    EXPECT_EQ(differences[0].to, "\"Druck \xc3\xa4\"");
}

TEST(BlockFieldsTest, DescribeAPieceByTheFieldsItCovers)
{
    ChannelParameterBlock before = DefaultBlock();
    ChannelParameterBlock after = before;
    after.windowFrom = -2.5f;
    SetScaleName(after, u"Temperatur");
    // Piece 0: signature and windowFrom.
    auto fields = DescribePiece(0, std::span(before.Bytes(), 8), std::span(after.Bytes(), 8));
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].name, "windowFrom");
    EXPECT_EQ(fields[0].to, "-2.5");
    // The second piece of the name covers its characters 8 to 15.
    const size_t name = offsetof(ChannelParameterBlock, scaleName);
    fields = DescribePiece(name + 8, std::span(before.Bytes() + name + 8, 8),
                           std::span(after.Bytes() + name + 8, 8));
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].name, "scaleName[8..15]");
    EXPECT_EQ(fields[0].from, "\"\"");
    EXPECT_EQ(fields[0].to, "\"ur\"");
}
