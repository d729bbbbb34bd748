// Shared pieces of the scale control's widget and drawing tests: the offscreen application and
// pixel helpers for back buffers.
#pragma once

#include <cstdint>

#include <QApplication>
#include <QColor>
#include <QImage>

#include "params/channel_parameter_block.h"
#include "params/scale_geometry.h"
#include "tests/support/offscreen_application.h"
#include "ui/drawing_helpers.h"

// The pixel as a colour word (0x00BBGGRR), the form the block and the drawing use.
inline uint32_t PixelWord(const QImage& image, int x, int y)
{
    const QRgb p = image.pixel(x, y);
    return static_cast<uint32_t>(qRed(p)) | (static_cast<uint32_t>(qGreen(p)) << 8) |
           (static_cast<uint32_t>(qBlue(p)) << 16);
}

inline bool IsGreyPixel(const QImage& image, int x, int y)
{
    const QRgb p = image.pixel(x, y);
    return qRed(p) == qGreen(p) && qGreen(p) == qBlue(p);
}

// How many pixels of exactly this colour lie inside the rectangle.
inline int CountColour(const QImage& image, const LayoutRect& rect, uint32_t colour)
{
    int count = 0;
    for (int y = std::max(0, rect.top); y < std::min(image.height(), rect.bottom); ++y) {
        for (int x = std::max(0, rect.left); x < std::min(image.width(), rect.right); ++x)
            count += PixelWord(image, x, y) == (colour & 0xFFFFFF) ? 1 : 0;
    }
    return count;
}

// The default block with every switch point shown and nothing else drawn but what a test adds.
inline ChannelParameterBlock PlainBlock(uint32_t featureFlags)
{
    ChannelParameterBlock block = DefaultBlock();
    block.featureFlags = featureFlags;
    block.switchState = kSwitchStateEnabledMask;
    return block;
}
