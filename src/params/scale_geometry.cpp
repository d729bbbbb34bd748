/*
 * Turns a channel's parameter block and a client rectangle into pixel positions for the two scale
 * styles. The rectangle first becomes a set of sizes, and these place the value axis. Tick and
 * switch point values then go through ValueAxis::ToPixel, so marks, handles and label columns
 * agree on one mapping. The layout functions gather the rectangles of the shown switch points into
 * one fixed array. Nothing is kept between calls, so a changed block or client size means
 * computing the results again.
 */
#include "params/scale_geometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "params/value_format.h"

namespace {

// Well inside the range of int, so adding an offset or summing two edges for their middle cannot
// overflow.
constexpr double kPixelLimit = 1e7;
constexpr size_t kTickLimit = 100000; // per kind; 3 pixels apart keeps real counts far below

// The multiples of `step` from the first one at or above `from` while v <= `last`.
std::vector<double> TickSeries(const ValueAxis& axis, double step, double last, bool stopPastAxis)
{
    // With from = 0.1f (0.1000000015) and step 0.01 the quotient is 10.00000015; without the
    // tolerance ceil would give 11 and lose the tick at the window's start.
    std::vector<double> values;
    // Window ends and steps are singles: a hair off a multiple still counts as that multiple.
    const double first = std::ceil(axis.from / step - 1e-6);
    const int axisRight = axis.left + axis.width;
    for (size_t k = 0; k < kTickLimit; ++k) {
        // Multiplying the index instead of adding the step repeatedly keeps rounding errors from
        // building up along the axis.
        const double v = (first + static_cast<double>(k)) * step;
        if (v > last + step * 1e-6)
            break;
        // Compares truncated pixels, so a tick that falls on axisRight itself is kept.
        if (stopPastAxis && axis.ToPixel(v) > axisRight)
            break;
        values.push_back(v);
    }
    return values;
}

// The single as the decimal number it was meant to be (0.1f as 0.1), so that the multiples of a
// step land on round values instead of drifting by the single's rounding.
double ShortestDecimal(float value)
{
    // to_chars writes the shortest digits that read back as the same single, but no terminator;
    // one byte is held back for the one strtod needs.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text - 1, value);
    if (error != std::errc())
        return value;
    *end = '\0';
    return std::strtod(text, nullptr);
}

bool IsWindowMode(const SwitchPoint& point)
{
    return (point.switchFlags & kSwitchWindowMode) != 0;
}

// Edges, middle and band width shared by both styles.
SwitchPointGeometry SwitchPointEdges(const ChannelParameterBlock& block, int point,
                                     const ValueAxis& axis)
{
    // The point must be 0 to 2, because it indexes the block's array directly. The edges are
    // computed for a hidden point too; only the shown flag tells the difference.
    SwitchPointGeometry g;
    g.shown = IsSwitchPointShown(block, point);
    const SwitchPoint& sp = block.switchPoints[point];
    const double span = axis.to - axis.from;
    // Scales the hysteresis by pixels per unit: 0.1 on a window 0..1 over 400 pixels gives 40. An
    // inverted window gives a negative width, which the minimum of 2 below replaces.
    const int band =
        span != 0.0 ? TruncateToPixel(static_cast<double>(sp.hysteresis) * axis.width / span) : 0;
    g.bandWidth = std::max(2, band);
    // Outside window mode highValue is ignored, even if it differs from lowValue.
    g.single = !(IsWindowMode(sp) && sp.lowValue != sp.highValue);
    g.xA = axis.ToPixel(sp.lowValue);
    g.xB = g.single ? g.xA : axis.ToPixel(sp.highValue);
    g.mid = (g.xA + g.xB) / 2;
    return g;
}

} // namespace

int TruncateToPixel(double value)
{
    // Has to come before the clamp, which passes a NaN through unchanged to the cast.
    if (std::isnan(value))
        return 0;
    return static_cast<int>(std::clamp(value, -kPixelLimit, kPixelLimit));
}

int ValueAxis::ToPixel(double value) const
{
    // The result is not limited to the axis: with window 0..1, left 10 and width 400, 0.25 gives
    // 110 and 1.5 gives 610. Truncation is relative to the axis start, so a value less than a
    // pixel below the window still lands on left.
    const double span = to - from;
    if (span == 0.0 || !std::isfinite(span))
        return left;
    return TruncateToPixel((value - from) * width / span) + left;
}

ValueAxis MakeValueAxis(const ChannelParameterBlock& block, const LayoutRect& axis)
{
    return {block.windowFrom, block.windowTo, axis.left, axis.Width()};
}

MainMetrics ComputeMainMetrics(const LayoutRect& client)
{
    // Each size is truncated before the next one is derived, so the order matters. A client of 600
    // x 106 gives H 100, a 20, b 15, c 10, d 16 and e 7, and an axis from 10 to 590.
    MainMetrics m;
    m.client = client;
    m.clip = {client.left + 3, client.top + 3, client.right - 3, client.bottom - 3};
    m.H = m.clip.Height();
    m.a = static_cast<int>(0.2 * m.H);
    m.b = static_cast<int>(0.75 * m.a);
    m.c = static_cast<int>(0.5 * m.a);
    m.d = static_cast<int>(0.8 * m.a);
    m.e = static_cast<int>(0.45 * m.d);
    m.axis = {m.clip.left + m.e, m.clip.top, m.clip.right - m.e, m.clip.bottom};
    return m;
}

int RecorderSizeUnit(int clientWidth)
{
    // A width of 200 gives 5, raised to 6; a width of 2000 gives 50, lowered to 32.
    return std::clamp(clientWidth / 40, 6, 32);
}

RecorderMetrics ComputeRecorderMetrics(const LayoutRect& client)
{
    RecorderMetrics m;
    m.client = client;
    m.u = RecorderSizeUnit(client.Width());
    m.H = client.Height();
    // Includes client.top, so this is a y coordinate; the font height below therefore uses H / 2
    // instead.
    m.h2 = client.top + m.H / 2;
    m.e4 = static_cast<int>(0.25 * m.H);
    m.h = static_cast<int>(0.5 * m.e4);
    m.q = static_cast<int>(0.25 * m.e4);
    // For H = 120, e4 is 30 and h is 15, so this is 11, r becomes 16 and the handle side 22. The
    // side is always even, so it halves exactly around a point.
    const int quarter = (m.e4 + m.h) / 4;
    m.r = static_cast<int>(1.5 * quarter);
    m.handleSide = 2 * quarter;
    m.m = static_cast<int>(0.7 * m.e4);
    m.o = static_cast<int>(0.45 * m.m);
    const int inset = 2 * m.u + m.o;
    m.axis = {client.left + inset, client.top, client.right - inset, client.bottom};
    // For H = 120 the height 54 becomes 55, and the width 21 becomes 22.
    m.valueFontHeight = static_cast<int>(0.9 * (m.H / 2)) | 1;
    m.valueFontWidth = (static_cast<int>(m.valueFontHeight / 2.6) + 1) & ~1;
    m.smallFontHeight = static_cast<int>(0.48 * m.valueFontHeight);
    m.smallFontWidth = static_cast<int>(m.smallFontHeight / 2.5);
    return m;
}

TickMarks ComputeTicks(const ChannelParameterBlock& block, const ValueAxis& axis, bool stopPastAxis)
{
    TickMarks ticks;
    const double span = axis.to - axis.from;
    // Written as a negated comparison so that a NaN span is refused as well.
    if (!(span > 0.0) || !std::isfinite(span) || !std::isfinite(axis.from) || axis.width <= 0)
        return ticks;
    const double pixelsPerUnit = axis.width / span;
    // If GetTickStep gives 0.01 on a window 0..1 over 580 pixels, s starts at 0.001, or 0.58
    // pixels. Three doublings reach 0.008, or 4.64 pixels, so major ticks are 0.08 apart.
    double s = ShortestDecimal(GetTickStep(block)) / 10.0;
    if (!(s > 0.0) || !std::isfinite(s))
        return ticks;
    // 2100 doublings are enough to take even the smallest positive double to infinity, so the
    // count only bounds the loop; the check after it rejects an infinite step.
    for (int i = 0; i < 2100 && s * pixelsPerUnit < 3.0; ++i)
        s *= 2.0;
    if (s * pixelsPerUnit < 3.0 || !std::isfinite(s))
        return ticks;
    ticks.minorStep = s;
    ticks.majorStep = 10.0 * s;
    const double last = axis.to + ticks.majorStep;
    // All three series count multiples from zero, so a major position also appears among the
    // medium and minor ticks.
    ticks.minor = TickSeries(axis, s, last, stopPastAxis);
    ticks.medium = TickSeries(axis, ticks.majorStep / 2.0, last, stopPastAxis);
    ticks.major = TickSeries(axis, ticks.majorStep, last, stopPastAxis);
    return ticks;
}

uint8_t TickLabelFormat(uint8_t valueFormat)
{
    // The other format bits are carried over: 0x22, two decimals with plus sign, becomes 0x29.
    const int decimals = std::max(0, (valueFormat & kFormatDecimalsMask) - 1);
    return static_cast<uint8_t>((valueFormat & ~kFormatDecimalsMask) | kFormatFewerDecimals |
                                decimals);
}

bool IsSwitchPointShown(const ChannelParameterBlock& block, int point)
{
    // Also keeps the shift below within range.
    if (point < 0 || point >= static_cast<int>(kSwitchPointCount))
        return false;
    // With the feature bit set, a switchState of 0x05 shows points 0 and 2; without it no point is
    // shown.
    return (block.featureFlags & kFeatureSwitchPoints) != 0 &&
           (block.switchState & kSwitchStateEnabledMask) != 0 &&
           (block.switchState & (1u << point)) != 0;
}

SwitchPointGeometry ComputeMainSwitchPoint(const ChannelParameterBlock& block, int point,
                                           const MainMetrics& m)
{
    SwitchPointGeometry g = SwitchPointEdges(block, point, MakeValueAxis(block, m.axis));
    const int c = m.c;
    const int e = m.e;
    // Leaves a strip of height c above and below the band, which the handles fill.
    g.Y1 = m.axis.top + c;
    g.Y2 = m.axis.bottom - c;
    g.band = {g.xA - c, g.Y1, g.xB + c, g.Y2};
    // The band is recorded for a fixed point too; its handles stay empty and so contain no pixel.
    if ((block.switchPoints[point].switchFlags & kSwitchAdjustable) == 0)
        return g;
    // A single point has one handle above and one below, each stored in both its left and right
    // slot, so either index finds it.
    if (g.single) {
        const LayoutRect upper{g.xA - e / 2, g.Y1 - c, g.xB + e / 2, g.Y1};
        const LayoutRect lower{g.xA - e / 2, g.Y2, g.xB + e / 2, g.Y2 + c};
        g.handles = {upper, upper, lower, lower};
    } else {
        // The handles lie outside the edges, so they cannot overlap each other while xA is not
        // right of xB, however narrow the window gets.
        g.handles = {LayoutRect{g.xA - e, g.Y1 - c, g.xA - 1, g.Y1},
                     LayoutRect{g.xB + 1, g.Y1 - c, g.xB + e, g.Y1},
                     LayoutRect{g.xA - e, g.Y2, g.xA - 1, g.Y2 + c},
                     LayoutRect{g.xB + 1, g.Y2, g.xB + e, g.Y2 + c}};
    }
    return g;
}

SwitchPointGeometry ComputeRecorderSwitchPoint(const ChannelParameterBlock& block, int point,
                                               const RecorderMetrics& m)
{
    SwitchPointGeometry g = SwitchPointEdges(block, point, MakeValueAxis(block, m.axis));
    g.Y1 = m.h2;
    g.Y2 = m.axis.bottom;
    g.band = {g.xA - m.h, g.Y1, g.xB + m.h, g.Y2};
    if ((block.switchPoints[point].switchFlags & kSwitchAdjustable) == 0)
        return g;
    // The handles are squares sitting on the top edge of the band; this style has no lower ones.
    const int side = m.handleSide;
    if (g.single) {
        // Adding the full side to the left edge keeps the square exactly side wide: for mid 300
        // and side 22 it spans 289 to 311.
        const LayoutRect square{g.mid - side / 2, g.Y1 - side, g.mid - side / 2 + side, g.Y1};
        g.handles = {square, square, LayoutRect{}, LayoutRect{}};
    } else {
        g.handles = {LayoutRect{g.xA - side, g.Y1 - side, g.xA, g.Y1},
                     LayoutRect{g.xB, g.Y1 - side, g.xB + side, g.Y1}, LayoutRect{}, LayoutRect{}};
    }
    return g;
}

namespace {

template <typename Metrics, typename PointGeometry>
ScaleLayout LayoutOf(const ChannelParameterBlock& block, const Metrics& metrics,
                     PointGeometry geometry)
{
    // Value-initialised, so the rectangles of skipped switch points stay empty.
    ScaleLayout layout{};
    layout[kAxisRect] = metrics.axis;
    for (int i = 0; i < static_cast<int>(kSwitchPointCount); ++i) {
        if (!IsSwitchPointShown(block, i))
            continue;
        const SwitchPointGeometry g = geometry(block, i, metrics);
        layout[SwitchPartRect(i, kPartBand)] = g.band;
        // The order of handles must match SwitchPart, shifted by one for the band: handle 3 of
        // point 2 goes to index 1 + 10 + 4 = 15, the last.
        for (int j = 0; j < 4; ++j)
            layout[SwitchPartRect(i, j + 1)] = g.handles[static_cast<size_t>(j)];
    }
    return layout;
}

} // namespace

ScaleLayout ComputeMainLayout(const ChannelParameterBlock& block, const LayoutRect& client)
{
    return LayoutOf(block, ComputeMainMetrics(client), ComputeMainSwitchPoint);
}

ScaleLayout ComputeRecorderLayout(const ChannelParameterBlock& block, const LayoutRect& client)
{
    return LayoutOf(block, ComputeRecorderMetrics(client), ComputeRecorderSwitchPoint);
}

std::array<LayoutPoint, 6> NeedlePolygon(int x, int top, int shoulder, int foot)
{
    // The points run up the left side, over the tip and down the right side; a polygon needs them
    // in this order.
    return {LayoutPoint{x - 4, foot - 3},
            LayoutPoint{x - 4, top + shoulder},
            LayoutPoint{x - 1, top},
            LayoutPoint{x + 1, top},
            LayoutPoint{x + 4, top + shoulder},
            LayoutPoint{x + 4, foot - 3}};
}

LayoutRect NeedleBounds(int x, int top, int foot)
{
    // The right edge is exclusive, so x + 5 takes in the column x + 4.
    return {x - 4, top, x + 5, foot};
}

LayoutRect MainNeedleBounds(const MainMetrics& m, int needleX)
{
    return NeedleBounds(needleX, m.axis.top + m.a, m.axis.bottom);
}

LayoutRect MainLabelColumns(const MainMetrics& m, int tickX)
{
    // The text's cell is about d wide; a few pixels either side take the antialiased edges and
    // the anchor's shift by half the descent (about d / 10).
    const int half = m.d / 2 + 3 + m.d / 8;
    return {tickX - half, m.axis.top + m.a, tickX + half + 1, m.axis.bottom - m.a};
}

std::vector<LayoutRect> MainLabelsUnderNeedle(const ChannelParameterBlock& block,
                                              const MainMetrics& m, int needleX)
{
    std::vector<LayoutRect> covered;
    const ValueAxis axis = MakeValueAxis(block, m.axis);
    const LayoutRect needle = MainNeedleBounds(m, needleX);
    // Ticks past the axis end are included, since stopPastAxis is left off. With d = 16, a label
    // at 300 counts as covered for a needle from 283 to 317.
    for (double v : ComputeTicks(block, axis).major) {
        const LayoutRect label = MainLabelColumns(m, axis.ToPixel(v));
        if (label.Intersects(needle))
            covered.push_back(label);
    }
    return covered;
}

LayoutRect MainLampArea(const MainMetrics& m)
{
    return {m.client.right - static_cast<int>(2.5 * m.d), m.clip.bottom - m.a, m.client.right - 4,
            m.clip.bottom};
}

LayoutRect RecorderLampArea(const RecorderMetrics& m)
{
    const int s3 = m.smallFontHeight;
    return {m.client.right - static_cast<int>(2.5 * s3), m.client.top + 4, m.client.right - s3,
            m.h2};
}

LampGeometry ComputeLampGeometry(const LayoutRect& area)
{
    LampGeometry g;
    g.area = area.Grown(-2);
    // An area under 4 pixels wide or high turns negative when shrunk; zero makes the diameter 0
    // and both lamps empty.
    const int w = std::max(0, g.area.Width());
    const int h = std::max(0, g.area.Height());
    g.sideBySide = w > h;
    if (g.sideBySide) {
        // Halving the longer side keeps the lamps from overlapping. A shrunk area of 32 x 16 gives
        // two touching discs of diameter 16.
        const int D = std::min(w / 2, h);
        const int top = g.area.top + (h - D) / 2;
        g.diameter = D;
        g.lamps = {LayoutRect{g.area.left, top, g.area.left + D, top + D},
                   LayoutRect{g.area.right - D, top, g.area.right, top + D}};
    } else {
        const int D = std::min(h / 2, w);
        const int left = g.area.left + (w - D) / 2;
        g.diameter = D;
        g.lamps = {LayoutRect{left, g.area.top, left + D, g.area.top + D},
                   LayoutRect{left, g.area.bottom - D, left + D, g.area.bottom}};
    }
    return g;
}
