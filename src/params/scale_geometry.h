// Where the scale control draws what: the value axis and its value-to-pixel mapping, the tick
// positions, the rectangles of the switch points (band and four handles), the lamps and the
// needle, for the main style and for the recorder style. Pure functions of the block and the
// client rectangle, without Qt: the renderer draws what they compute, and the mouse handling
// hit-tests and maps pixels to values with the same numbers. Any thread may call them.
//
// All coordinates are logical pixels. Rectangles follow the window system's convention: left and
// top inside, right and bottom just outside (a rectangle 0, 0, 10, 5 covers 10 x 5 pixels).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "params/channel_parameter_block.h"

struct LayoutRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    // Left and top inside, right and bottom outside.
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    LayoutRect Grown(int n) const { return {left - n, top - n, right + n, bottom + n}; }
    bool Intersects(const LayoutRect& o) const
    {
        return !IsEmpty() && !o.IsEmpty() && left < o.right && o.left < right && top < o.bottom &&
               o.top < bottom;
    }
    bool operator==(const LayoutRect&) const = default;
};

struct LayoutPoint {
    int x = 0;
    int y = 0;
    bool operator==(const LayoutPoint&) const = default;
};

// The 16 rectangles written at each drawing: 0 is the value axis, 1 + 5 i + j is part j of
// switch point i (j = 0 the band, 1 upper-left, 2 upper-right, 3 lower-left, 4 lower-right
// handle); empty when the part is not drawn.
inline constexpr size_t kLayoutRectCount = 16;
using ScaleLayout = std::array<LayoutRect, kLayoutRectCount>;
inline constexpr size_t kAxisRect = 0;
inline constexpr int kSwitchPartCount = 5;
enum SwitchPart : int {
    kPartBand = 0,
    kPartUpperLeft = 1,
    kPartUpperRight = 2,
    kPartLowerLeft = 3,
    kPartLowerRight = 4,
};
constexpr size_t SwitchPartRect(int point, int part)
{
    return static_cast<size_t>(1 + kSwitchPartCount * point + part);
}

// A double truncated toward zero to an int, as the drawing arithmetic does it; values beyond
// +/-1e7 are held there (a value far outside the window lands far outside the picture) and a
// NaN gives 0, so no conversion is ever undefined.
int TruncateToPixel(double value);

// The value axis: x(v) = int((v - from) * width / (to - from)) + left.
struct ValueAxis {
    double from = 0.0;
    double to = 1.0;
    int left = 0;
    int width = 1;

    // The pixel of the value; `left` when the window is empty.
    int ToPixel(double value) const;
};
ValueAxis MakeValueAxis(const ChannelParameterBlock& block, const LayoutRect& axis);

// Main style: the client rectangle shrunk by 3 (the clip), its height H and the derived sizes
// a = int(0.2 H) (major tick), b = int(0.75 a) (medium tick), c = int(0.5 a) (minor tick, handle
// height), d = int(0.8 a) (label font height), e = int(0.45 d) (label font width, margin); the
// axis is the clip with e taken off left and right.
struct MainMetrics {
    LayoutRect client;
    LayoutRect clip;
    LayoutRect axis;
    int H = 0, a = 0, b = 0, c = 0, d = 0, e = 0;
};
MainMetrics ComputeMainMetrics(const LayoutRect& client);

// Recorder style: u = clamp(int(width / 40), 6, 32); h2 = half the client height; e4 = int(H/4)
// (major tick), h = int(e4/2) (medium tick), q = int(e4/4) (minor tick), r = int(1.5 int((e4 +
// h) / 4)) (switch point circle), m = int(0.7 e4), o = int(0.45 m) (tick font); the axis is the
// client with 2 u + o taken off left and right. The value font is int(0.9 h2) high made odd and
// int(that / 2.6) wide made even; the small font int(0.48 value height) high, int(that / 2.5)
// wide; s3 is the small font's height.
struct RecorderMetrics {
    LayoutRect client;
    LayoutRect axis;
    int u = 6, h2 = 0, H = 0, e4 = 0, h = 0, q = 0, r = 0, m = 0, o = 0;
    int handleSide = 0; // 2 int((e4 + h) / 4)
    int valueFontHeight = 0, valueFontWidth = 0;
    int smallFontHeight = 0, smallFontWidth = 0;
};
int RecorderSizeUnit(int clientWidth);
RecorderMetrics ComputeRecorderMetrics(const LayoutRect& client);

// Tick positions of the window, as values. The minor step s is GetTickStep / 10, doubled until
// ticks are at least 3 pixels apart; major step M = 10 s, medium M / 2. Each kind runs over the
// multiples of its step from the first one at or above windowFrom while v <= windowTo + M; with
// `stopPastAxis`, each kind ends before its first tick right of the axis. No ticks for an empty,
// inverted or not finite window.
struct TickMarks {
    double minorStep = 0.0;
    double majorStep = 0.0;
    std::vector<double> minor;
    std::vector<double> medium;
    std::vector<double> major;
};
TickMarks ComputeTicks(const ChannelParameterBlock& block, const ValueAxis& axis,
                       bool stopPastAxis = false);

// The format byte of the tick labels: the block's valueFormat with bit 3 (fewer decimals for wide
// ranges) set and one decimal fewer, not below 0.
uint8_t TickLabelFormat(uint8_t valueFormat);

// True when switch point i is drawn: featureFlags has 0x100, switchState bits 0-2 are not all
// clear and bit i is set.
bool IsSwitchPointShown(const ChannelParameterBlock& block, int point);

// The pixels of one switch point: edges xA and xB (equal for a single point), their middle, the
// hysteresis band width, the band's vertical extent Y1..Y2 and the recorded rectangles.
struct SwitchPointGeometry {
    bool shown = false;
    bool single = true; // drawn as one point (not window mode, or both edges equal)
    int xA = 0, xB = 0, mid = 0;
    int bandWidth = 2; // max(2, int(hysteresis W / span))
    int Y1 = 0, Y2 = 0;
    LayoutRect band;                     // the grabbable band
    std::array<LayoutRect, 4> handles{}; // upper-left, upper-right, lower-left, lower-right
};
SwitchPointGeometry ComputeMainSwitchPoint(const ChannelParameterBlock& block, int point,
                                           const MainMetrics& metrics);
SwitchPointGeometry ComputeRecorderSwitchPoint(const ChannelParameterBlock& block, int point,
                                               const RecorderMetrics& metrics);

// The 16 rectangles of a drawing of the block in the client rectangle. The value axis is always
// recorded; switch point rectangles only where IsSwitchPointShown, else empty.
ScaleLayout ComputeMainLayout(const ChannelParameterBlock& block, const LayoutRect& client);
ScaleLayout ComputeRecorderLayout(const ChannelParameterBlock& block, const LayoutRect& client);

// The needle: (x - 4, foot - 3), (x - 4, top + shoulder), (x - 1, top), (x + 1, top),
// (x + 4, top + shoulder), (x + 4, foot - 3).
std::array<LayoutPoint, 6> NeedlePolygon(int x, int top, int shoulder, int foot);

// The needle's bounding box: x - 4 ... x + 4 from top to foot.
LayoutRect NeedleBounds(int x, int top, int foot);

// The main style's needle: from the tip at R.top + a to R.bottom.
LayoutRect MainNeedleBounds(const MainMetrics& metrics, int needleX);

// The columns of a main-style tick label, whose text runs downward about d pixels wide centred
// on its tick, over the label band (R.top + a ... R.bottom - a): the label is drawn over the
// needle there, on a light plate where the needle covers it.
LayoutRect MainLabelColumns(const MainMetrics& metrics, int tickX);

// The label columns of the major ticks that the needle at needleX covers.
std::vector<LayoutRect> MainLabelsUnderNeedle(const ChannelParameterBlock& block,
                                              const MainMetrics& metrics, int needleX);

// Where the switching output lamps go: main style (client.right - int(2.5 d), R.bottom - a,
// client.right - 4, R.bottom); recorder style (client.right - int(2.5 s3), client.top + 4,
// client.right - s3, h2).
LayoutRect MainLampArea(const MainMetrics& metrics);
LayoutRect RecorderLampArea(const RecorderMetrics& metrics);

// The two lamps in their area, shrunk by 2: side by side when wider than high (diameter
// min(width / 2, height), lamp 1 at the left end, lamp 2 at the right end, centred vertically),
// else stacked (diameter min(height / 2, width), lamp 1 at the top, centred horizontally).
struct LampGeometry {
    LayoutRect area; // the shrunk rectangle
    bool sideBySide = true;
    int diameter = 0;
    std::array<LayoutRect, 2> lamps{}; // bounding squares of the discs
};
LampGeometry ComputeLampGeometry(const LayoutRect& area);
