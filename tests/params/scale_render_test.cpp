#include "params/scale_render.h"

#include <QFontMetrics>
#include <QPaintEngine>
#include <QPainter>
#include <cstdlib>

#include <gtest/gtest.h>

#include "scale_test_support.h"

namespace {

const LayoutRect kMain{0, 0, 400, 128};
const LayoutRect kRecorder{0, 0, 1200, 80};

QImage Render(const ChannelParameterBlock& block, const LayoutRect& client = kMain,
              ScaleLayout* layoutOut = nullptr)
{
    OffscreenApplication();
    QImage image(client.Width(), client.Height(), QImage::Format_RGB32);
    image.fill(Qt::magenta);
    ScaleLayout layout{};
    QPainter painter(&image);
    EXPECT_EQ(DrawMain(block, painter, client, layout, 0), S_OK);
    painter.end();
    if (layoutOut)
        *layoutOut = layout;
    return image;
}

QImage RenderRecorder(const ChannelParameterBlock& block, std::u16string_view text = {},
                      int language = 0)
{
    OffscreenApplication();
    QImage image(kRecorder.Width(), kRecorder.Height(), QImage::Format_RGB32);
    ScaleLayout layout{};
    QPainter painter(&image);
    EXPECT_EQ(DrawRecorder(block, painter, kRecorder, text, layout, language), S_OK);
    EXPECT_EQ(layout[kAxisRect], ComputeRecorderMetrics(kRecorder).axis);
    return image;
}

int CountBlack(const QImage& image, const LayoutRect& rect)
{
    return CountColour(image, rect, 0x000000);
}

// Pixels of text: dark, whatever the antialiasing made of the glyph edges.
int CountDark(const QImage& image, const LayoutRect& rect)
{
    int count = 0;
    for (int y = std::max(0, rect.top); y < std::min(image.height(), rect.bottom); ++y) {
        for (int x = std::max(0, rect.left); x < std::min(image.width(), rect.right); ++x) {
            const QRgb p = image.pixel(x, y);
            count += (qRed(p) < 0x60 && qGreen(p) < 0x60 && qBlue(p) < 0x60) ? 1 : 0;
        }
    }
    return count;
}

TEST(ScaleRender, NoFeaturesDrawOnlyTheBackground)
{
    ScaleLayout layout{};
    layout.fill(LayoutRect{1, 2, 3, 4}); // stale rectangles must be cleared
    const QImage image = Render(PlainBlock(0), kMain, &layout);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ASSERT_TRUE(IsGreyPixel(image, x, y)) << x << "," << y;
    }
    EXPECT_EQ(PixelWord(image, 200, 0), kScaleBackgroundGrey);
    EXPECT_EQ(PixelWord(image, 200, 63), kScaleWhite);
    EXPECT_EQ(PixelWord(image, 200, 64), kScaleWhite);
    EXPECT_EQ(PixelWord(image, 200, 127), kScaleBackgroundGrey);
    EXPECT_EQ(layout[kAxisRect], ComputeMainMetrics(kMain).axis);
    for (size_t i = 1; i < kLayoutRectCount; ++i)
        EXPECT_TRUE(layout[i].IsEmpty()) << i;
}

TEST(ScaleRender, RefusesABlockWithoutSignature)
{
    OffscreenApplication();
    QImage image(400, 128, QImage::Format_RGB32);
    image.fill(Qt::magenta);
    ScaleLayout layout{};
    layout[kAxisRect] = {1, 2, 3, 4};
    QPainter painter(&image);
    EXPECT_EQ(DrawMain(ZeroBlock(), painter, kMain, layout, 0), E_POINTER);
    EXPECT_EQ(DrawRecorder(ZeroBlock(), painter, kMain, u"", layout, 0), E_POINTER);
    EXPECT_EQ(DrawMain(DefaultBlock(), painter, LayoutRect{}, layout, 0), E_INVALIDARG);
    painter.end();
    EXPECT_EQ(image.pixel(200, 60), QColor(Qt::magenta).rgb()); // the old picture stays
    EXPECT_EQ(layout[kAxisRect], (LayoutRect{1, 2, 3, 4}));
}

TEST(ScaleRender, TicksOfTheDefaultWindow)
{
    // Window 0 ... 1: major every 0.1, medium every 0.05, minor every 0.01 at 378 pixels.
    // Axis from x = 11, ticks from the top y = 3: minor 12, medium 18, major 24 pixels long.
    const QImage image = Render(PlainBlock(kFeatureTicks));
    const int minorX = 11 + 3; // x(0.01)
    EXPECT_EQ(PixelWord(image, minorX, 3), kMinorTickGrey);
    EXPECT_EQ(PixelWord(image, minorX, 14), kMinorTickGrey);
    EXPECT_NE(PixelWord(image, minorX, 15), kMinorTickGrey);
    EXPECT_EQ(PixelWord(image, minorX, 124), kMinorTickGrey); // and up from the bottom
    const int mediumX = 11 + 18;                              // x(0.05)
    EXPECT_EQ(PixelWord(image, mediumX, 20), 0u);
    EXPECT_NE(PixelWord(image, mediumX, 21), 0u);
    const int majorX = 11 + 37; // x(0.1)
    EXPECT_EQ(PixelWord(image, majorX, 26), 0u);
    EXPECT_NE(PixelWord(image, majorX, 27), 0u);
    // Labels run down the middle of the scale.
    EXPECT_GT(CountBlack(image, {majorX - 12, 40, majorX + 12, 90}), 10);

    // At 200 pixels wide (178 on the axis) the minor step is doubled to 0.02.
    const QImage narrow = Render(PlainBlock(kFeatureTicks), {0, 0, 200, 128});
    EXPECT_NE(PixelWord(narrow, 11 + 1, 3), kMinorTickGrey); // x(0.01): no tick
    EXPECT_EQ(PixelWord(narrow, 11 + 3, 3), kMinorTickGrey); // x(0.02)
}

TEST(ScaleRender, WindowModeWithEqualEdgesIsDrawnAsOnePoint)
{
    ChannelParameterBlock single = PlainBlock(kFeatureSwitchPoints);
    single.switchState = 0x02;
    single.switchPoints[1].lowValue = single.switchPoints[1].highValue = 0.4f;
    single.switchPoints[1].switchFlags |= kSwitchSelected | kSwitchHighlight;
    ChannelParameterBlock window = single;
    window.switchPoints[1].switchFlags |= kSwitchWindowMode;

    ScaleLayout singleLayout{}, windowLayout{};
    const QImage a = Render(single, kMain, &singleLayout);
    const QImage b = Render(window, kMain, &windowLayout);
    EXPECT_EQ(a, b);
    EXPECT_EQ(singleLayout, windowLayout);

    // With distinct edges the window is filled between them.
    window.switchPoints[1].highValue = 0.6f;
    const QImage c = Render(window);
    EXPECT_NE(b, c);
    const int inside = ValueAxis{0, 1, 11, 378}.ToPixel(0.5);
    EXPECT_FALSE(IsGreyPixel(c, inside, 60));
    EXPECT_TRUE(IsGreyPixel(b, inside, 60));
}

TEST(ScaleRender, ZeroHysteresisStillShowsTwoPixelBands)
{
    ChannelParameterBlock block = PlainBlock(kFeatureSwitchPoints);
    block.switchState = 0x01;
    block.switchPoints[0].lowValue = block.switchPoints[0].highValue = 0.5f;
    const QImage image = Render(block);
    const int x = 200; // x(0.5)
    const uint32_t base = kSwitchPointColours[0];
    const uint32_t light = base::BrightenColour(base, 1.5f);
    const uint32_t lighter = base::BrightenColour(base, 2.0f);
    EXPECT_EQ(PixelWord(image, x, 60), base::BrightenColour(base, 0.5f)); // edge line
    EXPECT_EQ(PixelWord(image, x + 1, 60), lighter);
    EXPECT_TRUE(IsGreyPixel(image, x + 2, 60));
    EXPECT_EQ(PixelWord(image, x - 1, 60), light);
    EXPECT_EQ(PixelWord(image, x - 2, 60), lighter);
    EXPECT_TRUE(IsGreyPixel(image, x - 3, 60));
    // The bands span Y1 = 15 ... Y2 = 113; the edge line the whole axis height.
    EXPECT_EQ(PixelWord(image, x + 1, 15), lighter);
    EXPECT_TRUE(IsGreyPixel(image, x + 1, 14));
    EXPECT_EQ(PixelWord(image, x, 5), base::BrightenColour(base, 0.5f));

    // A hysteresis of 0.1 makes 37-pixel bands.
    block.switchPoints[0].hysteresis = 0.1f;
    const QImage wide = Render(block);
    EXPECT_FALSE(IsGreyPixel(wide, x + 36, 60));
    EXPECT_TRUE(IsGreyPixel(wide, x + 37, 60));
}

TEST(ScaleRender, HandlesAreFilledOnlyWhenSelected)
{
    ChannelParameterBlock block = PlainBlock(kFeatureSwitchPoints);
    block.switchState = 0x04;
    ScaleLayout layout{};
    const QImage plain = Render(block, kMain, &layout);
    const LayoutRect upper = layout[SwitchPartRect(2, kPartUpperLeft)];
    ASSERT_FALSE(upper.IsEmpty());
    EXPECT_TRUE(IsGreyPixel(plain, upper.left + 1, upper.top + 1));

    block.switchPoints[2].switchFlags |= kSwitchSelected;
    const QImage selected = Render(block);
    EXPECT_EQ(PixelWord(selected, upper.left + 1, upper.top),
              base::BrightenColour(kSwitchPointColours[2], 0.75f));
    block.switchPoints[2].switchFlags |= kSwitchHighlight;
    const QImage highlighted = Render(block);
    EXPECT_EQ(PixelWord(highlighted, upper.left + 1, upper.top), kSwitchPointColours[2]);
}

TEST(ScaleRender, NeedleAtTheValueAndClippedOutsideTheWindow)
{
    ChannelParameterBlock block = PlainBlock(kFeatureCurrentValue);
    block.currentValue = 0.5f;
    const QImage image = Render(block);
    const uint32_t C = ChannelColour(block);
    EXPECT_EQ(PixelWord(image, 200, 80), 0x000000u);
    EXPECT_EQ(PixelWord(image, 199, 80), kScaleWhite);
    EXPECT_EQ(PixelWord(image, 202, 80), C);
    EXPECT_EQ(PixelWord(image, 197, 80), C);
    EXPECT_TRUE(IsGreyPixel(image, 206, 80));
    EXPECT_TRUE(IsGreyPixel(image, 194, 80));
    // The tip is at R.top + a = 27.
    EXPECT_EQ(PixelWord(image, 200, 28), C);
    EXPECT_TRUE(IsGreyPixel(image, 200, 25));

    // A value beyond the shown window is outside the clip: nothing of the needle is drawn.
    block.windowTo = 0.5f;
    block.currentValue = 0.9f;
    EXPECT_EQ(CountColour(Render(block), kMain, C), 0);
}

TEST(ScaleRender, ValueBarRunsFromTheAxisStartToTheValue)
{
    ChannelParameterBlock block = PlainBlock(kFeatureTicks | kFeatureCurrentValue);
    block.currentValue = 0.25f;
    const QImage image = Render(block);
    const uint32_t C = ChannelColour(block);
    const int xN = ValueAxis{0, 1, 11, 378}.ToPixel(0.25);
    // Upper part R.bottom - c + 3 = 116 (colour C) ... R.bottom - 3 = 122 (C again).
    EXPECT_EQ(PixelWord(image, 58, 116), C);
    EXPECT_EQ(PixelWord(image, 58, 121), C);
    EXPECT_FALSE(IsGreyPixel(image, xN - 6, 119));
    EXPECT_TRUE(IsGreyPixel(image, xN + 20, 119));
}

TEST(ScaleRender, LampsOnOffAndUnassigned)
{
    ChannelParameterBlock block = PlainBlock(kFeatureOutputIndicator);
    const uint32_t C = ChannelColour(block);
    const uint32_t onOuter = base::BrightenColour(C, 2.0f);
    const uint32_t onInner = base::BrightenColour(C, 3.5f);
    const uint32_t off = base::BrightenColour(C, 0.5f);
    const LampGeometry g = ComputeLampGeometry(MainLampArea(ComputeMainMetrics(kMain)));
    ASSERT_TRUE(g.sideBySide);
    const LampPlacement place = PlaceLamps(MainLampArea(ComputeMainMetrics(kMain)), 12);
    const LayoutRect lamp1 = place.discs[0];
    const LayoutRect lamp2 = place.discs[1];

    // Output #1 assigned (switch point 1) and on; output #2 not assigned.
    for (SwitchPoint& sp : block.switchPoints)
        sp.outputAssignment = 0;
    block.switchPoints[0].outputAssignment = 1;
    block.switchState = 0x01 | kSwitchStateOutput1;
    QImage image = Render(block);
    EXPECT_GT(CountColour(image, lamp1, onOuter), 10);
    EXPECT_GT(CountColour(image, lamp1, onInner), 3);
    EXPECT_GT(CountColour(image, lamp2, kUnassignedLampGrey), 10);
    EXPECT_EQ(CountColour(image, lamp2, onOuter), 0);
    // The outer ring at the top of lamp 1.
    EXPECT_EQ(PixelWord(image, (lamp1.left + lamp1.right) / 2, lamp1.top + 2), onOuter);

    // Both assigned, only #2 on: lamp 1 dark with its outline.
    block.switchPoints[0].outputAssignment = 3;
    block.switchState = 0x01 | kSwitchStateOutput2;
    image = Render(block);
    EXPECT_GT(CountColour(image, lamp1, off), 10);
    EXPECT_EQ(CountColour(image, lamp1, onOuter), 0);
    EXPECT_GT(CountColour(image, lamp2, onOuter), 10);

    // No output assigned to an enabled switch point: no lamps at all.
    block.switchState = 0x02 | kSwitchStateOutput1;
    block.switchPoints[1].outputAssignment = 0;
    image = Render(block);
    EXPECT_EQ(CountColour(image, g.area, kUnassignedLampGrey), 0);
    EXPECT_EQ(CountColour(image, g.area, off), 0);
}

// Guards against the labels S1 and S2 drawn in black on the lamp discs, unreadable on an
// assigned lamp that is off: each label sits beside its disc on the lamp background.
TEST(ScaleRender, LampLabelsSitBesideTheLamps)
{
    const LayoutRect areas[] = {MainLampArea(ComputeMainMetrics(kMain)),
                                MainLampArea(ComputeMainMetrics({0, 0, 214, 128})),
                                {1160, 4, 1184, 40}, // the recorder style's, stacked
                                {0, 0, 30, 90}};
    for (const LayoutRect& area : areas) {
        const LampPlacement p = PlaceLamps(area, 11);
        for (size_t k = 0; k < 2; ++k) {
            const LayoutRect& disc = p.discs[k];
            const LayoutRect& label = p.labels[k];
            EXPECT_EQ(disc.Width(), p.diameter);
            EXPECT_EQ(label.Width(), 11);
            for (const LayoutRect& other : p.discs) {
                EXPECT_TRUE(label.right <= other.left || label.left >= other.right ||
                            label.bottom <= other.top || label.top >= other.bottom)
                    << "label " << k << " over a disc";
            }
            // Beside its own disc: the same height, a couple of pixels away.
            EXPECT_EQ(label.top, disc.top);
            EXPECT_LE(
                std::min(std::abs(label.right - disc.left), std::abs(disc.right - label.left)), 3);
            EXPECT_TRUE(p.background.left <= label.left && label.right <= p.background.right);
        }
        EXPECT_TRUE(p.discs[0].right <= p.discs[1].left || p.discs[0].bottom <= p.discs[1].top);
    }

    // Drawn: both lamps assigned and off; the labels' dark pixels lie beside the discs.
    ChannelParameterBlock block = PlainBlock(kFeatureOutputIndicator);
    for (SwitchPoint& sp : block.switchPoints)
        sp.outputAssignment = 0;
    block.switchPoints[0].outputAssignment = 3;
    block.switchState = 0x01;
    const QImage image = Render(block);
    const LayoutRect area = MainLampArea(ComputeMainMetrics(kMain));
    const LampGeometry g = ComputeLampGeometry(area);
    const int labelHeight = static_cast<int>(g.diameter / 1.5);
    const QFont font = ScaleFont(labelHeight, static_cast<int>(labelHeight / 2.2), 400);
    const LampPlacement p = PlaceLamps(area, QFontMetrics(font).horizontalAdvance("S2") + 1);
    const uint32_t off = base::BrightenColour(ChannelColour(block), 0.5f);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_GT(CountDark(image, p.labels[k]), 4) << k;
        EXPECT_EQ(CountColour(image, p.labels[k], off), 0) << k;
        EXPECT_GT(CountColour(image, p.discs[k], off), 10) << k;
    }
}

TEST(ScaleRender, RecorderTextLine)
{
    ChannelParameterBlock block = PlainBlock(kFeatureRecorderText);
    const RecorderMetrics m = ComputeRecorderMetrics(kRecorder);
    const LayoutRect name{m.smallFontHeight, 0, 200, m.h2};
    const LayoutRect middle{400, 0, 800, m.h2};
    const LayoutRect value{900, 0, 1200 - 3 * m.smallFontHeight, m.h2};

    QImage image = RenderRecorder(block, u"Kanal 1");
    EXPECT_GT(CountDark(image, name), 20);   // "Norm"
    EXPECT_GT(CountDark(image, value), 20);  // "0,000 x"
    EXPECT_GT(CountDark(image, middle), 10); // the window text in the gap
    EXPECT_EQ(CountDark(image, {0, m.h2, 1200, 80}), 0);

    // A window text wider than the gap is left out.
    image = RenderRecorder(block, std::u16string(120, u'W'));
    EXPECT_EQ(CountDark(image, middle), 0);
    EXPECT_GT(CountDark(image, name), 20);

    // A window text cut at its limit in the middle of a surrogate pair loses the whole pair:
    // drawn as if the text ended before it, not with a lone half of it.
    const std::u16string narrow(125, u'i');
    EXPECT_TRUE(RenderRecorder(block, narrow + u"\U0001F600") == RenderRecorder(block, narrow));

    // Without the text feature the upper half stays background.
    block.featureFlags = 0;
    image = RenderRecorder(block, u"Kanal 1");
    EXPECT_EQ(CountDark(image, kRecorder), 0);
}

TEST(ScaleRender, RecorderScaleInTheLowerHalf)
{
    ChannelParameterBlock block =
        PlainBlock(kFeatureTicks | kFeatureCurrentValue | kFeatureSwitchPoints);
    block.switchState = 0x02;
    block.currentValue = 0.75f;
    const RecorderMetrics m = ComputeRecorderMetrics(kRecorder);
    const ValueAxis axis = MakeValueAxis(block, m.axis);
    const QImage image = RenderRecorder(block);
    // Ticks stand on the bottom: major e4 = 20, medium h = 10, minor q = 5 pixels long.
    const int major = axis.ToPixel(0.5);
    EXPECT_EQ(PixelWord(image, major, 79), 0u);
    EXPECT_EQ(PixelWord(image, major, 60), 0u);
    const int medium = axis.ToPixel(0.55);
    EXPECT_EQ(PixelWord(image, medium, 70), 0u);
    EXPECT_NE(PixelWord(image, medium, 69), 0u);
    const int minor = axis.ToPixel(0.41);
    EXPECT_EQ(PixelWord(image, minor, 75), kMinorTickGrey);
    EXPECT_NE(PixelWord(image, minor, 74), kMinorTickGrey);
    // The needle at 0.75.
    EXPECT_EQ(PixelWord(image, axis.ToPixel(0.75), 70), 0u);
    EXPECT_EQ(PixelWord(image, axis.ToPixel(0.75) - 1, 70), kScaleWhite);
    // Switch point 2 (at 0.25, not selected): its numbered circle in the base colour on the top
    // edge of the band.
    const int mid = axis.ToPixel(0.25);
    EXPECT_GT(
        CountColour(image, {mid - m.r, m.h2 - m.r, mid + m.r, m.h2 + m.r}, kSwitchPointColours[1]),
        20);
}

// The needle at a labelled value (0 most of all, where an idle input rests) leaves its label
// readable: the pixels of the label's text are still dark over the needle.
TEST(ScaleRender, LabelStaysReadableOverTheNeedle)
{
    ChannelParameterBlock block = PlainBlock(kFeatureTicks | kFeatureCurrentValue);
    block.scaleColour = 0x00C0FF; // a light needle: the text on it would not count as dark
    const MainMetrics m = ComputeMainMetrics(kMain);
    const ValueAxis axis = MakeValueAxis(block, m.axis);
    for (float value : {0.0f, 0.5f}) {
        block.currentValue = value;
        const QImage withNeedle = Render(block);
        ChannelParameterBlock bare = block;
        bare.featureFlags = kFeatureTicks;
        const QImage without = Render(bare);
        const int xN = axis.ToPixel(value);
        const LayoutRect label = MainLabelColumns(m, xN);
        int text = 0, kept = 0;
        for (int y = label.top; y < label.bottom; ++y) {
            for (int x = std::max(0, label.left); x < label.right; ++x) {
                if (x == xN || CountDark(without, {x, y, x + 1, y + 1}) == 0)
                    continue; // the needle's own black line, or no text here
                ++text;
                kept += CountDark(withNeedle, {x, y, x + 1, y + 1});
            }
        }
        EXPECT_GT(text, 20) << value;
        EXPECT_GE(kept, text - text / 20) << value; // glyph edges may blend a shade apart
    }
}

// A needle over the lamps, as a value near the top of the window puts it at factor 2, must not
// hide their labels: the lamps are drawn over it.
TEST(ScaleRender, LampsStayOverTheNeedle)
{
    OffscreenApplication();
    for (const LayoutRect& client : {kMain, LayoutRect{0, 0, 800, 256}}) {
        ChannelParameterBlock block =
            PlainBlock(kFeatureOutputIndicator | kFeatureTicks | kFeatureCurrentValue);
        for (SwitchPoint& sp : block.switchPoints)
            sp.outputAssignment = 0;
        block.switchPoints[0].outputAssignment = 3;
        block.switchState = 0x01 | kSwitchStateOutput2;
        const MainMetrics m = ComputeMainMetrics(client);
        const LayoutRect area = MainLampArea(m);
        const int labelHeight = static_cast<int>(ComputeLampGeometry(area).diameter / 1.5);
        const QFont font = ScaleFont(labelHeight, static_cast<int>(labelHeight / 2.2), 400);
        const LampPlacement p = PlaceLamps(area, QFontMetrics(font).horizontalAdvance("S2") + 1);
        const ValueAxis axis = MakeValueAxis(block, m.axis);
        const int target = p.labels[1].left + 1; // the stem of the "S"
        block.currentValue = static_cast<float>(axis.from + (target - axis.left + 0.25) *
                                                                (axis.to - axis.from) / axis.width);
        ASSERT_EQ(axis.ToPixel(block.currentValue), target);
        const QImage withNeedle = Render(block, client);
        ChannelParameterBlock bare = block;
        bare.featureFlags &= ~kFeatureCurrentValue;
        const QImage without = Render(bare, client);
        int differing = 0;
        for (int y = p.background.top; y < p.background.bottom; ++y)
            for (int x = p.background.left; x < p.background.right; ++x)
                differing += withNeedle.pixel(x, y) != without.pixel(x, y) ? 1 : 0;
        EXPECT_EQ(differing, 0) << client.Width();
        EXPECT_GT(CountDark(withNeedle, p.labels[1]), 4) << client.Width();
    }
}

} // namespace

namespace {

// The lamps of `block` drawn over random pixels at the given ratio, through `clip` (logical;
// empty: no clip), kept or anew.
QImage LampsOver(const ChannelParameterBlock& block, const LayoutRect& area, qreal ratio,
                 const QRect& clip, bool kept)
{
    QImage image(QSize(static_cast<int>(440 * ratio), static_cast<int>(140 * ratio)),
                 QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            row[x] = 0xFF000000u | static_cast<uint32_t>((x * 7919 + y * 104729) & 0xFFFFFF);
    }
    QPaintEngine* engine = image.paintEngine();
    if (!clip.isEmpty())
        engine->setSystemClip(QRegion(
            QRectF(QPointF(clip.topLeft()) * ratio, QSizeF(clip.size()) * ratio).toAlignedRect()));
    {
        QPainter painter(&image);
        const uint8_t mask = GetAssignedOutputs(block);
        if (kept)
            DrawLamps(block, painter, area, mask, block.switchState);
        else
            DrawLampsAnew(block, painter, area, mask, block.switchState);
    }
    engine->setSystemClip(QRegion());
    return image;
}

} // namespace

// Guards against a kept lamp picture shown for other lamps, or pixels that differ from the
// lamps drawn anew: every area, ratio, colour and lamp state, the first time and from the
// picture, whole and through a needle's columns.
TEST(ScaleRender, KeptLampsEqualLampsDrawnAnew)
{
    OffscreenApplication();
    ChannelParameterBlock block = PlainBlock(kFeatureOutputIndicator);
    for (SwitchPoint& sp : block.switchPoints)
        sp.outputAssignment = 0;
    block.switchPoints[0].outputAssignment = 3;
    const LayoutRect areas[] = {MainLampArea(ComputeMainMetrics(kMain)),
                                MainLampArea(ComputeMainMetrics({0, 0, 214, 128})),
                                {400, 4, 424, 40}}; // stacked, as on the recorder's scale
    const uint8_t states[] = {0x01, 0x01 | kSwitchStateOutput1, 0x01 | kSwitchStateOutput2,
                              0x01 | kSwitchStateOutput1 | kSwitchStateOutput2};
    for (int round = 0; round < 2; ++round) {
        for (const LayoutRect& area : areas) {
            const QRect needle(area.left + 3, 0, 9, 140);
            for (const qreal ratio : {1.0, 1.25, 1.5, 2.0}) {
                for (const uint8_t state : states) {
                    for (const uint8_t assigned : {uint8_t{1}, uint8_t{3}}) {
                        block.switchPoints[0].outputAssignment = assigned;
                        block.switchState = state;
                        for (const QRect& clip : {QRect(), needle}) {
                            EXPECT_EQ(LampsOver(block, area, ratio, clip, true),
                                      LampsOver(block, area, ratio, clip, false))
                                << "area left " << area.left << ", ratio " << ratio << ", state "
                                << int(state) << ", assigned " << int(assigned) << ", clipped "
                                << !clip.isEmpty() << ", round " << round;
                        }
                    }
                }
            }
        }
        block.scaleColour ^= 0x00FF00; // another colour in the second round
    }
}
