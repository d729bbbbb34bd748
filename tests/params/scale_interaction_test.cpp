#include "params/scale_interaction.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

// The default block (window and range 0 ... 1, step 0.01) with every switch point shown.
ChannelParameterBlock ShownBlock()
{
    ChannelParameterBlock block = DefaultBlock();
    block.featureFlags |= kFeatureSwitchPoints;
    block.switchState = kSwitchStateEnabledMask;
    return block;
}

// An axis of 1000 pixels from x = 100: value v sits at 100 + 1000 v.
const LayoutRect kAxis{100, 0, 1100, 100};
int PixelOf(double v)
{
    return 100 + static_cast<int>(v * 1000 + 0.5);
}

TEST(ScaleHitTest, FindsTheFirstGrownPartOfAnAdjustableEnabledPoint)
{
    ChannelParameterBlock block = ShownBlock();
    const LayoutRect client{0, 0, 400, 128};
    const ScaleLayout layout = ComputeMainLayout(block, client);
    const LayoutRect band = layout[SwitchPartRect(1, kPartBand)];

    std::optional<ScaleHit> hit = HitTest(block, layout, band.left - 4, band.top + 10);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->point, 1);
    EXPECT_EQ(hit->part, kPartBand);
    EXPECT_EQ(hit->offsetX, -4);
    EXPECT_EQ(hit->offsetY, 10);
    EXPECT_FALSE(HitTest(block, layout, band.left - 5, band.top + 10)); // beyond the 4 pixels

    const LayoutRect upper = layout[SwitchPartRect(1, kPartUpperLeft)];
    hit = HitTest(block, layout, upper.left + 1, upper.top);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->part, kPartUpperLeft);

    // Neither a disabled nor a fixed switch point can be grabbed.
    block.switchState = 0x05;
    EXPECT_FALSE(HitTest(block, layout, band.left, band.top + 10));
    block.switchState = kSwitchStateEnabledMask;
    block.switchPoints[1].switchFlags = 0;
    EXPECT_FALSE(HitTest(block, layout, band.left, band.top + 10));
}

// Regression: an empty (not drawn) rectangle grown by 4 pixels must not catch presses near the
// top-left corner.
TEST(ScaleHitTest, EmptyRectanglesAreNeverHit)
{
    const ChannelParameterBlock block = ShownBlock();
    ScaleLayout layout{};
    layout[kAxisRect] = kAxis;
    EXPECT_FALSE(HitTest(block, layout, 0, 0));
    EXPECT_FALSE(HitTest(block, layout, 2, 3));
}

TEST(ScaleSnap, RoundsHalvesAwayFromZero)
{
    EXPECT_NEAR(SnapToStep(0.254, 0.01), 0.25, 1e-12);
    EXPECT_NEAR(SnapToStep(0.2551, 0.01), 0.26, 1e-12);
    EXPECT_NEAR(SnapToStep(-0.2551, 0.01), -0.26, 1e-12);
    EXPECT_NEAR(SnapToStep(-0.254, 0.01), -0.25, 1e-12);
    EXPECT_DOUBLE_EQ(SnapToStep(0.123, 0.0), 0.123); // no step: no snapping
    EXPECT_DOUBLE_EQ(SnapToStep(0.123, -1.0), 0.123);
}

TEST(ScaleDrag, BandMovesByWholeStepsAndStopsAtTheWindowEnd)
{
    ChannelParameterBlock block = ShownBlock(); // switch point 1 at 0.25
    float fraction = static_cast<float>(AxisFraction(kAxis, PixelOf(0.25)));

    // Less than one step (0.01 of the span = 10 pixels) does nothing.
    EXPECT_FALSE(DragSwitchPoint(block, 1, kPartBand, PixelOf(0.25) + 9, kAxis, fraction));
    EXPECT_FLOAT_EQ(block.switchPoints[1].lowValue, 0.25f);
    EXPECT_FLOAT_EQ(fraction, 0.25f);

    // A move of 0.1 moves both values unsnapped and remembers the new position.
    EXPECT_TRUE(DragSwitchPoint(block, 1, kPartBand, PixelOf(0.353), kAxis, fraction));
    EXPECT_NEAR(block.switchPoints[1].lowValue, 0.353, 1e-6);
    EXPECT_NEAR(block.switchPoints[1].highValue, 0.353, 1e-6);
    EXPECT_NEAR(fraction, 0.353, 1e-6);
    EXPECT_TRUE(block.switchPoints[1].switchFlags & kSwitchHighlight);

    // Past the right end it stops with the value at the window end.
    EXPECT_TRUE(DragSwitchPoint(block, 1, kPartBand, 5000, kAxis, fraction));
    EXPECT_FLOAT_EQ(block.switchPoints[1].highValue, 1.0f);
    EXPECT_FALSE(DragSwitchPoint(block, 1, kPartBand, 6000, kAxis, fraction));

    // A window keeps its width while it is dragged against the left end.
    SwitchPoint& sp = block.switchPoints[2];
    sp.switchFlags |= kSwitchWindowMode;
    sp.lowValue = 0.2f;
    sp.highValue = 0.4f;
    fraction = 0.3f;
    EXPECT_TRUE(DragSwitchPoint(block, 2, kPartBand, 0, kAxis, fraction));
    EXPECT_FLOAT_EQ(sp.lowValue, 0.0f);
    EXPECT_NEAR(sp.highValue, 0.2f, 1e-6);
}

TEST(ScaleDrag, WindowEdgesPushEachOther)
{
    struct Case {
        const char* what;
        int part;
        float low, high; // before
        double to;       // where the pointer goes
        float newLow, newHigh;
    };
    const Case cases[] = {
        {"low edge inside", kPartUpperLeft, 0.2f, 0.4f, 0.1, 0.1f, 0.4f},
        {"low edge pushes", kPartLowerLeft, 0.2f, 0.4f, 0.5, 0.5f, 0.51f},
        {"low edge to the end", kPartUpperLeft, 0.2f, 0.4f, 1.5, 0.99f, 1.0f},
        {"high edge inside", kPartUpperRight, 0.2f, 0.4f, 0.7, 0.2f, 0.7f},
        {"high edge to the start", kPartLowerRight, 0.6f, 0.8f, -0.5, 0.0f, 0.01f},
        {"high edge snaps", kPartUpperRight, 0.2f, 0.4f, 0.6572, 0.2f, 0.66f},
    };
    for (const Case& c : cases) {
        ChannelParameterBlock block = ShownBlock();
        SwitchPoint& sp = block.switchPoints[0];
        sp.switchFlags |= kSwitchWindowMode;
        sp.lowValue = c.low;
        sp.highValue = c.high;
        float fraction = 0.0f;
        const int x = c.to < 0 ? 0 : PixelOf(c.to);
        EXPECT_TRUE(DragSwitchPoint(block, 0, c.part, x, kAxis, fraction)) << c.what;
        EXPECT_NEAR(sp.lowValue, c.newLow, 1e-6) << c.what;
        EXPECT_NEAR(sp.highValue, c.newHigh, 1e-6) << c.what;
    }

    // Outside window mode either handle moves the whole point to the snapped value.
    ChannelParameterBlock block = ShownBlock();
    float fraction = 0.0f;
    EXPECT_TRUE(DragSwitchPoint(block, 0, kPartLowerRight, PixelOf(0.424), kAxis, fraction));
    EXPECT_NEAR(block.switchPoints[0].lowValue, 0.42, 1e-6);
    EXPECT_NEAR(block.switchPoints[0].highValue, 0.42, 1e-6);
    // A move that lands on the same value changes nothing and does not highlight.
    block.switchPoints[0].switchFlags = kSwitchAdjustable;
    EXPECT_FALSE(DragSwitchPoint(block, 0, kPartLowerRight, PixelOf(0.421), kAxis, fraction));
    EXPECT_FALSE(block.switchPoints[0].switchFlags & kSwitchHighlight);
}

TEST(ScalePan, KeepsTheSpanInsideTheRange)
{
    struct Case {
        int x;
        float from, to;
    };
    // Pressed at x = 600 on a window 0.2 ... 0.6; 1000 pixels are one span (0.4).
    const Case cases[] = {
        {500, 0.24f, 0.64f}, // 100 pixels left: the window moves towards higher values
        {3000, 0.0f, 0.4f},  // far right: held at the range start
        {-3000, 0.6f, 1.0f}, // far left: held at the range end
    };
    for (const Case& c : cases) {
        ChannelParameterBlock block = ShownBlock();
        block.windowFrom = 0.2f;
        block.windowTo = 0.6f;
        PanWindow(block, 0.2f, 600, c.x, kAxis);
        EXPECT_NEAR(block.windowFrom, c.from, 1e-6) << c.x;
        EXPECT_NEAR(block.windowTo, c.to, 1e-6) << c.x;
    }
}

TEST(ScaleZoom, OneNotchIsAFactorOf105)
{
    ChannelParameterBlock block = ShownBlock();
    EXPECT_TRUE(ZoomWindow(block, 120));
    EXPECT_NEAR(block.windowFrom, 0.0238, 1e-4);
    EXPECT_NEAR(block.windowTo, 0.9762, 1e-4);

    // Any size of delta is one step.
    ChannelParameterBlock other = ShownBlock();
    ZoomWindow(other, 1);
    EXPECT_FLOAT_EQ(other.windowFrom, block.windowFrom);

    // Backwards on the whole range: held at the range.
    block = ShownBlock();
    EXPECT_TRUE(ZoomWindow(block, -120));
    EXPECT_FLOAT_EQ(block.windowFrom, 0.0f);
    EXPECT_FLOAT_EQ(block.windowTo, 1.0f);

    EXPECT_FALSE(ZoomWindow(block, 0));
}

// Guards against a zoom back to the whole range that wrote 7.45e-9 in place of the range's end:
// the shown window ends on the range's ends exactly, on either side.
TEST(ScaleZoom, ZoomingBackOutEndsExactlyOnTheRange)
{
    const struct {
        float from, to;
        int notches;
    } cases[] = {{0.0f, 1.0f, 1},   {0.0f, 1.0f, 7},      {0.0f, 1.0f, 40},
                 {4.0f, 20.0f, 13}, {-50.0f, 150.0f, 25}, {0.0f, 10.0f, 3}};
    for (const auto& c : cases) {
        ChannelParameterBlock block = ShownBlock();
        block.rangeFrom = block.windowFrom = c.from;
        block.rangeTo = block.windowTo = c.to;
        for (int i = 0; i < c.notches; ++i) {
            ZoomWindow(block, 120);
        }
        ASSERT_GT(block.windowFrom, c.from);
        for (int i = 0; i < c.notches; ++i) {
            ZoomWindow(block, -120);
        }
        EXPECT_EQ(block.windowFrom, c.from) << c.from << " ... " << c.to << ", " << c.notches;
        EXPECT_EQ(block.windowTo, c.to) << c.from << " ... " << c.to << ", " << c.notches;
    }
}

TEST(ScaleBlink, SelectionBlinksWithFocusAndIsDroppedWithout)
{
    ChannelParameterBlock block = ShownBlock();
    block.switchPoints[0].switchFlags |= kSwitchSelected;
    block.switchPoints[1].switchFlags |= kSwitchHighlight;
    block.switchPoints[2].switchFlags |= kSwitchSelected;
    block.switchState = 0x03; // switch point 3 disabled: left alone

    EXPECT_TRUE(BlinkSwitchPoints(block, true, true));
    EXPECT_EQ(block.switchPoints[0].switchFlags & 0xC0, kSwitchSelected | kSwitchHighlight);
    EXPECT_EQ(block.switchPoints[1].switchFlags & 0xC0, 0);
    EXPECT_EQ(block.switchPoints[2].switchFlags & 0xC0, kSwitchSelected);

    EXPECT_TRUE(BlinkSwitchPoints(block, false, true));
    EXPECT_EQ(block.switchPoints[0].switchFlags & 0xC0, kSwitchSelected);
    EXPECT_FALSE(BlinkSwitchPoints(block, false, true)); // the phase stays: nothing to redraw

    EXPECT_TRUE(BlinkSwitchPoints(block, true, false));
    EXPECT_EQ(block.switchPoints[0].switchFlags & 0xC0, 0);
    EXPECT_FALSE(BlinkSwitchPoints(block, false, false)); // nothing left to change
}

TEST(ScaleDeselect, ClearsSelectionAndHighlight)
{
    ChannelParameterBlock block = ShownBlock();
    EXPECT_FALSE(DeselectAll(block));
    block.switchPoints[2].switchFlags |= kSwitchHighlight;
    EXPECT_TRUE(DeselectAll(block));
    EXPECT_EQ(block.switchPoints[2].switchFlags, kSwitchAdjustable);
}

TEST(ScaleEditor, PositionIsClampedToTheClient)
{
    EXPECT_EQ(ClampEditorPosition(-10, -5, 128, 400, 128), (LayoutPoint{0, 0}));
    EXPECT_EQ(ClampEditorPosition(350, 120, 128, 400, 128), (LayoutPoint{272, 104}));
    EXPECT_EQ(ClampEditorPosition(50, 30, 128, 400, 128), (LayoutPoint{50, 30}));
    EXPECT_EQ(EditorWidth(kEditScaleName), 256);
    EXPECT_EQ(EditorWidth(kEditUnit), 64);
    EXPECT_EQ(EditorWidth(kEditOnDelay), 128);
}

TEST(ScaleEditor, InitialTextsInBothLanguages)
{
    ChannelParameterBlock block = ShownBlock();
    block.switchPoints[2].hysteresis = 0.05f;
    block.switchPoints[2].onDelayMs = 150;
    block.switchPoints[2].offDelayMs = -3;
    block.windowTo = 0.75f;
    struct Case {
        int mode, language;
        std::u16string text;
    };
    const Case cases[] = {
        {kEditHysteresis, 0, u"0,050 x"}, {kEditHysteresis, 1, u"0.050 x"},
        {kEditOnDelay, 0, u"150 ms"},     {kEditOffDelay, 1, u"-3 ms"},
        {kEditScaleName, 1, u"Norm"},     {kEditUnit, 0, u"x"},
        {kEditWindowTo, 0, u"0,750 x"},   {kEditWindowTo, 5, u"0.750 x"},
        {kEditRangeTo, 1, u"1.000 x"},    {kEditScaleStep, 0, u"0,010 x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EditorInitialText(block, c.mode, 2, c.language), c.text)
            << c.mode << " " << c.language;
    }
    // The selected index 3 is taken as switch point 3 (index 2).
    EXPECT_EQ(EditorInitialText(block, kEditOnDelay, 3, 0), u"150 ms");
}

TEST(ScaleEditor, DelaysAreTruncatedAndLimited)
{
    struct Case {
        const char16_t* text;
        int32_t stored;
    };
    const Case cases[] = {
        {u"2,5", 2},
        {u"-5", kMaxDelayMs}, // read as unsigned, a negative delay is beyond the limit
        {u"86400001", kMaxDelayMs},
        {u"1e12", kMaxDelayMs}, // regression: far beyond 32 bits must not wrap around
        {u"250 ms", 250},
        {u"abc", 0},
    };
    for (const Case& c : cases) {
        ChannelParameterBlock block = ShownBlock();
        block.switchPoints[0].onDelayMs = 7;
        EXPECT_EQ(ApplyEditorText(block, kEditOnDelay, 0, c.text), EditOutcome::Changed);
        EXPECT_EQ(block.switchPoints[0].onDelayMs, c.stored);
    }
    ChannelParameterBlock block = ShownBlock();
    block.switchPoints[1].offDelayMs = 300;
    EXPECT_EQ(ApplyEditorText(block, kEditOffDelay, 1, u"300"), EditOutcome::Unchanged);
}

TEST(ScaleEditor, ValuesAreClampedByMode)
{
    struct Case {
        const char* what;
        int mode;
        const char16_t* text;
        EditOutcome outcome;
        float hysteresis, windowFrom, windowTo, step;
    };
    const Case cases[] = {
        {"hysteresis at most a quarter span", kEditHysteresis, u"9999", EditOutcome::Changed, 0.25f,
         0, 1, 0.01f},
        {"negative hysteresis is off", kEditHysteresis, u"-1", EditOutcome::Unchanged, 0, 0, 1,
         0.01f},
        {"window start", kEditWindowFrom, u"0,5", EditOutcome::Changed, 0, 0.5f, 1, 0.01f},
        {"window start below the range", kEditWindowFrom, u"-4", EditOutcome::Unchanged, 0, 0, 1,
         0.01f},
        {"window start past its end", kEditWindowFrom, u"7", EditOutcome::Changed, 0, 0.99f, 1,
         0.01f},
        {"window end before its start", kEditWindowTo, u"-7", EditOutcome::Changed, 0, 0, 0.01f,
         0.01f},
        {"window end past the range", kEditWindowTo, u"3", EditOutcome::Unchanged, 0, 0, 1, 0.01f},
        {"step at most half the span", kEditScaleStep, u"5", EditOutcome::Changed, 0, 0, 1, 0.5f},
        {"step at least a ten-thousandth", kEditScaleStep, u"0", EditOutcome::Changed, 0, 0, 1,
         0.0001f},
    };
    for (const Case& c : cases) {
        ChannelParameterBlock block = ShownBlock();
        EXPECT_EQ(ApplyEditorText(block, c.mode, 0, c.text), c.outcome) << c.what;
        EXPECT_FLOAT_EQ(block.switchPoints[0].hysteresis, c.hysteresis) << c.what;
        EXPECT_FLOAT_EQ(block.windowFrom, c.windowFrom) << c.what;
        EXPECT_FLOAT_EQ(block.windowTo, c.windowTo) << c.what;
        EXPECT_FLOAT_EQ(block.scaleStep, c.step) << c.what;
    }
}

TEST(ScaleEditor, TextsAlwaysChange)
{
    ChannelParameterBlock block = ShownBlock();
    EXPECT_EQ(ApplyEditorText(block, kEditScaleName, 0, u"Norm"), EditOutcome::Changed);
    EXPECT_EQ(ApplyEditorText(block, kEditScaleName, 0, u"Druck vorn"), EditOutcome::Changed);
    EXPECT_EQ(GetScaleName(block), u"Druck vorn");
    EXPECT_EQ(ApplyEditorText(block, kEditUnit, 0, u"mbar"), EditOutcome::Changed);
    EXPECT_EQ(GetUnitText(block), u"mbar");
}

TEST(ScaleEditor, RangeEditsPullTheSwitchPoints)
{
    // Switch points at 0, 0.25 and 0.5.
    ChannelParameterBlock block = ShownBlock();
    EXPECT_EQ(ApplyEditorText(block, kEditRangeFrom, 0, u"0.3"), EditOutcome::Changed);
    EXPECT_FLOAT_EQ(block.rangeFrom, 0.3f);
    EXPECT_FLOAT_EQ(block.windowFrom, 0.3f);
    EXPECT_FLOAT_EQ(block.switchPoints[0].lowValue, 0.3f);
    EXPECT_FLOAT_EQ(block.switchPoints[1].highValue, 0.3f);
    EXPECT_FLOAT_EQ(block.switchPoints[2].lowValue, 0.5f);

    EXPECT_EQ(ApplyEditorText(block, kEditRangeTo, 0, u"0.4"), EditOutcome::Changed);
    EXPECT_FLOAT_EQ(block.rangeTo, 0.4f);
    EXPECT_FLOAT_EQ(block.windowTo, 0.4f);
    EXPECT_FLOAT_EQ(block.switchPoints[2].lowValue, 0.4f);
    EXPECT_FLOAT_EQ(block.switchPoints[2].highValue, 0.4f);

    EXPECT_EQ(ApplyEditorText(block, kEditRangeTo, 0, u"0,4"), EditOutcome::Unchanged);

    // Widening the range keeps the switch points where they are.
    EXPECT_EQ(ApplyEditorText(block, kEditRangeFrom, 0, u"-10"), EditOutcome::Changed);
    EXPECT_FLOAT_EQ(block.windowFrom, -10.0f);
    EXPECT_FLOAT_EQ(block.switchPoints[0].lowValue, 0.3f);
}

// Regression: a range end typed beyond the other end (or a number too large) made the range and
// the window empty or inverted; such input now changes nothing.
TEST(ScaleEditor, RangeEditsNeverInvertTheRangeOrTheWindow)
{
    const ChannelParameterBlock before = ShownBlock();
    const struct {
        int mode;
        const char16_t* text;
    } refused[] = {{kEditRangeFrom, u"5"},
                   {kEditRangeFrom, u"1"},
                   {kEditRangeTo, u"abc"},
                   {kEditRangeTo, u"-1e300"},
                   {kEditRangeTo, u"1e39"}};
    for (const auto& c : refused) {
        ChannelParameterBlock block = before;
        EXPECT_EQ(ApplyEditorText(block, c.mode, 0, c.text), EditOutcome::Refused);
        EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
    }

    // Range 0 ... 10 shown as 2 ... 5: a new start at 7 shows 7 ... 10, not 7 ... 5.
    ChannelParameterBlock block = before;
    block.rangeTo = 10.0f;
    block.windowFrom = 2.0f;
    block.windowTo = 5.0f;
    EXPECT_EQ(ApplyEditorText(block, kEditRangeFrom, 0, u"7"), EditOutcome::Changed);
    EXPECT_FLOAT_EQ(block.windowFrom, 7.0f);
    EXPECT_FLOAT_EQ(block.windowTo, 10.0f);
    block.windowFrom = 8.0f;
    EXPECT_EQ(ApplyEditorText(block, kEditRangeTo, 0, u"7.5"), EditOutcome::Changed);
    EXPECT_FLOAT_EQ(block.windowFrom, 7.0f);
    EXPECT_FLOAT_EQ(block.windowTo, 7.5f);
}

} // namespace
