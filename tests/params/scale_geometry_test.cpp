#include "params/scale_geometry.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

ChannelParameterBlock ShownBlock()
{
    ChannelParameterBlock block = DefaultBlock();
    block.featureFlags |= kFeatureSwitchPoints | kFeatureTicks;
    block.switchState = kSwitchStateEnabledMask;
    return block;
}

const LayoutRect kMainClient{0, 0, 400, 128};
const LayoutRect kRecorderClient{0, 0, 1200, 80};

TEST(ScaleGeometry, MainMetricsOf400x128)
{
    const MainMetrics m = ComputeMainMetrics(kMainClient);
    EXPECT_EQ(m.clip, (LayoutRect{3, 3, 397, 125}));
    EXPECT_EQ(m.H, 122);
    EXPECT_EQ(m.a, 24);
    EXPECT_EQ(m.b, 18);
    EXPECT_EQ(m.c, 12);
    EXPECT_EQ(m.d, 19);
    EXPECT_EQ(m.e, 8);
    EXPECT_EQ(m.axis, (LayoutRect{11, 3, 389, 125}));
}

TEST(ScaleGeometry, RecorderMetricsOf1200x80)
{
    const RecorderMetrics m = ComputeRecorderMetrics(kRecorderClient);
    EXPECT_EQ(m.u, 30);
    EXPECT_EQ(m.h2, 40);
    EXPECT_EQ(m.e4, 20);
    EXPECT_EQ(m.h, 10);
    EXPECT_EQ(m.q, 5);
    EXPECT_EQ(m.r, 10);
    EXPECT_EQ(m.handleSide, 14);
    EXPECT_EQ(m.m, 14);
    EXPECT_EQ(m.o, 6);
    EXPECT_EQ(m.axis, (LayoutRect{66, 0, 1134, 80}));
    EXPECT_EQ(m.valueFontHeight, 37); // int(0.9 * 40) = 36, made odd
    EXPECT_EQ(m.valueFontWidth, 14);
    EXPECT_EQ(m.smallFontHeight, 17);
    EXPECT_EQ(m.smallFontWidth, 6);
    // The size unit is held between 6 and 32.
    EXPECT_EQ(RecorderSizeUnit(100), 6);
    EXPECT_EQ(RecorderSizeUnit(5000), 32);
}

TEST(ScaleGeometry, ValueToPixel)
{
    const ValueAxis axis{0.0, 1.0, 11, 378};
    EXPECT_EQ(axis.ToPixel(0.0), 11);
    EXPECT_EQ(axis.ToPixel(1.0), 389);
    EXPECT_EQ(axis.ToPixel(0.5), 200);
    EXPECT_EQ(axis.ToPixel(-0.001), 11); // truncation toward zero, as the drawing does it
    // Values far outside or not finite never overflow the conversion.
    EXPECT_EQ(axis.ToPixel(1e30), 11 + 10000000);
    EXPECT_EQ(axis.ToPixel(-std::numeric_limits<double>::infinity()), 11 - 10000000);
    EXPECT_EQ(axis.ToPixel(std::nan("")), 11);
    // An empty window maps everything to the left edge.
    EXPECT_EQ((ValueAxis{2.0, 2.0, 5, 100}).ToPixel(7.0), 5);
}

TEST(ScaleGeometry, MinorStepDoublesUntilThreePixelsApart)
{
    const ChannelParameterBlock block = ShownBlock(); // window 0 ... 1: tick step 0.1
    struct Case {
        int clientWidth;
        double minor;
    };
    const Case cases[] = {
        {400, 0.01}, // 378 pixels: 3.78 pixels per 0.01
        {200, 0.02}, // 178 pixels: 1.78, doubled once
        {100, 0.04}, // 78 pixels: 0.78, doubled twice
    };
    for (const Case& c : cases) {
        const MainMetrics m = ComputeMainMetrics({0, 0, c.clientWidth, 128});
        const TickMarks ticks = ComputeTicks(block, MakeValueAxis(block, m.axis));
        EXPECT_NEAR(ticks.minorStep, c.minor, 1e-8) << c.clientWidth;
        EXPECT_NEAR(ticks.majorStep, 10 * c.minor, 1e-8) << c.clientWidth;
        const int apart = MakeValueAxis(block, m.axis).ToPixel(ticks.minorStep) - m.axis.left;
        EXPECT_GE(apart, 2) << c.clientWidth; // >= 3 before truncation
    }
}

TEST(ScaleGeometry, TicksRunFromTheWindowStartToOneMajorStepPastItsEnd)
{
    ChannelParameterBlock block = ShownBlock();
    const MainMetrics m = ComputeMainMetrics(kMainClient);
    TickMarks ticks = ComputeTicks(block, MakeValueAxis(block, m.axis));
    ASSERT_EQ(ticks.major.size(), 12u); // 0, 0.1, ... 1.1
    EXPECT_DOUBLE_EQ(ticks.major.front(), 0.0);
    EXPECT_NEAR(ticks.major.back(), 1.1, 1e-9);
    EXPECT_EQ(ticks.medium.size(), 23u);
    EXPECT_EQ(ticks.minor.size(), 111u);

    // A panned window starts at the first multiple inside it, so labels stay round numbers.
    block.windowFrom = 0.023f;
    block.windowTo = 0.977f;
    ticks = ComputeTicks(block, MakeValueAxis(block, m.axis));
    EXPECT_NEAR(ticks.minor.front(), 0.03, 1e-9);
    EXPECT_NEAR(ticks.major.front(), 0.1, 1e-9);

    // The recorder style stops each kind before its first tick right of the axis.
    const RecorderMetrics r = ComputeRecorderMetrics(kRecorderClient);
    block = ShownBlock();
    const ValueAxis axis = MakeValueAxis(block, r.axis);
    ticks = ComputeTicks(block, axis, true);
    ASSERT_FALSE(ticks.major.empty());
    EXPECT_NEAR(ticks.major.back(), 1.0, 1e-9);
    EXPECT_LE(axis.ToPixel(ticks.minor.back()), r.axis.right);
}

TEST(ScaleGeometry, TickLabelsShowOneDecimalFewer)
{
    EXPECT_EQ(TickLabelFormat(0x03), 0x0A);
    EXPECT_EQ(TickLabelFormat(0x00), 0x08);
    EXPECT_EQ(TickLabelFormat(0x21), 0x28); // the plus sign stays
    EXPECT_EQ(TickLabelFormat(0x4E), 0x4D);
}

TEST(ScaleGeometry, NoTicksForAnUnusableWindow)
{
    ChannelParameterBlock block = ShownBlock();
    const MainMetrics m = ComputeMainMetrics(kMainClient);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float windows[][2] = {{1, 1}, {1, 0}, {0, nan}, {-INFINITY, 1}};
    for (const auto& w : windows) {
        block.windowFrom = w[0];
        block.windowTo = w[1];
        const TickMarks ticks = ComputeTicks(block, MakeValueAxis(block, m.axis));
        EXPECT_TRUE(ticks.minor.empty() && ticks.medium.empty() && ticks.major.empty())
            << w[0] << " " << w[1];
    }
    // Too narrow to place a tick at all.
    block = ShownBlock();
    EXPECT_TRUE(ComputeTicks(block, ValueAxis{0, 1, 0, 0}).major.empty());
}

TEST(ScaleGeometry, SwitchPointRectanglesInWindowModeAndAsOnePoint)
{
    ChannelParameterBlock block = ShownBlock();
    const MainMetrics m = ComputeMainMetrics(kMainClient);
    SwitchPoint& sp = block.switchPoints[1];
    sp.switchFlags |= kSwitchWindowMode;
    sp.lowValue = 0.2f;
    sp.highValue = 0.4f;
    SwitchPointGeometry g = ComputeMainSwitchPoint(block, 1, m);
    EXPECT_TRUE(g.shown);
    EXPECT_FALSE(g.single);
    EXPECT_EQ(g.xA, 11 + 75); // int(0.2 * 378)
    EXPECT_EQ(g.xB, 11 + 151);
    EXPECT_EQ(g.Y1, 15);
    EXPECT_EQ(g.Y2, 113);
    EXPECT_EQ(g.band, (LayoutRect{g.xA - 12, 15, g.xB + 12, 113}));
    EXPECT_EQ(g.handles[0], (LayoutRect{g.xA - 8, 3, g.xA - 1, 15}));
    EXPECT_EQ(g.handles[1], (LayoutRect{g.xB + 1, 3, g.xB + 8, 15}));
    EXPECT_EQ(g.handles[2], (LayoutRect{g.xA - 8, 113, g.xA - 1, 125}));
    EXPECT_EQ(g.handles[3], (LayoutRect{g.xB + 1, 113, g.xB + 8, 125}));

    // Window mode with equal edges is drawn as one point: one upper and one lower handle.
    sp.highValue = sp.lowValue;
    g = ComputeMainSwitchPoint(block, 1, m);
    EXPECT_TRUE(g.single);
    EXPECT_EQ(g.xA, g.xB);
    EXPECT_EQ(g.handles[0], g.handles[1]);
    EXPECT_EQ(g.handles[2], g.handles[3]);
    EXPECT_EQ(g.handles[0], (LayoutRect{g.xA - 4, 3, g.xA + 4, 15}));

    // A switch point that is not adjustable has its band but no handles.
    sp.switchFlags &= static_cast<uint8_t>(~kSwitchAdjustable);
    g = ComputeMainSwitchPoint(block, 1, m);
    EXPECT_FALSE(g.band.IsEmpty());
    EXPECT_TRUE(g.handles[0].IsEmpty());
}

TEST(ScaleGeometry, HysteresisBandIsAtLeastTwoPixels)
{
    ChannelParameterBlock block = ShownBlock();
    const MainMetrics m = ComputeMainMetrics(kMainClient);
    const struct {
        float hysteresis;
        int width;
    } cases[] = {{0.0f, 2}, {0.001f, 2}, {0.1f, 37}, {-0.5f, 2}};
    for (const auto& c : cases) {
        block.switchPoints[0].hysteresis = c.hysteresis;
        EXPECT_EQ(ComputeMainSwitchPoint(block, 0, m).bandWidth, c.width) << c.hysteresis;
    }
}

TEST(ScaleGeometry, LayoutRecordsOnlyWhatIsShown)
{
    ChannelParameterBlock block = DefaultBlock();
    block.featureFlags = 0;
    block.switchState = kSwitchStateEnabledMask;
    ScaleLayout layout = ComputeMainLayout(block, kMainClient);
    EXPECT_EQ(layout[kAxisRect], ComputeMainMetrics(kMainClient).axis);
    for (size_t i = 1; i < kLayoutRectCount; ++i)
        EXPECT_TRUE(layout[i].IsEmpty()) << i;

    // With switch points shown, only the enabled ones are recorded.
    block.featureFlags = kFeatureSwitchPoints;
    block.switchState = 0x02;
    layout = ComputeMainLayout(block, kMainClient);
    EXPECT_TRUE(layout[SwitchPartRect(0, kPartBand)].IsEmpty());
    EXPECT_FALSE(layout[SwitchPartRect(1, kPartBand)].IsEmpty());
    EXPECT_FALSE(layout[SwitchPartRect(1, kPartLowerRight)].IsEmpty());
    EXPECT_TRUE(layout[SwitchPartRect(2, kPartBand)].IsEmpty());

    // The recorder style puts its handles on top of the band and has no lower ones.
    layout = ComputeRecorderLayout(block, kRecorderClient);
    const LayoutRect band = layout[SwitchPartRect(1, kPartBand)];
    EXPECT_EQ(band.top, 40);
    EXPECT_EQ(band.bottom, 80);
    EXPECT_EQ(layout[SwitchPartRect(1, kPartUpperLeft)].bottom, 40);
    EXPECT_TRUE(layout[SwitchPartRect(1, kPartLowerLeft)].IsEmpty());
}

TEST(ScaleGeometry, LampsSideBySideOrStacked)
{
    LampGeometry g = ComputeLampGeometry({100, 10, 144, 34}); // 40 x 20 inside
    EXPECT_TRUE(g.sideBySide);
    EXPECT_EQ(g.diameter, 20);
    EXPECT_EQ(g.lamps[0], (LayoutRect{102, 12, 122, 32}));
    EXPECT_EQ(g.lamps[1], (LayoutRect{122, 12, 142, 32}));

    g = ComputeLampGeometry({0, 0, 24, 44}); // 20 x 40 inside
    EXPECT_FALSE(g.sideBySide);
    EXPECT_EQ(g.diameter, 20);
    EXPECT_EQ(g.lamps[0], (LayoutRect{2, 2, 22, 22}));
    EXPECT_EQ(g.lamps[1], (LayoutRect{2, 22, 22, 42}));

    // Too small an area gives empty lamps, never negative sizes.
    g = ComputeLampGeometry({0, 0, 3, 3});
    EXPECT_EQ(g.diameter, 0);
}

TEST(ScaleGeometry, LabelsUnderTheNeedle)
{
    ChannelParameterBlock block = DefaultBlock(); // a label every 0.1
    const MainMetrics m = ComputeMainMetrics(kMainClient);
    const struct {
        float windowTo;
        double value;
        std::vector<double> covered; // the labels the needle lies on
    } cases[] = {{1.0f, 0.0, {0.0}}, {1.0f, 0.5, {0.5}}, {1.0f, 0.52, {0.5}},
                 {1.0f, 1.0, {1.0}}, {0.5f, 0.25, {}},   {0.5f, 0.0, {0.0}}};
    for (const auto& c : cases) {
        block.windowTo = c.windowTo;
        const ValueAxis axis = MakeValueAxis(block, m.axis);
        std::vector<LayoutRect> expected;
        for (double v : c.covered)
            expected.push_back(MainLabelColumns(m, axis.ToPixel(v)));
        EXPECT_EQ(MainLabelsUnderNeedle(block, m, axis.ToPixel(c.value)), expected)
            << c.windowTo << " " << c.value;
    }
    // The columns hold the label's cell (d pixels) and the needle's box is 9 pixels wide.
    const LayoutRect label = MainLabelColumns(m, 100);
    EXPECT_GE(label.Width(), m.d);
    EXPECT_EQ(MainNeedleBounds(m, 100).Width(), 9);
    EXPECT_TRUE(label.Intersects(MainNeedleBounds(m, 100)));
    EXPECT_FALSE(label.Intersects(MainNeedleBounds(m, 100 + label.Width() / 2 + 5)));
}

} // namespace
