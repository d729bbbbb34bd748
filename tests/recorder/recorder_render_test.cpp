#include "recorder/recorder_render.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QTransform>

#include <gtest/gtest.h>

#include "params/scale_render.h"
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

// A store of the same samples that has never drawn a view.
std::unique_ptr<RecorderDataStore> FreshCopy(const RecorderDataStore& store)
{
    RecorderDataStore::Snapshot snapshot;
    EXPECT_EQ(store.TakeSnapshot(snapshot), S_OK);
    SampleSeries series;
    EXPECT_EQ(series.Reserve(snapshot.count), S_OK);
    for (const auto& run : snapshot.runs)
        for (const RecorderSample& sample : run)
            series.Append(sample);
    auto fresh = std::make_unique<RecorderDataStore>();
    EXPECT_EQ(fresh->AdoptLoaded(snapshot.header, std::move(series)), S_OK);
    EXPECT_EQ(fresh->SetChannelBlock(store.Block()), S_OK);
    return fresh;
}

// The frames of a running recorder, drawn from stores that keep their bins from frame to frame,
// equal pixel for pixel the same frames drawn from stores that never drew before: while the
// feed creeps by a fraction of a bin a frame and samples arrive, across an hour, a zoom, a pan
// back over a gap, and a channel hidden and shown again.
TEST(RecorderRender, FramesFromKeptBinsEqualFreshFrames)
{
    RecorderTestApp();
    const RecorderLayout layout = ComputeRecorderLayout(640, 480);
    const QImage strip = BuildPaperStrip(layout.strip);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(20.0f, 80.0f);
    std::vector<std::unique_ptr<RecorderDataStore>> stores;
    for (const char16_t* name : {u"Level", u"Flow"}) {
        const RecorderChannelDescription d = Description(u"SN1", u"VRKD", name, 0, 100, 0x02C04000);
        stores.push_back(StoreFromDescription(&d));
        ASSERT_TRUE(stores.back());
    }
    double t = kTestDay + 22.0 / 24; // two hours of samples up to 1.5 s before midnight
    auto append = [&](int count) {
        for (int i = 0; i < count; ++i) {
            t += 0.1 * kSecond;
            for (auto& store : stores)
                ASSERT_EQ(store->AppendSample(value(rng), 0, t), S_OK);
        }
    };
    append(36000);
    t += 900 * kSecond; // a gap of a quarter of an hour
    append(35985);

    const int chartHeight = RectHeight(layout.chart);
    RecorderView view{t - 3600 * kSecond, t, 0.0f, 1.0f, {0, 0}};
    double phase = 0.0;
    double tick = 10.0;
    std::vector<bool> shown(stores.size(), true);
    auto draw = [&](const std::vector<RecorderDataStore*>& from, QImage& image) {
        RecorderScene scene;
        scene.layout = layout;
        scene.paperStrip = &strip;
        scene.paperPhase = phase;
        scene.view = view;
        scene.tickSeconds = tick;
        for (size_t c = 0; c < from.size(); ++c)
            if (shown[c])
                scene.channels.push_back({from[c], from[c]->Block(), c + 1 == from.size()});
        RecorderRenderResult result;
        EXPECT_EQ(RenderRecorder(image, scene, result), S_OK);
        return result.tickSeconds;
    };
    auto frame = [&](const char* what, int step) {
        SCOPED_TRACE(testing::Message() << what << ", frame " << step);
        std::vector<RecorderDataStore*> kept;
        std::vector<std::unique_ptr<RecorderDataStore>> fresh;
        std::vector<RecorderDataStore*> freshStores;
        for (auto& store : stores) {
            kept.push_back(store.get());
            fresh.push_back(FreshCopy(*store));
            freshStores.push_back(fresh.back().get());
        }
        QImage a(640, 480, QImage::Format_RGB32);
        QImage b(640, 480, QImage::Format_RGB32);
        a.fill(Qt::black); // the scale strip above the chart is not drawn here
        b.fill(Qt::black);
        const double next = draw(kept, a);
        draw(freshStores, b);
        ASSERT_TRUE(a == b);
        tick = next;
    };
    for (int step = 0; step < 100; ++step) { // the feed, past midnight
        ScrollView(view, view.t1 + 0.02 * kSecond, chartHeight, phase);
        if (step % 5 == 4)
            append(1);
        shown[0] = step < 30 || step >= 60; // the first channel hidden for a while
        frame("feed", step);
    }
    for (int step = 0; step < 6; ++step) { // zoomed out, then the feed again
        if (step == 0) {
            view.t0 = view.t1 - 2.5 * (view.t1 - view.t0);
        }
        ScrollView(view, view.t1 + 0.02 * kSecond, chartHeight, phase);
        frame("zoom", step);
    }
    for (int step = 0; step < 6; ++step) { // panned back over the gap, a third of a bin a frame
        const double back = step == 0 ? 1800 * kSecond : (view.t1 - view.t0) / 2048 / 3;
        ScrollView(view, view.t1 - back, chartHeight, phase);
        frame("pan", step);
    }
}

// Samples for a trace with what makes a trace hard to draw: a random walk with flat stretches
// (vertical runs), stretches beyond the scale window either side, gaps that break the trace,
// lone samples between gaps (drawn as dots) and bursts of fast swings.
void AppendTestTrace(RecorderDataStore& store, std::mt19937& rng, double from, double to)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double span = to - from;
    double t = from;
    float v = 50.0f;
    while (t < to) {
        const double kind = unit(rng);
        const int count = 1 + static_cast<int>(unit(rng) * 400);
        const double step = span / 2048 * (0.05 + 2.0 * unit(rng));
        if (kind < 0.1) { // a gap, then perhaps a lone sample and another gap
            t += span * 0.03 * unit(rng);
            if (unit(rng) < 0.5) {
                ASSERT_EQ(store.AppendSample(static_cast<float>(100 * unit(rng)), 0, t), S_OK);
                t += span * 0.03;
            }
            continue;
        }
        for (int i = 0; i < count && t < to; ++i, t += step) {
            if (kind < 0.25) { // flat
            } else if (kind < 0.35) {
                v = unit(rng) < 0.5 ? 2.0f : 98.0f; // beyond the window (10 ... 90)
            } else if (kind < 0.45) {
                v = static_cast<float>(100 * unit(rng)); // fast swings
            } else {
                v = std::clamp(v + static_cast<float>(unit(rng) - 0.5) * 6.0f, 0.0f, 100.0f);
            }
            ASSERT_EQ(store.AppendSample(v, 0, t), S_OK);
        }
    }
}

// Guards against traces that the frame's workers paint otherwise than one painter drawing the
// channels in turn: rows lost or painted twice at the stripes' edges, lines rounded otherwise
// where a stripe cuts them, channels out of order, traces painted before the paper or before
// their bins are built. Random traces of every line width, widening
// and mean line width, at whole and fractional pixel ratios, pixel for pixel.
TEST(RecorderRender, TracesPaintedOnWorkersEqualChannelsDrawnInTurn)
{
    RecorderTestApp();
    std::mt19937 rng(23);
    const QSize size(640, 480);
    const RecorderLayout layout = ComputeRecorderLayout(size.width(), size.height());
    const double t1 = kTestDay + 0.5;
    const RecorderView view{t1 - 600 * kSecond, t1, 0.0f, 1.0f, {0, 0}};
    for (const qreal ratio : {1.0, 1.25, 1.5, 2.0}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << "ratio " << ratio << ", round " << round);
            const QImage strip = BuildPaperStrip(layout.strip, ratio);
            std::vector<std::unique_ptr<RecorderDataStore>> stores;
            RecorderScene scene;
            scene.layout = layout;
            scene.paperStrip = &strip;
            scene.view = view;
            for (int c = 0; c < 6; ++c) {
                // Line widths 0 ... 5 (byte 28's low bits), so widenings 1 ... 3 and dots of
                // every radius; the colours differ so that the order shows.
                const uint32_t colour = (static_cast<uint32_t>(c) << 24) |
                                        (0x3F1F0Fu * static_cast<uint32_t>(c + 1) & 0xFFFFFFu);
                RecorderChannelDescription d =
                    Description(u"SN1", u"VRKD", u"Level", 0, 100, colour);
                d.block.windowFrom = 10.0f;
                d.block.windowTo = 90.0f;
                stores.push_back(StoreFromDescription(&d));
                ASSERT_TRUE(stores.back());
                AppendTestTrace(*stores.back(), rng, view.t0 - 60 * kSecond,
                                view.t1 + 60 * kSecond);
                scene.channels.push_back({stores.back().get(), d.block, c == 5});
            }
            // A store drawn twice (with another channel's look) has its bins built in turn.
            if (round == 2)
                scene.channels.insert(scene.channels.begin() + 2,
                                      {stores[0].get(), scene.channels[3].block, false});
            auto image = [&] {
                QImage out((QSizeF(size) * ratio).toSize(), QImage::Format_RGB32);
                out.setDevicePixelRatio(ratio);
                out.fill(Qt::black);
                return out;
            };
            QImage onWorkers = image();
            RecorderRenderResult result;
            ASSERT_EQ(RenderRecorder(onWorkers, scene, result), S_OK);

            QImage inTurn = image();
            RecorderScene paperOnly = scene;
            paperOnly.channels.clear();
            ASSERT_EQ(RenderRecorder(inTurn, paperOnly, result), S_OK);
            const QImage paper = inTurn.copy();
            {
                QPainter painter(&inTurn);
                for (const RecorderChannelToDraw& channel : scene.channels)
                    ASSERT_EQ(DrawChannel(painter, *channel.store, channel.block, view,
                                          layout.paper, channel.selected),
                              S_OK);
            }
            int differing = 0;
            for (int y = 0; y < inTurn.height(); ++y)
                for (int x = 0; x < inTurn.width(); ++x)
                    differing += onWorkers.pixel(x, y) != inTurn.pixel(x, y) ? 1 : 0;
            EXPECT_EQ(differing, 0);
            EXPECT_FALSE(inTurn == paper) << "no trace drawn";
        }
    }
}

// The polylines a generator makes from a random source, in logical pixels of a 120 x 90 paper.
struct PolylineCase {
    const char* name;
    QPolygon (*make)(std::mt19937& rng);
};

int Uniform(std::mt19937& rng, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(rng);
}

// Points from `start` on, each the last moved by a step from `step`.
template <typename Step> QPolygon Walk(std::mt19937& rng, QPoint start, Step step)
{
    QPolygon polygon;
    polygon << start;
    const int n = Uniform(rng, 1, 30);
    for (int i = 0; i < n; ++i)
        polygon << polygon.back() + step(rng);
    return polygon;
}

const PolylineCase kPolylineCases[] = {
    {"anywhere, beyond the buffer too",
     [](std::mt19937& rng) {
         return Walk(rng, {Uniform(rng, -30, 150), Uniform(rng, -30, 120)}, [](std::mt19937& r) {
             return QPoint(Uniform(r, -80, 80), Uniform(r, -60, 60));
         });
     }},
    {"a trace: rows rising, columns swinging",
     [](std::mt19937& rng) {
         return Walk(rng, {Uniform(rng, 0, 120), Uniform(rng, 60, 100)}, [](std::mt19937& r) {
             return QPoint(Uniform(r, -40, 40), -Uniform(r, 0, 3));
         });
     }},
    {"one-row steps",
     [](std::mt19937& rng) {
         return Walk(rng, {Uniform(rng, 0, 120), Uniform(rng, 0, 90)}, [](std::mt19937& r) {
             return QPoint(Uniform(r, -6, 6), Uniform(r, 0, 1) * 2 - 1);
         });
     }},
    {"vertical and horizontal",
     [](std::mt19937& rng) {
         return Walk(rng, {Uniform(rng, 0, 120), Uniform(rng, 0, 90)}, [](std::mt19937& r) {
             const int d = Uniform(r, -50, 50);
             return Uniform(r, 0, 1) != 0 ? QPoint(d, 0) : QPoint(0, d);
         });
     }},
    {"steep and shallow",
     [](std::mt19937& rng) {
         return Walk(rng, {Uniform(rng, 0, 120), Uniform(rng, 0, 90)}, [](std::mt19937& r) {
             const int along = Uniform(r, -60, 60);
             const int across = Uniform(r, -2, 2);
             return Uniform(r, 0, 1) != 0 ? QPoint(along, across) : QPoint(across, along);
         });
     }},
    {"close points, some repeated",
     [](std::mt19937& rng) {
         return Walk(rng, {Uniform(rng, 0, 120), Uniform(rng, 0, 90)},
                     [](std::mt19937& r) { return QPoint(Uniform(r, -1, 1), Uniform(r, -1, 1)); });
     }},
    {"closed",
     [](std::mt19937& rng) {
         QPolygon polygon =
             Walk(rng, {Uniform(rng, 0, 120), Uniform(rng, 0, 90)},
                  [](std::mt19937& r) { return QPoint(Uniform(r, -30, 30), Uniform(r, -30, 30)); });
         polygon << polygon.front();
         return polygon;
     }},
    {"far beyond the buffer",
     [](std::mt19937& rng) {
         return Walk(rng, {Uniform(rng, -400, 500), Uniform(rng, -400, 500)}, [](std::mt19937& r) {
             return QPoint(Uniform(r, -600, 600), Uniform(r, -600, 600));
         });
     }},
};

// One picture drawn directly and by the painter (no antialiasing, the device clip, the world
// transform scaling by the ratio), on the same black paper.
struct Comparison {
    Comparison(QSize size, const QRect& clip, qreal ratio) : direct(size, QImage::Format_RGB32)
    {
        direct.fill(Qt::black);
        blank = direct.copy();
        painted = direct.copy();
        painter.begin(&painted);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setClipRect(clip);
        painter.setWorldTransform(QTransform::fromScale(ratio, ratio));
    }

    // Ends the painting and fails, naming how many pixels differ and the points drawn, unless
    // the pictures are equal. Whether anything was drawn.
    bool Finish(const QPolygon& points)
    {
        painter.end();
        if (direct != painted) {
            int differing = 0;
            for (int y = 0; y < direct.height(); ++y)
                for (int x = 0; x < direct.width(); ++x)
                    differing += direct.pixel(x, y) != painted.pixel(x, y) ? 1 : 0;
            std::string text;
            for (const QPoint& p : points)
                text += " " + std::to_string(p.x()) + "," + std::to_string(p.y());
            ADD_FAILURE() << differing << " pixels differ; points:" << text;
        }
        return direct != blank;
    }

    QImage direct;
    QImage blank;
    QImage painted;
    QPainter painter;
};

// Guards against mean lines set otherwise than the painter's cosmetic pen sets them: a pixel
// more or less at the joins where a line turns, after dropped short segments, where a segment
// leaves the buffer or the clip, or rounded otherwise at fractional pixel ratios. Side-by-side
// copies of each polyline as a wide mean line takes them, into whole and stripe clips.
TEST(RecorderRender, ThinPolylinesEqualThePaintersCosmeticLines)
{
    RecorderTestApp();
    std::mt19937 rng(41);
    const QRgb colour = 0xFF3F7FBFu;
    int drawn = 0;
    for (const PolylineCase& polylines : kPolylineCases) {
        for (const qreal ratio : {1.0, 1.25, 1.5, 2.0}) {
            const QSize size = (QSizeF(120, 90) * ratio).toSize();
            const QRect clips[] = {QRect(QPoint(0, 0), size),
                                   QRect(3, size.height() / 3, size.width() - 7, 11)};
            for (int round = 0; round < 100; ++round) {
                const QPolygon polyline = polylines.make(rng);
                const int width = Uniform(rng, 1, 5);
                const QRect& clip = clips[round % 2];
                SCOPED_TRACE(testing::Message() << polylines.name << ", ratio " << ratio
                                                << ", width " << width << ", round " << round);
                Comparison c(size, clip, ratio);
                QPen pen(QColor(colour), 1, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin);
                pen.setCosmetic(true);
                c.painter.setPen(pen);
                for (int dx = -width / 2; dx <= (width - 1) / 2; ++dx) {
                    const QPolygon shifted = polyline.translated(dx, 0);
                    c.painter.drawPolyline(shifted);
                    DrawThinPolyline(c.direct, shifted.constData(),
                                     static_cast<int>(shifted.size()), ratio, clip, colour);
                }
                drawn += c.Finish(polyline) ? 1 : 0;
            }
        }
    }
    EXPECT_GT(drawn, 0);
}

// A band as a trace's run gives it: rows rising by `riseLow` ... `riseHigh` from point to point,
// the lows and highs up to `spread` either side of a walk whose columns move by up to `swing`,
// widened by `widening` either way. Starts anywhere on a 120 x 90 paper or a little beyond it.
QPolygon Band(std::mt19937& rng, int riseLow, int riseHigh, int swing, int spread, int widening)
{
    const int n = Uniform(rng, 2, 40);
    QPolygon low;
    QPolygon high;
    QPoint at(Uniform(rng, -20, 140), Uniform(rng, -10, 130));
    for (int i = 0; i < n; ++i) {
        low << QPoint(at.x() - Uniform(rng, 0, spread) - widening, at.y());
        high << QPoint(at.x() + Uniform(rng, 0, spread) + widening, at.y());
        at += QPoint(Uniform(rng, -swing, swing), -Uniform(rng, riseLow, riseHigh));
    }
    std::reverse(high.begin(), high.end());
    return low + high;
}

struct BandCase {
    const char* name;
    int riseLow, riseHigh, swing, spread;
};

const BandCase kBandCases[] = {
    {"a trace", 0, 3, 8, 4},        {"one-row steps", 1, 1, 3, 2},
    {"flat: one row", 0, 0, 20, 5}, {"vertical", 4, 12, 0, 0},
    {"steep", 10, 30, 2, 1},        {"shallow", 0, 1, 60, 30},
    {"zero width", 0, 4, 10, 0},    {"far beyond the paper", 0, 40, 90, 20},
};

// Guards against bands filled otherwise than the painter fills their polygons: a row more or
// less where an edge ends on a pixel centre (fractional ratios), a column more or less where
// the slope's rounding tells, spans cut otherwise at the clip, or the odd-even rule where the
// band's sides cross or touch. Bands of every kind and widenings 0 ... 5, random polygons as
// well, at whole and fractional ratios, into a whole, a stripe and a one-row clip.
TEST(RecorderRender, BandSpansEqualThePaintersPolygons)
{
    RecorderTestApp();
    std::mt19937 rng(43);
    const QRgb colour = 0xFF3F7FBFu;
    int drawn = 0;
    const auto compare = [&](const QPolygon& polygon, qreal ratio, const QRect& clip,
                             const QSize& size) {
        Comparison c(size, clip, ratio);
        c.painter.setPen(Qt::NoPen);
        c.painter.setBrush(QColor(colour));
        c.painter.drawPolygon(polygon);
        FillPolygonSpans(c.direct, polygon.constData(), static_cast<int>(polygon.size()), ratio,
                         clip, colour);
        drawn += c.Finish(polygon) ? 1 : 0;
    };
    for (const qreal ratio : {1.0, 1.25, 1.5, 2.0}) {
        const QSize size = (QSizeF(120, 90) * ratio).toSize();
        const QRect clips[] = {QRect(QPoint(0, 0), size),
                               QRect(3, size.height() / 3, size.width() - 7, 11),
                               QRect(5, size.height() / 2, size.width() - 9, 1)};
        for (int round = 0; round < 150; ++round) {
            const QRect& clip = clips[round % 3];
            for (const BandCase& band : kBandCases) {
                const int widening = Uniform(rng, 0, 5);
                SCOPED_TRACE(testing::Message() << band.name << ", ratio " << ratio << ", widening "
                                                << widening << ", round " << round);
                compare(Band(rng, band.riseLow, band.riseHigh, band.swing, band.spread, widening),
                        ratio, clip, size);
            }
            SCOPED_TRACE(testing::Message()
                         << "any polygon, ratio " << ratio << ", round " << round);
            compare(kPolylineCases[0].make(rng), ratio, clip, size);
        }
    }
    EXPECT_GT(drawn, 0);
}

// Guards against shaded edges on other rows or columns than the raster-op lines that define
// them, or with other greys: at whole and fractional pixel ratios, on paper of random pixels.
TEST(RecorderRender, ShadedEdgesEqualRasterOpLines)
{
    RecorderTestApp();
    std::mt19937 rng(5);
    for (const QSize size : {QSize(400, 300), QSize(641, 479), QSize(1600, 900)}) {
        for (const qreal ratio : {1.0, 1.25, 1.5, 2.0, 3.0}) {
            SCOPED_TRACE(testing::Message()
                         << size.width() << "x" << size.height() << ", ratio " << ratio);
            const RecorderLayout l = ComputeRecorderLayout(size.width(), size.height());
            QImage direct((QSizeF(size) * ratio).toSize(), QImage::Format_RGB32);
            direct.setDevicePixelRatio(ratio);
            for (int y = 0; y < direct.height(); ++y) {
                auto* row = reinterpret_cast<QRgb*>(direct.scanLine(y));
                for (int x = 0; x < direct.width(); ++x)
                    row[x] = 0xFF000000u | (rng() & 0xFFFFFFu);
            }
            const QImage original = direct.copy();
            QImage lines = direct.copy();
            ShadeRecorderEdges(direct, l);
            {
                QPainter painter(&lines);
                painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
                const int m = l.strip.margin;
                for (int i = 0; i < 8; ++i) {
                    const int level = GreyPenLevel(15 - 2 * i);
                    QPen pen(QColor(level, level, level), 1, Qt::SolidLine, Qt::FlatCap);
                    pen.setCosmetic(true);
                    painter.setPen(pen);
                    for (const int y : {l.chart.top + i, l.chart.bottom - 1 - i})
                        painter.drawLine(l.chart.left + m, y, l.chart.right - m, y);
                }
            }
            EXPECT_TRUE(direct == lines);
            EXPECT_FALSE(direct == original) << "nothing shaded";
        }
    }
}

// The time lines' labels, laid out once, look as drawText draws them from the same whole pixel,
// in the fonts of every size the time lines take, at both edges of the paper.
TEST(RecorderRender, TimeLabelsFromTheCacheEqualDrawnTexts)
{
    RecorderTestApp();
    for (int height = 11; height <= 18; ++height) {
        const QFont font = ScaleFont(height, static_cast<int>(height / 2.41), 400);
        const QRect box(30, 40, 200, 2 * height + 4);
        for (const Qt::Alignment side : {Qt::AlignLeft, Qt::AlignRight}) {
            for (const QString& text : {QStringLiteral("19.12.2026"), QStringLiteral("23:59:50")}) {
                SCOPED_TRACE(testing::Message()
                             << "height " << height << ", " << text.toStdString());
                auto draw = [&](bool cached) {
                    QImage image(260, 100, QImage::Format_RGB32);
                    image.fill(Qt::white);
                    QPainter painter(&image);
                    painter.setFont(font);
                    painter.setPen(QColor(159, 159, 223));
                    const Qt::Alignment alignment = side | Qt::AlignBottom;
                    if (cached) {
                        DrawCachedText(painter, box, alignment, text);
                    } else {
                        const QRectF placed =
                            painter.boundingRect(QRectF(box), static_cast<int>(alignment), text);
                        painter.drawText(QPointF(std::round(placed.left()),
                                                 placed.top() + QFontMetricsF(font).ascent()),
                                         text);
                    }
                    return image;
                };
                EXPECT_TRUE(draw(true) == draw(false));
            }
        }
    }
}

} // namespace
