/*
 * Checks the arithmetic of the two colour helpers, which change the low three bytes and keep the
 * top one.
 */
#include "base/colour.h"

#include <ios>
#include <limits>

#include <gtest/gtest.h>

TEST(Colours, BrightenAndLighten)
{
    // Products are cut, not rounded: 0x40 x 0.9 = 57.6 gives 0x39. When brightening, a zero
    // channel counts as 0x20, so 1.5 makes it 0x30.
    const struct {
        uint32_t colour;
        float factor;
        uint32_t result;
    } brighten[] = {
        {0x000000FF, 1.5f, 0x003030FF},
        {0x00406080, 0.9f, 0x00395673},
        {0xFF123456, 1.0f, 0xFF123456}, // bit for bit, the top byte included
        {0x20000000, 2.0f, 0x20404040}, // black brightens
        {0x00FFFFFF, 3.0f, 0x00FFFFFF},
        {0x7F808080, 0.0f, 0x7F000000},
        {0x00808080, -1.0f, 0x00000000},
        {0xAB808080, std::numeric_limits<float>::quiet_NaN(), 0xAB000000},
    };
    for (const auto& c : brighten) {
        EXPECT_EQ(base::BrightenColour(c.colour, c.factor), c.result)
            << std::hex << c.colour << " x " << c.factor;
    }
    // Each channel gains 0x7F and stops at 0xFF: 0x00 gives 0x7F, 0x80 gives 0xFF.
    EXPECT_EQ(base::LightenColour(0x00FF0080), 0x00FF7FFFu);
    EXPECT_EQ(base::LightenColour(0xA1817F00), 0xA1FFFE7Fu);
    // The recorder's band colour of a red channel.
    EXPECT_EQ(base::BrightenColour(base::LightenColour(0x000000FF), 1.5f), 0x00BEBEFFu);
}
