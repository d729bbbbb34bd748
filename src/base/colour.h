// The colour arithmetic that derives band, line and lamp colours from a channel colour. Colours
// are 32-bit words in the channel block's order: red in bits 0-7, green 8-15, blue 16-23; the top
// byte is carried through and not drawn. Pure functions: any thread. No Qt.
#pragma once

#include <cstdint>

namespace base {

// One of red (shift 0), green (8) or blue (16), 0..255.
inline uint32_t ColourComponent(uint32_t colour, int shift)
{
    return (colour >> shift) & 0xFFu;
}

// Each of red, green and blue multiplied by `factor`, limited to 0..255 and truncated. A factor of
// exactly 1 returns the colour unchanged; with a factor above 1 a component of 0 first becomes 32,
// so that black and pure colours brighten too. A factor that is not a number gives black
// components. The top byte is kept.
// brighten(0x000000FF, 1.5) = 0x003030FF; brighten(0x00406080, 0.9) = 0x00395673.
uint32_t BrightenColour(uint32_t colour, float factor);

// Each of red, green and blue: c <= 128 becomes c + 127, a larger one 255. The top byte is kept.
uint32_t LightenColour(uint32_t colour);

} // namespace base
