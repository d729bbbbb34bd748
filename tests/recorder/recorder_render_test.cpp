#include "recorder/recorder_render.h"

#include <memory>

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "recorder/recorder_geometry.h"
#include "recorder_gui_support.h"
#include "ui/drawing_helpers.h"

namespace {

constexpr double kSecond = 1.0 / 86400.0;

// Guards against grid lines that stop one pixel short (a flat-cap pen drawn to the last pixel
// instead of past it): a gap in every vertical line each 64 pixels of paper, and at the right
// end of every horizontal one.
TEST(RecorderPaperStrip, GridLinesCoverTheWholeTileAtEveryPixelRatio)
{
    RecorderTestApp();
    const QColor grid(GreyPenLevel(14), GreyPenLevel(14), GreyPenLevel(14));
    for (const int width : {400, 1000, 1600}) {
        for (const int ratio : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "width " << width << ", ratio " << ratio);
            const PaperStripGeometry g = ComputePaperStrip(width);
            const QImage strip = BuildPaperStrip(g, ratio).convertToFormat(QImage::Format_RGB32);
            ASSERT_EQ(strip.height(), kPaperStripHeight * ratio);
            ASSERT_FALSE(g.verticalLines.empty());
            // A one-pixel line at logical x lies in one of the device columns of x.
            auto onLine = [&](int x, int y) {
                for (int dx = 0; dx < ratio; ++dx)
                    if (strip.pixelColor(x * ratio + dx, y) == grid)
                        return true;
                return false;
            };
            for (const int x : g.verticalLines) {
                int missing = 0;
                for (int y = 0; y < strip.height(); ++y)
                    missing += onLine(x, y) ? 0 : 1;
                EXPECT_EQ(missing, 0) << "column " << x;
            }
            for (const int y : g.horizontalLines) {
                int missing = 0;
                for (int x = g.paperLeft; x < g.paperRight; ++x) {
                    bool hit = false;
                    for (int dy = 0; dy < ratio; ++dy)
                        hit = hit || strip.pixelColor(x * ratio, y * ratio + dy) == grid;
                    missing += hit ? 0 : 1;
                }
                EXPECT_EQ(missing, 0) << "row " << y;
            }
        }
    }
}

// Guards against a wide mean line drawn beside the middle of its band (one pixel to the right
// for a two-pixel line).
TEST(RecorderTrace, MeanLineSitsInTheMiddleOfItsBand)
{
    RecorderTestApp();
    for (const int lineWidth : {1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "line width " << lineWidth);
        // Colour word: red, the line width in the top byte's low four bits.
        const uint32_t colour = (static_cast<uint32_t>(lineWidth) << 24) | 0x000000FFu;
        RecorderChannelDescription d = Description(u"SN1", u"VRKD", u"Level", 0, 100, colour);
        std::unique_ptr<RecorderDataStore> store = StoreFromDescription(&d);
        ASSERT_TRUE(store);
        const double t0 = kTestDay + 0.5;
        for (int i = 0; i < 300; ++i) // a constant value: the band is only the widening
            ASSERT_EQ(store->AppendSample(37.0f, 0, t0 + i * 0.1 * kSecond), S_OK);

        QImage image(400, 400, QImage::Format_RGB32);
        image.fill(Qt::white);
        const RecorderRect paper{24, 0, 376, 400};
        const RecorderView view{t0, t0 + 30.0 * kSecond, 0.0f, 1.0f, {0, 0}};
        {
            QPainter painter(&image);
            ASSERT_EQ(DrawChannel(painter, *store, store->Block(), view, paper, true), S_OK);
        }
        const TraceStyle style = TraceStyleOf(colour, true);
        const QColor band = ToQColor(style.bandColour);
        const QColor line = ToQColor(style.lineColour);
        int checkedRows = 0;
        for (int y = 100; y < 300; y += 10) {
            int bandLeft = -1, bandRight = -1, lineLeft = -1, lineRight = -1;
            for (int x = paper.left; x < paper.right; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c == band || c == line) {
                    bandLeft = bandLeft < 0 ? x : bandLeft;
                    bandRight = x;
                }
                if (c == line) {
                    lineLeft = lineLeft < 0 ? x : lineLeft;
                    lineRight = x;
                }
            }
            ASSERT_GE(lineLeft, 0) << "row " << y;
            EXPECT_EQ(lineRight - lineLeft + 1, lineWidth) << "row " << y;
            // Equal margins of band on both sides, up to the half pixel an odd line leaves over.
            const int leftMargin = lineLeft - bandLeft;
            const int rightMargin = bandRight - lineRight;
            EXPECT_LE(std::abs(leftMargin - rightMargin), lineWidth % 2) << "row " << y;
            EXPECT_GT(leftMargin + rightMargin, 0) << "row " << y;
            ++checkedRows;
        }
        EXPECT_GT(checkedRows, 0);
    }
}

} // namespace
