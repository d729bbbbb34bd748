#include "recorder/recorder_render.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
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
    const int n = static_cast<int>(run.mean.size());
    int first = 0;
    while (first + 1 < n && run.mean[static_cast<size_t>(first + 1)].y * ratio >=
                                static_cast<double>(rows.bottom) + kStripeMargin)
        ++first;
    int last = n - 1;
    while (last - 1 > first && run.mean[static_cast<size_t>(last - 1)].y * ratio <=
                                   static_cast<double>(rows.top) - kStripeMargin)
        --last;
    return {first, last};
}

// The trace's runs within the paper, the painter's clip and the device rows (which only tell
// which points a painter clipped to them needs).
void PaintTrace(QPainter& painter, const PreparedTrace& trace, const RecorderRect& paper,
                const DeviceRows& rows = {})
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
        painter.setPen(Qt::NoPen);
        painter.setBrush(band);
        painter.drawPolygon(polygon);
        painter.setBrush(Qt::NoBrush);
        // A wide mean line as side-by-side one-pixel lines: the trace runs mostly across the
        // rows, and one-pixel lines take the raster engine's fast path instead of the stroker.
        painter.setPen(SolidPen(line));
        const int width = std::max(1, style.lineWidth);
        // Centred on the band: a band from x - w to x + w fills the pixels x - w ... x + w - 1,
        // whose middle is x - 1/2, so an even width takes as many pixels left of x as from x on.
        for (int dx = -width / 2; dx <= (width - 1) / 2; ++dx)
            painter.drawPolyline(mean.translated(dx, 0));
    }
    painter.restore();
}

// Threads that build the channels' bins and paint the traces' row stripes of one frame.
constexpr int kTraceThreads = 4;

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

// The channels' traces, while `alongside` runs (it must not touch the stores). The stores are
// independent, so their bins are built on several threads.
std::vector<PreparedTrace> PrepareTraces(const RecorderScene& scene,
                                         const std::function<void()>& alongside)
{
    const int count = static_cast<int>(scene.channels.size());
    std::vector<PreparedTrace> traces(static_cast<size_t>(count));
    const auto prepare = [&](int c) {
        const RecorderChannelToDraw& channel = scene.channels[static_cast<size_t>(c)];
        if (channel.store != nullptr)
            traces[static_cast<size_t>(c)] = PrepareTrace(*channel.store, channel.block, scene.view,
                                                          scene.layout.paper, channel.selected);
    };
    if (DistinctStores(scene.channels)) {
        RunOnPoolWorkers(count + 1, kTraceThreads, [&](int task) {
            if (task == 0)
                alongside();
            else
                prepare(task - 1);
        });
    } else {
        alongside();
        for (int c = 0; c < count; ++c)
            prepare(c);
    }
    return traces;
}

// The traces in their order into the buffer. The paper's device rows are cut into stripes, each
// painted by its own thread with every trace in order, clipped to its rows. A stripe's painter
// works on the whole buffer, so that its lines are clipped (and so rounded) as one painter's on
// the buffer would be; only the stripe's rows are written.
void PaintTraces(QImage& buffer, const RecorderRect& paper,
                 const std::vector<PreparedTrace>& traces)
{
    if (std::all_of(traces.begin(), traces.end(),
                    [](const PreparedTrace& t) { return t.runs.empty(); }))
        return;
    const qreal ratio = buffer.devicePixelRatio();
    const int top = std::max(0, static_cast<int>(std::floor(paper.top * ratio)));
    const int bottom = std::min(buffer.height(), static_cast<int>(std::ceil(paper.bottom * ratio)));
    uchar* const bits = buffer.bits();
    const auto paintStripe = [&](int s) {
        const int from = top + (bottom - top) * s / kTraceThreads;
        const int to = top + (bottom - top) * (s + 1) / kTraceThreads;
        QImage rows(bits, buffer.width(), buffer.height(), buffer.bytesPerLine(), buffer.format());
        QPainter painter(&rows);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setClipRect(QRect(0, from, buffer.width(), to - from));
        painter.setWorldTransform(QTransform::fromScale(ratio, ratio));
        for (const PreparedTrace& trace : traces)
            PaintTrace(painter, trace, paper, {from, to});
    };
    RunOnPoolWorkers(kTraceThreads, kTraceThreads, paintStripe);
}

} // namespace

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
    PaintTraces(buffer, l.paper, PrepareTraces(scene, paintPaper));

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
