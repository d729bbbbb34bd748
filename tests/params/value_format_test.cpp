#include "params/value_format.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

ChannelParameterBlock Block(float rangeFrom, float rangeTo, uint8_t valueFormat)
{
    ChannelParameterBlock block = DefaultBlock();
    block.rangeFrom = rangeFrom;
    block.rangeTo = rangeTo;
    block.valueFormat = valueFormat;
    return block;
}

std::string Ascii(const std::u16string& s)
{
    return std::string(s.begin(), s.end());
}

TEST(ValueFormat, FormatValueTable)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        float from, to;
        uint8_t blockFormat, format;
        double value;
        int language;
        const char* text;
    };
    const Case cases[] = {
        // Range 0 ... 10, 3 decimals: budget 6, two places before the point.
        {0, 10, 0x03, 0x03, 5.0, 1, "5.000"},
        {0, 10, 0x03, 0x03, 5.0, 0, "5,000"},
        {0, 10, 0x03, 0x03, -5.0, 1, "-5.000"},
        {0, 10, 0x03, 0x03, 5.0, 2, "5,000"},
        {0, 10, 0x03, 0x03, 5.0, 3, "5,000"},
        {0, 10, 0x03, 0x03, 5.0, 4, "5,000"},
        {0, 10, 0x03, 0x03, 5.0, 5, "5.000"},
        {0, 10, 0x03, 0x03, 5.0, 9, "5,000"}, // unknown language: as German
        {0, 10, 0x03, 0x00, 5.4, 1, "5"},
        {0, 10, 0x03, 0x03, -0.0004, 1, "-0.000"},
        // Range -45 ... 130, one decimal and a plus sign: budget 5, three places.
        {-45, 130, 0x21, 0x21, 23.44, 1, "+23.4"},
        {-45, 130, 0x21, 0x21, 23.44, 0, "+23,4"},
        {-45, 130, 0x21, 0x21, -40.0, 1, "-40.0"},
        {-45, 130, 0x21, 0x21, 130.0, 1, "130.0"}, // the plus sign no longer fits
        {0, 10, 0x23, 0x23, 5.0, 1, "+5.000"},
        {100, 110, 0x03, 0x03, 105.0, 1, "105.000"},
        {4, 20, 0x03, 0x03, 12.52, 1, "12.520"},
        {4, 20, 0x03, 0x03, 4.0, 1, "4.000"},
        {0, 1, 0x03, 0x03, 0.25, 1, "0.250"},
        // Bit 3: fewer decimals for wide ranges.
        {0, 1000, 0x0B, 0x0B, 512.7, 1, "513"},
        {0, 50, 0x0B, 0x0B, 12.34, 1, "12.3"},
        {0, 50, 0x0B, 0x0B, 12.34, 0, "12,3"},
        {0, 5, 0x0B, 0x0B, 1.2346, 1, "1.235"}, // narrow range: unchanged
        // Bit 4: the budget ignores the decimals, leaving no room for a plus sign.
        {0, 1, 0x13, 0x13, 0.25, 1, "0.250"},
        {0, 1, 0x33, 0x33, 0.25, 1, "0.250"},
        // Bit 6 concerns the ticks only.
        {0, 10, 0x43, 0x43, 5.0, 1, "5.000"},
        // The format byte, not the block's, sets the decimals (tick labels pass their own).
        {0, 10, 0x03, 0x01, 5.0, 1, "5.0"},
        // Never a lost digit or minus sign, however narrow the budget.
        {0, 10, 0x03, 0x03, 123.0, 1, "123.000"},
        {0, 1, 0x03, 0x03, 12.0, 1, "12.000"},
        {0, 100, 0x01, 0x01, -130.0, 1, "-130.0"},
        {0, 100, 0x21, 0x21, 1234.5, 0, "1234,5"},
        {0, 1, 0x03, 0x03, 1e20, 1, "100000000000000000000.000"},
        {0, 1, 0x23, 0x23, nan, 1, "nan"},
        {0, 10, 0x23, 0x23, -std::numeric_limits<double>::infinity(), 1, "-inf"},
    };
    for (const Case& c : cases) {
        const ChannelParameterBlock block = Block(c.from, c.to, c.blockFormat);
        EXPECT_EQ(Ascii(FormatValue(block, c.format, c.value, c.language)), c.text)
            << c.from << " ... " << c.to << " format " << int(c.format) << " value " << c.value
            << " language " << c.language;
    }
}

TEST(ValueFormat, CountValueDigits)
{
    const struct {
        float from, to;
        uint8_t format;
        int32_t budget;
    } cases[] = {
        {0, 1, 0x03, 5},
        {0, 10, 0x03, 6},
        {-45, 130, 0x21, 5},
        {100, 110, 0x03, 7},
        {0, 1, 0x13, 1},
        {0, 1000, 0x00, 4},
        {0, 9.4f, 0x00, 1},
        {0, 9.5f, 0x00, 2},
        {0, 99.4f, 0x00, 2},
        {-200, -100, 0x00, 4},
        {0, 0, 0x00, 1},
        {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0x02, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CountValueDigits(Block(c.from, c.to, c.format)), c.budget)
            << c.from << " ... " << c.to << " format " << int(c.format);
    }
}

TEST(ValueFormat, ValueWithUnit)
{
    ChannelParameterBlock block = Block(4, 20, 0x03);
    SetUnitText(block, u"mA");
    EXPECT_EQ(FormatValueWithUnit(block, block.valueFormat, 12.5, 0), u"12,500 mA");
}

TEST(ValueFormat, ParseValueText)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::u16string_view text;
        double value;
    } cases[] = {
        {u"1,5 mA", 1.5},
        {u"abc", 0.0},
        {u"-2e1", -20.0},
        {u"\u22122e1", -20.0},
        {u"  +3.25", 3.25},
        {u"\t\n7", 7.0},
        {u".5", 0.5},
        {u"5.", 5.0},
        {u"1e", 1.0},
        {u"1e+", 1.0},
        {u"2E-2x", 0.02},
        {u"3e\u22121", 0.3},
        {u"", 0.0},
        {u"-", 0.0},
        {u".", 0.0},
        {u"0x10", 0.0},
        {u"inf", 0.0},
        {u"nan", 0.0},
        {u"12,5,3", 12.5},
        {u"1 000", 1.0},
        {u"1e400", inf},
        {u"-1e400", -inf},
        {u"1e-400", 0.0},
        {u"0.000001e-399", 0.0},
        {u"123,456e2 \u00B0C", 12345.6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseValueText(c.text), c.value) << std::string(c.text.begin(), c.text.end());
    }
    EXPECT_TRUE(std::signbit(ParseValueText(u"-1e-400")));
}

TEST(ValueFormat, ParsedTextGivesTheShownValueBack)
{
    const ChannelParameterBlock block = Block(-45, 130, 0x23);
    for (int language : {0, 1}) {
        for (double v : {-40.125, 0.0, 23.5, 129.875}) {
            EXPECT_EQ(ParseValueText(FormatValue(block, block.valueFormat, v, language)), v);
        }
    }
}

TEST(ValueFormat, TickStep)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float from, to;
        uint8_t format;
        float step;
    } cases[] = {
        {0, 1, 0x03, 0.1f},
        {0, 10, 0x03, 1.0f},
        {10, 50, 0x03, 10.0f},
        {0, 250, 0x03, 10.0f},
        {0, 400, 0x03, 100.0f},
        {0.2f, 0.21f, 0x03, 0.01f},
        {0, 0, 0x03, 1.0f},
        {5, 1, 0x03, 1.0f},
        {0, nan, 0x03, 1.0f},
        // Bit 6: the square of trunc(ln(span / 16)).
        {0, 160, 0x43, 4.0f},
        {0, 16000, 0x43, 36.0f},
        {0, 20, 0x43, 1.0f},
        {0, 1, 0x43, 4.0f},
        {0, 0, 0x43, 1.0f},
        {5, 1, 0x43, 1.0f},
    };
    for (const auto& c : cases) {
        ChannelParameterBlock block = Block(-1000, 100000, c.format);
        block.windowFrom = c.from;
        block.windowTo = c.to;
        EXPECT_FLOAT_EQ(GetTickStep(block), c.step)
            << c.from << " ... " << c.to << " format " << int(c.format);
    }
}

TEST(ValueFormat, ThermocoupleTable)
{
    const auto& table = ThermocoupleTable();
    std::string letters;
    for (const ThermocoupleType& row : table) {
        letters += static_cast<char>(row.letter);
        EXPECT_EQ(row.text.substr(0, 7), std::u16string(u"Type ") + char16_t(row.letter) + u',');
        EXPECT_EQ(row.text.substr(row.text.size() - 3), u" \u00B0C");
    }
    EXPECT_EQ(letters, "BEJKNRST");
    EXPECT_EQ(table[0].text, u"Type B, 0 ... +1820 \u00B0C");
    EXPECT_EQ(table[2].text, u"Type J, -210 ... +1200 \u00B0C");
    EXPECT_EQ(table[5].text, u"Type R, -50 ... +1768 \u00B0C");
    EXPECT_EQ(table[7].text, u"Type T, -270 ... +400 \u00B0C");
    EXPECT_EQ(FindThermocoupleRow('K'), 3);
    EXPECT_EQ(FindThermocoupleRow(0), -1);
    EXPECT_EQ(FindThermocoupleRow('k'), -1);
}

} // namespace
