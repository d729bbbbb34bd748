/*
 * Takes a packed colour apart, raises or scales each of its three components separately and packs
 * them again around the unchanged top byte.
 */
#include "base/colour.h"

#include <algorithm>

namespace base {

namespace {

uint32_t BrightenComponent(uint32_t c, float factor)
{
    float value = static_cast<float>(c);
    if (factor > 1.0f && value < 1.0f) {
        value = 32.0f;
    }
    value *= factor;
    if (!(value >= 0.0f)) { // also catches a factor that is not a number
        value = 0.0f;
    }
    // The limit comes before the conversion so that no component spills into the next one's bits:
    // 200 times 1.5 is 300 and becomes 255.
    return static_cast<uint32_t>(std::min(value, 255.0f));
}

} // namespace

uint32_t BrightenColour(uint32_t colour, float factor)
{
    if (factor == 1.0f) {
        return colour;
    }
    return (colour & 0xFF000000u) | BrightenComponent(ColourComponent(colour, 0), factor) |
           (BrightenComponent(ColourComponent(colour, 8), factor) << 8) |
           (BrightenComponent(ColourComponent(colour, 16), factor) << 16);
}

uint32_t LightenColour(uint32_t colour)
{
    uint32_t result = colour & 0xFF000000u;
    for (int shift : {0, 8, 16}) {
        const uint32_t c = ColourComponent(colour, shift);
        result |= (c <= 128 ? c + 127 : 255u) << shift;
    }
    return result;
}

} // namespace base
