#include "recorder/recorder_render.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>
#include <QTransform>

#include "base/day_number.h"
#include "params/scale_render.h"
#include "ui/drawing_helpers.h"
#include "ui/qt_text.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kOuterBand = 0xCBCBCB;  // (203, 203, 203)
constexpr uint32_t kInnerLeft = 0xF5F5F5;  // (245, 245, 245)
constexpr uint32_t kInnerRight = 0xEFEFEF; // (239, 239, 239)
constexpr uint32_t kBandDots = 0xD5D5D5;   // (213, 213, 213)
constexpr uint32_t kHoleFill = 0x838383;   // (131, 131, 131)
constexpr uint32_t kLabelText = 0xDF9F9F;  // (159, 159, 223)
constexpr uint32_t kTimeLine = 0xFFBFBF;   // (191, 191, 255)

QColor Grey(int k)
{
    const int level = GreyPenLevel(k);
    return QColor(level, level, level);
}

QPen DotPen(const QColor& colour)
{
    QPen pen(colour, 1, Qt::DotLine);
    pen.setCosmetic(true);
    return pen;
}

QPen SolidPen(const QColor& colour)
{
    QPen pen(colour, 1, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin);
    pen.setCosmetic(true);
    return pen;
}

QRect ToQRect(const RecorderRect& r)
{
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// The last pixel a line covers for the half-open end `end` (that pixel is end - 1): a flat cap
// stops before its end point, a square cap covers it.
int LastPoint(const QPainter& painter, int end)
{
    return painter.pen().capStyle() == Qt::FlatCap ? end : end - 1;
}

// Rows top .. bottom - 1 of column x, whatever the pen's cap.
void VerticalLine(QPainter& painter, int x, int top, int bottom)
{
    painter.drawLine(x, top, x, LastPoint(painter, bottom));
}

// Columns left .. right - 1 of row y, whatever the pen's cap.
void HorizontalLine(QPainter& painter, int left, int right, int y)
{
    painter.drawLine(left, y, LastPoint(painter, right), y);
}

void DrawHoles(QPainter& painter, const PaperStripGeometry& g, int x)
{
    painter.setPen(SolidPen(Grey(14)));
    painter.setBrush(ToQColor(kHoleFill));
    const int d = g.holeDiameter;
    painter.drawEllipse(QRect(x, 0, d - 1, d - 1));
    painter.drawEllipse(QRect(x, 32, d - 1, d - 1));
    painter.setBrush(Qt::NoBrush);
}

void DrawTimeLines(QPainter& painter, const RecorderScene& scene, const TimeLines& lines)
{
    if (lines.lines.empty())
        return;
    const RecorderLayout& l = scene.layout;
    const int m = l.strip.margin;
    painter.save();
    painter.setFont(ScaleFont(lines.fontHeight, lines.fontWidth, 400));
    const int textHeight = 2 * lines.fontHeight + 4;
    for (const TimeLine& line : lines.lines) {
        painter.setPen(DotPen(ToQColor(kTimeLine)));
        painter.drawLine(l.paper.left, line.y, l.paper.right - 1, line.y);
        const base::DateAndTimeTexts texts =
            base::FormatDateAndTime(line.labelTime, scene.localOffset);
        painter.setPen(ToQColor(kLabelText));
        const int textWidth = std::max(1, RectWidth(l.paper) / 2 - m);
        // The labels repeat from frame to frame as the paper moves: laid out once.
        DrawCachedText(painter, QRect(l.paper.left + m, line.y - textHeight, textWidth, textHeight),
                       Qt::AlignLeft | Qt::AlignBottom, ToQString(texts.date));
        DrawCachedText(
            painter,
            QRect(l.paper.right - m - textWidth, line.y - textHeight, textWidth, textHeight),
            Qt::AlignRight | Qt::AlignBottom, ToQString(texts.time));
    }
    painter.restore();
}

} // namespace

// A one-pixel raster-op line at logical row y lies on device row floor(y x ratio), across the
// device columns from round(x x ratio) of its ends. Written into the rows directly: the painter
// draws raster-op lines pixel by pixel, which cost more than the rest of the paper.

void ShadeRecorderEdges(QImage& buffer, const RecorderLayout& l)
{
    const qreal ratio = buffer.devicePixelRatio();
    const int m = l.strip.margin;
    const int left = std::max(0, qRound((l.chart.left + m) * ratio));
    const int right = std::min(buffer.width(), qRound((l.chart.right - m) * ratio));
    const auto shade = [&](int logicalRow, int pen) {
        const int y = static_cast<int>(std::floor(logicalRow * ratio));
        if (y < 0 || y >= buffer.height())
            return;
        const int level = GreyPenLevel(pen);
        const QRgb grey = static_cast<QRgb>(level * 0x010101);
        auto* row = reinterpret_cast<QRgb*>(buffer.scanLine(y));
        for (int x = left; x < right; ++x)
            row[x] ^= grey;
    };
    for (int i = 0; i < 8; ++i) {
        shade(l.chart.top + i, 15 - 2 * i);
        shade(l.chart.bottom - 1 - i, 15 - 2 * i);
    }
}

namespace {

void DrawHover(QPainter& painter, const RecorderScene& scene, const RecorderHover& hover)
{
    const RecorderLayout& l = scene.layout;
    const int x = hover.point.x;
    const int y = hover.point.y;
    painter.save();
    painter.setClipRect(ToQRect(l.chart));
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(QColor(191, 191, 0));
    painter.setPen(DotPen(Qt::black));
    painter.drawLine(l.paper.left, y, l.paper.right - 1, y);
    painter.drawLine(x, l.paper.top, x, l.paper.bottom - 1);
    painter.setBackgroundMode(Qt::TransparentMode);

    const ReadoutTexts texts =
        ReadoutTextsOf(hover.bin, hover.block, scene.languageIndex, scene.localOffset);
    const int f = PlaceReadout(x, y, 0, l.paper, l.chart.top).fontHeight;
    const QFont font = ScaleFont(f, static_cast<int>(f / 2.41), 400);
    painter.setFont(font);
    const QString first = ToQString(texts.time);
    const QString second = ToQString(texts.value);
    const QFontMetrics metrics(font);
    const int tw = metrics.horizontalAdvance(first);
    const ReadoutBox box = PlaceReadout(x, y, tw, l.paper, l.chart.top);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(204, 204, 204));
    // Multiplied rather than merged (OR) into the chart: the box stays visible on white paper and
    // the traces under it stay visible through it.
    painter.setCompositionMode(QPainter::CompositionMode_Multiply);
    painter.drawRoundedRect(ToQRect(box.box), 4, 4);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setBrush(Qt::NoBrush);

    painter.setPen(SolidPen(QColor(127, 127, 127)));
    const QPoint leader[] = {{x, y}, {box.anchorX, box.middleY}, {box.farX, box.middleY}};
    painter.drawPolyline(leader, 3);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(QPoint(x, y), 4, 4);
    painter.setBrush(Qt::NoBrush);

    painter.setPen(Qt::black);
    const int width = std::max(tw, metrics.horizontalAdvance(second)) + 2;
    const int height = metrics.height() + 2;
    const Qt::Alignment side = box.rightAligned ? Qt::AlignRight : Qt::AlignLeft;
    const int left = box.rightAligned ? box.anchorX - width : box.anchorX;
    painter.drawText(QRect(left, box.middleY - height, width, height), side | Qt::AlignBottom,
                     first);
    painter.drawText(QRect(left, box.middleY + 1, width, height), side | Qt::AlignTop, second);
    painter.restore();
}

void DrawZoomRectangle(QPainter& painter, const RecorderRect& r)
{
    painter.save();
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(QColor(255, 255, 0));
    painter.setPen(DotPen(Qt::black));
    painter.setBrush(QColor(191, 255, 255));
    painter.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
    painter.drawRect(
        QRect(r.left, r.top, std::max(0, RectWidth(r) - 1), std::max(0, RectHeight(r) - 1)));
    painter.restore();
}

} // namespace

int GreyPenLevel(int k)
{
    k = std::clamp(k, 0, 15);
    return k == 0 ? 0 : 16 * k - 1;
}

QImage BuildPaperStrip(const PaperStripGeometry& g, qreal devicePixelRatio)
{
    const int w = std::max(1, g.width);
    QImage strip(QSize(w, kPaperStripHeight) * devicePixelRatio, QImage::Format_RGB32);
    strip.setDevicePixelRatio(devicePixelRatio);
    strip.fill(Qt::white);
    QPainter painter(&strip);
    const int m = g.margin;
    const int h = kPaperStripHeight;

    FillGradient(kOuterBand, kWhite, QRect(0, 0, m, h), painter, kGradientHorizontal);
    painter.setPen(SolidPen(Grey(14)));
    VerticalLine(painter, m, 0, h);
    FillGradient(kInnerLeft, kWhite, QRect(m, 0, m, h), painter, kGradientHorizontal);
    painter.setPen(DotPen(ToQColor(kBandDots)));
    VerticalLine(painter, 2 * m, 0, h);
    DrawHoles(painter, g, m + g.holeOffset);

    FillGradient(kOuterBand, kWhite, QRect(w - m, 0, m, h), painter, kGradientHorizontal);
    painter.setPen(SolidPen(Grey(9)));
    VerticalLine(painter, w - m, 0, h);
    FillGradient(kWhite, kInnerRight, QRect(w - 2 * m, 0, m, h), painter, kGradientHorizontal);
    painter.setPen(DotPen(ToQColor(kBandDots)));
    VerticalLine(painter, w - 2 * m, 0, h);
    DrawHoles(painter, g, w - 2 * m + g.holeOffset);

    painter.setPen(SolidPen(Grey(14)));
    for (int x : g.verticalLines)
        VerticalLine(painter, x, 0, h);
    for (int y : g.horizontalLines)
        HorizontalLine(painter, g.paperLeft, g.paperRight, y);
    return strip;
}

namespace {

// A channel's trace as far as it is computed before painting: its bins built, its runs laid out.
struct PreparedTrace {
    Result built = S_FALSE;
    std::vector<TraceRun> runs;
    TraceStyle style{};
};

PreparedTrace PrepareTrace(RecorderDataStore& store, const ChannelParameterBlock& block,
                           const RecorderView& window, const RecorderRect& paper, bool selected)
{
    PreparedTrace trace;
    const RecorderRect enlarged = EnlargeRect(paper);
    const RecorderView view = EnlargeView(ChannelView(window, block));
    trace.built = store.BuildBins(view);
    RecorderDrawing& drawing = store.Drawing();
    if (Failed(trace.built)) {
        drawing.pointCount = 0;
        return trace;
    }
    trace.runs = BuildTrace(store.Bins(), enlarged, view, GapLimitBins(RectHeight(paper)), drawing);
    trace.style = TraceStyleOf(block.scaleColour, selected);
    return trace;
}

// One-pixel polylines drawn straight into a 32-bit buffer, pixel for pixel as the raster
// engine's cosmetic line rule sets them. Coordinates go to 26.6 fixed point; each segment steps
// along its major axis one pixel centre at a time, with the minor coordinate in 16.16. The
// segments of a polyline share what was drawn last, so that a join sets no pixel twice and
// leaves no gap where the line turns.
class ThinPolyline {
public:
    ThinPolyline(uint32_t* pixels, int pixelsPerLine, QSize size, const QRect& clip,
                 uint32_t colour)
        : pixels_(pixels), pixelsPerLine_(pixelsPerLine), clip_(clip), colour_(colour),
          // Lines are cut short one pixel beyond the buffer, as the painter cuts them.
          xLow_(-1.0), xHigh_(size.width() + 1.0), yLow_(-1.0), yHigh_(size.height() + 1.0)
    {
    }

    // The polyline through the points moved `dx` logical pixels right.
    void Draw(const QPoint* points, int count, qreal ratio, int dx = 0)
    {
        if (count < 2 || clip_.isEmpty())
            return;
        const auto device = [ratio, dx](const QPoint& p) {
            return QPointF((p.x() + dx) * ratio, p.y() * ratio);
        };
        QPointF from = device(points[0]);
        if (points[0] == points[count - 1]) {
            const QPointF before = device(points[count - 2]);
            Prime(before.x(), before.y(), from.x(), from.y());
        }
        for (int i = 1; i < count; ++i) {
            const QPointF to = device(points[i]);
            // A segment too short to set a pixel leaves its start for the next one, so that
            // runs of close points still join up; the first and last segment always move on.
            if (Segment(from.x(), from.y(), to.x(), to.y()) || i == 1 || i == count - 1)
                from = to;
        }
    }

private:
    enum Direction { kDown = 0x1, kUp = 0x2, kRight = 0x4, kLeft = 0x8 };
    static constexpr int kVertical = kDown | kUp;
    static constexpr int kHorizontal = kRight | kLeft;

    static constexpr int kNone = std::numeric_limits<int>::min();

    struct Pixel {
        int x = kNone;
        int y = kNone;
        bool operator==(const Pixel&) const = default;
    };

    // A segment's ends along its major axis (a) and minor axis (b), in 26.6 fixed point.
    struct Span {
        int a1, b1, a2, b2;
    };

    // num / den in 16.16, truncated towards zero. In double rather than a 64-bit integer
    // division, which takes several times as long: |num| <= |den| < 2^24 here, so the quotient
    // is at most 2^16 and its rounding error (below 2^-36) cannot carry it across an integer,
    // which a quotient that is not one stays at least 1 / |den| away from.
    static int FixedRatio(int num, int den) { return static_cast<int>(num * 65536.0 / den); }

    // Cuts the segment to the bounds; true when nothing of it is left. A cut end forgets the
    // last pixel, so that the next segment starts afresh.
    bool Cut(double& x1, double& y1, double& x2, double& y2)
    {
        if (!CutAxis(x1, y1, x2, y2, xLow_, xHigh_))
            return true;
        return !CutAxis(y1, x1, y2, x2, yLow_, yHigh_);
    }

    bool CutAxis(double& u1, double& v1, double& u2, double& v2, double low, double high)
    {
        if (u1 < low) {
            if (u2 <= low)
                return Forget();
            v1 += (v2 - v1) / (u2 - u1) * (low - u1);
            u1 = low;
        } else if (u1 > high) {
            if (u2 >= high)
                return Forget();
            v1 += (v2 - v1) / (u2 - u1) * (high - u1);
            u1 = high;
        }
        if (u2 < low || u2 > high) {
            const double bound = u2 < low ? low : high;
            last_.x = kNone;
            v2 += (v2 - v1) / (u2 - u1) * (bound - u2);
            u2 = bound;
        }
        return true;
    }

    bool Forget()
    {
        last_.x = kNone;
        return false;
    }

    // A segment as it is stepped: forwards along its major axis, in 26.6 fixed point.
    struct Oriented {
        Span s;
        bool vertical;
        bool reversed; // runs backwards along the major axis in the polyline
        int dir;
    };

    // The segment cut to the bounds and oriented; nothing when it is cut away or has no length.
    std::optional<Oriented> Orient(double x1, double y1, double x2, double y2)
    {
        if (Cut(x1, y1, x2, y2))
            return std::nullopt;
        const int fx1 = static_cast<int>(x1 * 64.0);
        const int fy1 = static_cast<int>(y1 * 64.0);
        const int fx2 = static_cast<int>(x2 * 64.0);
        const int fy2 = static_cast<int>(y2 * 64.0);
        const bool vertical = std::abs(fx2 - fx1) < std::abs(fy2 - fy1);
        if (!vertical && fx1 == fx2)
            return std::nullopt;
        Span s = vertical ? Span{fy1, fx1, fy2, fx2} : Span{fx1, fy1, fx2, fy2};
        const bool reversed = s.a1 > s.a2;
        if (reversed)
            s = Span{s.a2, s.b2, s.a1, s.b1};
        const int dir = vertical ? (reversed ? kUp : kDown) : (reversed ? kLeft : kRight);
        return Oriented{s, vertical, reversed, dir};
    }

    // The pixel centres a segment steps through: major positions a ... aEnd - 1, the minor
    // coordinate at a and its step in 16.16.
    struct Steps {
        int a, aEnd, b, inc;
    };

    // `turned` when the line before ran the other way along the same axis: the start then
    // reaches half a pixel back, unless that rounds past the last pixel.
    Steps StepsOf(const Oriented& o, bool turned) const
    {
        Span s = o.s;
        Steps t{0, 0, s.b1 * 1024, FixedRatio(s.b2 - s.b1, s.a2 - s.a1)};
        if (turned) {
            if (o.reversed) {
                s.a2 += 32;
            } else {
                s.a1 -= 32;
                t.b -= t.inc >> 1;
            }
        }
        t.a = (s.a1 + 32) >> 6;
        t.aEnd = (s.a2 + 32) >> 6;
        if (turned && !o.reversed && (o.vertical ? last_.y : last_.x) == t.a + 1)
            ++t.a;
        if (t.a != t.aEnd)
            t.b += ((t.a * 64) + (t.inc > 0 ? 32 : 0) - s.a1) * t.inc >> 6;
        return t;
    }

    static Pixel PixelAt(const Oriented& o, int major, int minor)
    {
        return o.vertical ? Pixel{minor, major} : Pixel{major, minor};
    }

    // The pixel a segment starts or ends on, in the polyline's direction.
    static Pixel StartOf(const Oriented& o, const Steps& t)
    {
        return o.reversed ? LastStep(o, t) : PixelAt(o, t.a, t.b >> 16);
    }

    static Pixel EndOf(const Oriented& o, const Steps& t)
    {
        return o.reversed ? PixelAt(o, t.a, t.b >> 16) : LastStep(o, t);
    }

    static Pixel LastStep(const Oriented& o, const Steps& t)
    {
        return PixelAt(o, t.aEnd - 1, (t.b + (t.aEnd - t.a - 1) * t.inc) >> 16);
    }

    // A closed polyline starts as if its last segment had just been drawn.
    void Prime(double x1, double y1, double x2, double y2)
    {
        last_ = {};
        const std::optional<Oriented> o = Orient(x1, y1, x2, y2);
        if (!o)
            return;
        const Steps t = StepsOf(*o, false);
        if (t.a == t.aEnd)
            return;
        last_ = EndOf(*o, t);
        lastDir_ = o->dir;
        lastAxisAligned_ = std::abs(t.inc) < (1 << 14);
    }

    // Draws one segment; false when it was too short to count as a move.
    bool Segment(double x1, double y1, double x2, double y2)
    {
        const bool moved = std::abs(x2 - x1) + std::abs(y2 - y1) >= 1.0;
        const std::optional<Oriented> o = Orient(x1, y1, x2, y2);
        if (!o)
            return true;
        const int axis = o->vertical ? kVertical : kHorizontal;
        return SetPixels(*o, StepsOf(*o, (lastDir_ ^ axis) == o->dir)) || moved;
    }

    // Sets a segment's pixels, leaving out the join's pixel when the line before set it and
    // adding one where the turn would leave a gap; false when it sets none.
    bool SetPixels(const Oriented& o, Steps t)
    {
        if (t.a == t.aEnd)
            return false;
        const Pixel first = StartOf(o, t);
        Pixel last = EndOf(o, t);
        const bool axisAligned = std::abs(t.inc) < (1 << 14);
        if (last_.x != kNone) {
            if (first == last_) {
                if (o.reversed) {
                    --t.aEnd;
                } else {
                    ++t.a;
                    t.b += t.inc;
                }
            } else if (Gap(first, o.dir, axisAligned)) {
                if (o.reversed) {
                    ++t.aEnd;
                } else {
                    --t.a;
                    t.b -= t.inc;
                }
            } else if (lastDir_ == o.dir && std::abs(last_.x - first.x) <= 1 &&
                       std::abs(last_.y - first.y) > 1) {
                // Going on the same way but rows away: the minor axis moves half a step.
                t.b += t.inc >> 1;
                const int minorEnd =
                    o.reversed ? t.b >> 16 : (t.b + (t.aEnd - t.a - 1) * t.inc) >> 16;
                (o.vertical ? last.x : last.y) = minorEnd;
            }
        }
        lastDir_ = o.dir;
        lastAxisAligned_ = axisAligned;
        do {
            const Pixel p = PixelAt(o, t.a, t.b >> 16);
            Set(p.x, p.y);
            t.b += t.inc;
        } while (++t.a < t.aEnd);
        last_ = last;
        return true;
    }

    bool Gap(const Pixel& first, int dir, bool axisAligned) const
    {
        if (lastDir_ == dir)
            return false;
        const bool diagonal = last_.x != first.x && last_.y != first.y;
        return (axisAligned && lastAxisAligned_ && diagonal) || std::abs(last_.x - first.x) > 1 ||
               std::abs(last_.y - first.y) > 1;
    }

    void Set(int x, int y)
    {
        if (x < clip_.left() || x > clip_.right() || y < clip_.top() || y > clip_.bottom())
            return;
        pixels_[static_cast<ptrdiff_t>(y) * pixelsPerLine_ + x] = colour_;
    }

    uint32_t* pixels_;
    int pixelsPerLine_;
    QRect clip_;
    uint32_t colour_;
    double xLow_, xHigh_, yLow_, yHigh_;
    Pixel last_;
    int lastDir_ = 0; // none yet
    bool lastAxisAligned_ = false;
};

// Polygons filled straight into a 32-bit buffer as horizontal spans, pixel for pixel as the
// raster engine's aliased scan converter fills them under the odd-even rule. Corners go to 26.6
// fixed point. An edge crosses each device row whose pixel centre lies between its ends (both
// included) at an x in 16.16 that starts half a pixel right of its upper end and steps by its
// slope cut to 16.16; a row's pixels are set from the first crossing to the second, from the
// third to the fourth and so on. The buffers are kept from one polygon to the next.
class SpanFill {
public:
    void Fill(uint32_t* pixels, int pixelsPerLine, const QRect& clip, const QPoint* points,
              int count, qreal ratio, uint32_t colour)
    {
        if (count < 3 || clip.isEmpty())
            return;
        const auto fixed = [ratio](int v) { return qRound(v * ratio * 64.0); };
        edges_.clear();
        QPoint from(fixed(points[count - 1].x()), fixed(points[count - 1].y()));
        for (int i = 0; i < count; ++i) {
            const QPoint to(fixed(points[i].x()), fixed(points[i].y()));
            AddEdge(from, to, clip);
            from = to;
        }
        if (edges_.empty())
            return;
        CollectCrossings(clip);
        for (int r = 0; r + 1 < static_cast<int>(rowStart_.size()); ++r) {
            int* const xs = crossings_.data() + rowStart_[static_cast<size_t>(r)];
            const int n = rowStart_[static_cast<size_t>(r) + 1] - rowStart_[static_cast<size_t>(r)];
            std::sort(xs, xs + n);
            uint32_t* const row = pixels + static_cast<ptrdiff_t>(top_ + r) * pixelsPerLine;
            for (int k = 0; k + 1 < n; k += 2)
                std::fill(row + xs[k], row + xs[k + 1], colour);
        }
    }

private:
    // The rows top ... bottom an edge crosses within the clip; x (16.16) at the top row.
    struct Edge {
        int top, bottom;
        int64_t x, slope;
    };

    void AddEdge(QPoint a, QPoint b, const QRect& clip)
    {
        if (a.y() > b.y())
            std::swap(a, b);
        const int top = std::max(clip.top(), (a.y() + 32) >> 6);
        const int bottom = std::min(clip.bottom(), (b.y() - 32) >> 6);
        if (top > bottom)
            return;
        Edge e{top, bottom, 32768 + (int64_t{a.x()} << 10), 0};
        if (b.x() != a.x()) {
            e.slope = static_cast<int64_t>((b.x() - a.x()) / static_cast<double>(b.y() - a.y()) *
                                           65536.0);
            e.x += e.slope * ((int64_t{top} << 16) + 32768 - (int64_t{a.y()} << 10)) >> 16;
        }
        edges_.push_back(e);
    }

    // Each row's crossings, as columns within the clip and one beyond its right edge, in
    // crossings_ from rowStart_[row - top_] on.
    void CollectCrossings(const QRect& clip)
    {
        top_ = std::numeric_limits<int>::max();
        int bottom = std::numeric_limits<int>::min();
        for (const Edge& e : edges_) {
            top_ = std::min(top_, e.top);
            bottom = std::max(bottom, e.bottom);
        }
        const size_t rows = static_cast<size_t>(bottom - top_ + 1);
        rowStart_.assign(rows + 1, 0);
        for (const Edge& e : edges_) {
            ++rowStart_[static_cast<size_t>(e.top - top_) + 1];
            if (e.bottom < bottom)
                --rowStart_[static_cast<size_t>(e.bottom - top_) + 2];
        }
        // Counts from the edges' ends, then each row's count, then where each row starts.
        for (size_t r = 1; r <= rows; ++r)
            rowStart_[r] += rowStart_[r - 1];
        for (size_t r = 1; r <= rows; ++r)
            rowStart_[r] += rowStart_[r - 1];
        crossings_.resize(static_cast<size_t>(rowStart_[rows]));
        next_.assign(rowStart_.begin(), rowStart_.end() - 1);
        const int left = clip.left();
        const int right = clip.right() + 1;
        for (const Edge& e : edges_) {
            int64_t x = e.x;
            for (int y = e.top; y <= e.bottom; ++y, x += e.slope) {
                const int column = static_cast<int>(std::clamp<int64_t>(x >> 16, left, right));
                crossings_[static_cast<size_t>(next_[static_cast<size_t>(y - top_)]++)] = column;
            }
        }
    }

    std::vector<Edge> edges_;
    int top_ = 0;
    std::vector<int> rowStart_;
    std::vector<int> next_;
    std::vector<int> crossings_;
};

// Device rows of the buffer, top included, bottom excluded.
struct DeviceRows {
    int top = std::numeric_limits<int>::min();
    int bottom = std::numeric_limits<int>::max();
};

// How far beyond its rows a stripe takes a trace's points (device rows). A line that a stripe
// starts at one of its points differs from the whole line only in the first segments after that
// point, where the painter avoids drawing a pixel twice and fills a missing one.
constexpr double kStripeMargin = 8.0;

// The points first ... last (inclusive) of a run (rows falling as the index grows) that a
// painter needs for the rows: those within them, one beyond them at either end, and at least
// kStripeMargin rows beyond them. The band is a polygon monotone in y, so the points' band
// crosses the rows' pixel centres as the whole band does.
std::pair<int, int> PointsForRows(const TraceRun& run, qreal ratio, const DeviceRows& rows)
{
    // The rows never rise along a run, so both ends are found by halving.
    const auto begin = run.mean.begin();
    const auto end = run.mean.end();
    const double below = static_cast<double>(rows.bottom) + kStripeMargin;
    const double above = static_cast<double>(rows.top) - kStripeMargin;
    const auto pastBelow = std::partition_point(
        begin + 1, end, [&](const RecorderPoint& p) { return p.y * ratio >= below; });
    const int first = static_cast<int>(pastBelow - begin) - 1;
    const auto firstAbove =
        std::partition_point(std::min(begin + first + 1, end - 1), end - 1,
                             [&](const RecorderPoint& p) { return p.y * ratio > above; });
    return {first, static_cast<int>(firstAbove - begin)};
}

// Where a trace's band and mean lines go straight into the buffer instead of through the
// painter: the buffer's pixels, the device clip (the painter's, with the paper's) and the span
// fill's buffers.
struct DirectTarget {
    uint32_t* pixels = nullptr;
    int pixelsPerLine = 0;
    QSize size;
    QRect clip;
    SpanFill* spans = nullptr;
};

// The trace's runs within the paper, the painter's clip and the device rows (which only tell
// which points a painter clipped to them needs). With a target, the band and the mean lines are
// set there; the dots are painted.
void PaintTrace(QPainter& painter, const PreparedTrace& trace, const RecorderRect& paper,
                const DeviceRows& rows = {}, const DirectTarget* target = nullptr)
{
    if (trace.runs.empty())
        return;
    const TraceStyle& style = trace.style;
    const QColor band = ToQColor(style.bandColour);
    const QColor line = ToQColor(style.lineColour);
    const qreal ratio = painter.device()->devicePixelRatio() * painter.worldTransform().m22();
    painter.save();
    painter.setClipRect(ToQRect(paper), Qt::IntersectClip);
    QPolygon polygon;
    QPolygon mean;
    for (const TraceRun& run : trace.runs) {
        if (run.mean.size() == 1) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(line);
            painter.drawEllipse(QPoint(run.mean[0].x, run.mean[0].y), style.dotRadius,
                                style.dotRadius);
            continue;
        }
        const auto [first, last] = PointsForRows(run, ratio, rows);
        const int n = last - first + 1;
        polygon.resize(2 * n);
        mean.resize(n);
        for (int i = 0; i < n; ++i) {
            const RecorderPoint& low = run.low[static_cast<size_t>(first + i)];
            const RecorderPoint& high = run.high[static_cast<size_t>(last - i)];
            polygon[i] = QPoint(low.x - style.widening, low.y);
            polygon[n + i] = QPoint(high.x + style.widening, high.y);
            const RecorderPoint& m = run.mean[static_cast<size_t>(first + i)];
            mean[i] = QPoint(m.x, m.y);
        }
        // A wide mean line as side-by-side one-pixel lines: the trace runs mostly across the
        // rows, and one-pixel lines take the raster engine's fast path instead of the stroker.
        // Centred on the band: a band from x - w to x + w fills the pixels x - w ... x + w - 1,
        // whose middle is x - 1/2, so an even width takes as many pixels left of x as from x on.
        const int width = std::max(1, style.lineWidth);
        const int fromDx = -width / 2;
        const int toDx = (width - 1) / 2;
        if (target != nullptr) {
            target->spans->Fill(target->pixels, target->pixelsPerLine, target->clip,
                                polygon.constData(), static_cast<int>(polygon.size()), ratio,
                                band.rgb());
            for (int dx = fromDx; dx <= toDx; ++dx)
                ThinPolyline(target->pixels, target->pixelsPerLine, target->size, target->clip,
                             line.rgb())
                    .Draw(mean.constData(), static_cast<int>(mean.size()), ratio, dx);
            continue;
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(band);
        painter.drawPolygon(polygon);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(SolidPen(line));
        for (int dx = fromDx; dx <= toDx; ++dx)
            painter.drawPolyline(mean.translated(dx, 0));
    }
    painter.restore();
}

// Threads that build the channels' bins and paint the traces' row stripes of one frame, from
// kSpreadChannels channels on; fewer are drawn on the calling thread alone, where handing them
// out would cost the program more than it saves.
constexpr int kTraceThreads = 4;
constexpr int kSpreadChannels = 4;

int TraceThreads(const std::vector<RecorderChannelToDraw>& channels)
{
    const auto drawn =
        std::count_if(channels.begin(), channels.end(),
                      [](const RecorderChannelToDraw& c) { return c.store != nullptr; });
    return drawn >= kSpreadChannels ? kTraceThreads : 1;
}

// No store twice among the channels: their bins can then be built side by side.
bool DistinctStores(const std::vector<RecorderChannelToDraw>& channels)
{
    std::vector<const RecorderDataStore*> stores;
    for (const RecorderChannelToDraw& channel : channels)
        if (channel.store != nullptr)
            stores.push_back(channel.store);
    std::sort(stores.begin(), stores.end());
    return std::adjacent_find(stores.begin(), stores.end()) == stores.end();
}

// The traces in their order into stripe `s` of `stripes` of the paper's device rows, with every
// trace in order, clipped to the stripe's rows. A stripe's painter works on the whole buffer, so
// that its lines are clipped (and so rounded) as one painter's on the buffer would be; only the
// stripe's rows are written.
void PaintTraceStripe(QImage& buffer, const RecorderRect& paper,
                      const std::vector<PreparedTrace>& traces, int s, int stripes)
{
    if (std::all_of(traces.begin(), traces.end(),
                    [](const PreparedTrace& t) { return t.runs.empty(); }))
        return;
    const qreal ratio = buffer.devicePixelRatio();
    const int top = std::max(0, static_cast<int>(std::floor(paper.top * ratio)));
    const int bottom = std::min(buffer.height(), static_cast<int>(std::ceil(paper.bottom * ratio)));
    const int from = top + (bottom - top) * s / stripes;
    const int to = top + (bottom - top) * (s + 1) / stripes;
    uchar* const bits = buffer.bits();
    QImage rows(bits, buffer.width(), buffer.height(), buffer.bytesPerLine(), buffer.format());
    QPainter painter(&rows);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setClipRect(QRect(0, from, buffer.width(), to - from));
    painter.setWorldTransform(QTransform::fromScale(ratio, ratio));
    // The painter's clip in device pixels: its rows and the paper, whose logical rectangle the
    // painter maps by rounding its corner and size.
    const QRect paperClip = painter.worldTransform().mapRect(ToQRect(paper));
    SpanFill spans;
    const DirectTarget target{reinterpret_cast<uint32_t*>(bits),
                              static_cast<int>(buffer.bytesPerLine() / 4), buffer.size(),
                              QRect(0, from, buffer.width(), to - from) & paperClip & buffer.rect(),
                              &spans};
    for (const PreparedTrace& trace : traces)
        PaintTrace(painter, trace, paper, {from, to}, &target);
}

// Tasks to be finished before the traces are painted, counted as they finish.
class Prerequisites {
public:
    explicit Prerequisites(int count) : count_(count) {}

    void Finished()
    {
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_)
            finished_.notify_all();
    }

    void Wait() const
    {
        for (int f = finished_.load(std::memory_order_acquire); f != count_;
             f = finished_.load(std::memory_order_acquire))
            finished_.wait(f, std::memory_order_acquire);
    }

private:
    const int count_;
    std::atomic<int> finished_{0};
};

// The paper (by `paintPaper`, which must not touch the stores) and the channels' traces into the
// buffer, by one crew of pool workers taking tasks in turn: the paper, the bins of each channel
// (of all channels in turn when a store appears twice), then the traces' row stripes, which wait
// until the paper and every channel's bins are done. The crew stays together from the bins to
// the stripes instead of being handed out twice. A stripe is taken only after every earlier task
// has been taken by a running worker, so its wait ends.
void PaintPaperAndTraces(QImage& buffer, const RecorderScene& scene,
                         const std::function<void()>& paintPaper)
{
    const int threads = TraceThreads(scene.channels);
    const int channels = static_cast<int>(scene.channels.size());
    std::vector<PreparedTrace> traces(static_cast<size_t>(channels));
    const auto prepare = [&](int c) {
        const RecorderChannelToDraw& channel = scene.channels[static_cast<size_t>(c)];
        if (channel.store != nullptr)
            traces[static_cast<size_t>(c)] = PrepareTrace(*channel.store, channel.block, scene.view,
                                                          scene.layout.paper, channel.selected);
    };
    const bool sideBySide = DistinctStores(scene.channels);
    const int binTasks = sideBySide ? channels : std::min(channels, 1);
    Prerequisites ready(1 + binTasks);
    RunOnPoolWorkers(1 + binTasks + threads, threads, [&](int task) {
        if (task > binTasks) {
            ready.Wait();
            PaintTraceStripe(buffer, scene.layout.paper, traces, task - binTasks - 1, threads);
            return;
        }
        if (task == 0) {
            paintPaper();
        } else if (sideBySide) {
            prepare(task - 1);
        } else {
            for (int c = 0; c < channels; ++c)
                prepare(c);
        }
        ready.Finished();
    });
}

} // namespace

void FillPolygonSpans(QImage& buffer, const QPoint* points, int count, qreal ratio,
                      const QRect& clip, QRgb colour)
{
    if (buffer.depth() != 32)
        return;
    SpanFill().Fill(reinterpret_cast<uint32_t*>(buffer.bits()),
                    static_cast<int>(buffer.bytesPerLine() / 4), clip & buffer.rect(), points,
                    count, ratio, colour | 0xFF000000u);
}

void DrawThinPolyline(QImage& buffer, const QPoint* points, int count, qreal ratio,
                      const QRect& clip, QRgb colour)
{
    if (buffer.depth() != 32)
        return;
    ThinPolyline(reinterpret_cast<uint32_t*>(buffer.bits()),
                 static_cast<int>(buffer.bytesPerLine() / 4), buffer.size(), clip & buffer.rect(),
                 colour | 0xFF000000u)
        .Draw(points, count, ratio);
}

Result DrawChannel(QPainter& painter, RecorderDataStore& store, const ChannelParameterBlock& block,
                   const RecorderView& window, const RecorderRect& paper, bool selected)
{
    const PreparedTrace trace = PrepareTrace(store, block, window, paper, selected);
    PaintTrace(painter, trace, paper);
    return trace.built;
}

namespace {

// The scene into the back buffer, on the calling thread.
void PaintScene(QImage& buffer, const RecorderScene& scene, RecorderRenderResult& result)
{
    const RecorderLayout& l = scene.layout;
    // The paper is painted while the channels' bins are built.
    const auto paintPaper = [&] {
        {
            QPainter paper(&buffer);
            paper.setRenderHint(QPainter::Antialiasing, false);
            paper.setClipRect(ToQRect(l.chart));
            const int p = PaperPhaseRow(scene.paperPhase);
            for (int y = l.chart.top - p; y <= l.chart.bottom; y += kPaperStripHeight)
                paper.drawImage(QPoint(l.chart.left, y), *scene.paperStrip);

            const TimeLines lines = ComputeTimeLines(l.chart, scene.view, scene.tickSeconds);
            result.tickSeconds = lines.tickSeconds;
            DrawTimeLines(paper, scene, lines);
        }
        ShadeRecorderEdges(buffer, l);
    };
    PaintPaperAndTraces(buffer, scene, paintPaper);

    QPainter painter(&buffer);
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (scene.hover) {
        DrawHover(painter, scene, *scene.hover);
        result.hoverDrawn = true;
    }
    if (scene.zoomRectangle)
        DrawZoomRectangle(painter, *scene.zoomRectangle);
}

} // namespace

Result RenderRecorder(QImage& buffer, const RecorderScene& scene, RecorderRenderResult& result)
{
    result.tickSeconds = scene.tickSeconds;
    result.hoverDrawn = false;
    if (buffer.isNull() || buffer.depth() != 32 || scene.paperStrip == nullptr ||
        scene.paperStrip->isNull())
        return E_HANDLE;
    // On a pool worker: see PaintOnPoolWorker.
    PaintOnPoolWorker([&] { PaintScene(buffer, scene, result); });
    return S_OK;
}
