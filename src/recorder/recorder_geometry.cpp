#include "recorder/recorder_geometry.h"

#include <algorithm>
#include <cmath>

#include "base/colour.h"
#include "base/day_number.h"
#include "params/value_format.h"

namespace {

// Pixel positions from doubles that may be huge (a value far outside the scale window): held
// well inside the int range before the cast.
int ClampedTrunc(double v)
{
    if (!std::isfinite(v))
        return v > 0 ? (1 << 24) : -(1 << 24);
    return static_cast<int>(std::trunc(std::clamp(v, -16777216.0, 16777216.0)));
}

std::u16string Cut(std::u16string text, size_t limit)
{
    if (text.size() > limit)
        text.resize(limit);
    return text;
}

} // namespace

PaperStripGeometry ComputePaperStrip(int width)
{
    PaperStripGeometry g;
    g.width = std::max(0, width);
    const int w = g.width;
    int a = 20;
    while (w / a > 24)
        a += 10;
    while (a > 1 && w / a < 8)
        a /= 2;
    g.divisions = a;
    g.margin = std::clamp(w / 40, 6, 32);
    const int m = g.margin;
    g.holeDiameter = std::clamp(static_cast<int>(m / 2.4), 4, 11);
    g.holeOffset = m / 2 - g.holeDiameter / 2;
    g.paperLeft = 2 * m + 4;
    g.paperRight = w - (2 * m + 4);

    const double s = std::max(1.0, static_cast<double>(g.paperRight - g.paperLeft) / a);
    g.gridSpacing = static_cast<float>(s);
    for (int k = 0;; ++k) {
        const int x = static_cast<int>(std::trunc(g.paperLeft + k * s));
        if (x > g.paperRight)
            break;
        g.verticalLines.push_back(x);
    }
    g.verticalLines.push_back(g.paperRight);
    const int n = static_cast<int>(std::trunc(kPaperStripHeight / s));
    if (n > 0) {
        const double step = static_cast<double>(kPaperStripHeight) / n;
        for (int j = 0; j * step < kPaperStripHeight; ++j)
            g.horizontalLines.push_back(static_cast<int>(std::trunc(j * step + 0.5)));
    }
    return g;
}

RecorderLayout ComputeRecorderLayout(int width, int height)
{
    RecorderLayout layout;
    width = std::max(0, width);
    height = std::max(0, height);
    layout.client = {0, 0, width, height};
    layout.scaleStrip = {0, 0, width, kScaleStripHeight};
    layout.chart = {0, kScaleStripHeight, width, std::max(height, kScaleStripHeight)};
    layout.strip = ComputePaperStrip(width);
    layout.paper = {layout.strip.paperLeft, layout.chart.top, layout.strip.paperRight,
                    layout.chart.bottom};
    return layout;
}

double VisibleSpanSeconds(int chartPixels, double screenMillimetres, int screenPixels, double speed)
{
    double mmPerPixel = 25.4 / 96.0;
    if (screenMillimetres > 0.0 && screenPixels > 0 && std::isfinite(screenMillimetres))
        mmPerPixel = screenMillimetres / screenPixels;
    if (!(speed > 0.0))
        speed = kNominalPaperSpeed;
    return std::max(0, chartPixels) * mmPerPixel / speed;
}

RecorderRect EnlargeRect(const RecorderRect& r)
{
    const double cx = (r.left + r.right) / 2.0;
    const double cy = (r.top + r.bottom) / 2.0;
    const double hw = kEnlargement * (r.right - r.left) / 2.0;
    const double hh = kEnlargement * (r.bottom - r.top) / 2.0;
    return {ClampedTrunc(cx - hw), ClampedTrunc(cy - hh), ClampedTrunc(cx + hw),
            ClampedTrunc(cy + hh)};
}

RecorderView EnlargeView(const RecorderView& v)
{
    RecorderView e = v;
    const double ct = (v.t0 + v.t1) / 2.0;
    const double ht = kEnlargement * (v.t1 - v.t0) / 2.0;
    e.t0 = ct - ht;
    e.t1 = ct + ht;
    const double cv = (static_cast<double>(v.leftValue) + v.rightValue) / 2.0;
    const double hv = kEnlargement * (static_cast<double>(v.rightValue) - v.leftValue) / 2.0;
    e.leftValue = static_cast<float>(cv - hv);
    e.rightValue = static_cast<float>(cv + hv);
    return e;
}

double HorizontalFraction(const RecorderRect& paper, int x)
{
    const int w = RectWidth(paper);
    return w == 0 ? 0.0 : static_cast<double>(x - paper.left) / w;
}

double VerticalFraction(const RecorderRect& paper, int y)
{
    const int h = RectHeight(paper);
    return h == 0 ? 0.0 : static_cast<double>(paper.bottom - y) / h;
}

double PaperPhase(double end, double spanDays, int chartHeight)
{
    if (!std::isfinite(end) || !(spanDays > 0.0))
        return 0.0;
    const double phase = -(end - std::floor(end)) * chartHeight / spanDays;
    return std::isfinite(phase) ? phase : 0.0;
}

int PaperPhaseRow(double phase)
{
    // Only the position inside one tile matters; fmod keeps huge phases exact enough and in range.
    const double p = std::trunc(std::fmod(phase, 64.0 * 1048576.0));
    return static_cast<int>(static_cast<int64_t>(p) & 63);
}

void ScrollView(RecorderView& view, double end, int chartHeight, double& phase)
{
    const double span = view.t1 - view.t0;
    phase = PaperPhase(end, span, chartHeight);
    view.t1 = end;
    view.t0 = end - span;
}

double FeedStepEnd(const RecorderView& view, double now)
{
    return 0.9 * view.t1 + 0.1 * now;
}

void ZoomTime(RecorderView& view, double factor)
{
    const double centre = (view.t0 + view.t1) / 2.0;
    const double half = std::max((view.t1 - view.t0) * factor / 2.0, kDayMillisecond);
    view.t0 = centre - half;
    view.t1 = centre + half;
}

double DecayMomentum(double momentum)
{
    momentum *= kMomentumDecay;
    return std::abs(momentum) < kMomentumStop ? 0.0 : momentum;
}

double PanEnd(const RecorderView& atDown, double downFraction, double currentFraction)
{
    return atDown.t1 + (atDown.t1 - atDown.t0) * (downFraction - currentFraction);
}

double PanMomentum(double step, uint64_t elapsedMs, int tickMs)
{
    if (tickMs <= 0 || elapsedMs <= static_cast<uint64_t>(tickMs))
        return step;
    return step * static_cast<double>(tickMs) / static_cast<double>(elapsedMs);
}

bool ZoomRectangleFractions(const RecorderRect& selection, const RecorderRect& paper,
                            ZoomFractions& out)
{
    if (RectWidth(selection) <= 4 || RectHeight(selection) <= 4)
        return false;
    if (RectWidth(paper) <= 0 || RectHeight(paper) <= 0)
        return false;
    out.fx1 = HorizontalFraction(paper, selection.left);
    out.fy1 = VerticalFraction(paper, selection.top);
    out.fx2 = HorizontalFraction(paper, selection.right);
    out.fy2 = VerticalFraction(paper, selection.bottom);
    return true;
}

void ZoomViewToFractions(RecorderView& view, const ZoomFractions& f)
{
    const double t0 = view.t0;
    const double span = view.t1 - view.t0;
    view.t0 = t0 + span * f.fy2;
    view.t1 = t0 + span * f.fy1;
}

void ZoomBlockToFractions(ChannelParameterBlock& block, const ZoomFractions& f)
{
    const double low = block.windowFrom;
    const double span = static_cast<double>(block.windowTo) - low;
    block.windowFrom = static_cast<float>(low + span * f.fx1);
    block.windowTo = static_cast<float>(low + span * f.fx2);
}

RecorderRect SelectionRectangle(int x1, int y1, int x2, int y2, const RecorderRect& clip)
{
    RecorderRect r{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
    r.left = std::clamp(r.left, clip.left, clip.right);
    r.right = std::clamp(r.right, clip.left, clip.right);
    r.top = std::clamp(r.top, clip.top, clip.bottom);
    r.bottom = std::clamp(r.bottom, clip.top, clip.bottom);
    return r;
}

TimeLines ComputeTimeLines(const RecorderRect& chart, const RecorderView& view, double tickSeconds)
{
    TimeLines out;
    const int wc = RectWidth(chart);
    const int hc = RectHeight(chart);
    out.fontHeight = std::clamp(std::max(wc, hc) / 40, 11, 18);
    out.fontWidth = static_cast<int>(out.fontHeight / 2.41);
    out.tickSeconds = (tickSeconds > 0.0 && std::isfinite(tickSeconds)) ? tickSeconds : 10.0;
    if (wc < kTimeLinesMinimumSize || hc < kTimeLinesMinimumSize)
        return out;
    const RecorderRect e = EnlargeRect(chart);
    const RecorderView ev = EnlargeView(view);
    const double s = std::max((ev.t1 - ev.t0) * kSecondsPerDay, 0.001);
    if (!std::isfinite(s) || !std::isfinite(ev.t1))
        return out;
    // Pixels per second of the enlarged chart, the scale the traces are drawn with.
    const double pixelsPerSecond = RectHeight(e) / s;
    const int h = out.fontHeight;
    double t = out.tickSeconds;
    double p = t * pixelsPerSecond;
    for (int i = 0; i < 4096; ++i) {
        p = t * pixelsPerSecond;
        if (std::trunc(p) > 25.0 * h)
            t /= 2.0;
        else if (std::trunc(p) < 10.0 * h)
            t *= 2.0;
        else
            break;
    }
    if (!(t > 0.0) || !std::isfinite(t) || !(p > 0.0))
        return out;
    out.tickSeconds = t;
    const double endSeconds = ev.t1 * kSecondsPerDay;
    const double tq = std::trunc(endSeconds / t) * t;
    double y = e.top - p + pixelsPerSecond * (endSeconds - tq);
    double label = (tq + 0.5 + t) / kSecondsPerDay;
    const double step = t / kSecondsPerDay;
    while (y < e.bottom) {
        out.lines.push_back({ClampedTrunc(y), label});
        label -= step;
        y += p;
    }
    return out;
}

TraceStyle TraceStyleOf(uint32_t colourWord, bool selected)
{
    TraceStyle style{};
    const uint32_t c = colourWord & 0xFFFFFFu;
    style.bandColour = base::BrightenColour(base::LightenColour(c), 1.5f) & 0xFFFFFFu;
    style.lineColour = base::BrightenColour(c, 0.9f) & 0xFFFFFFu;
    const uint32_t e = colourWord >> 24;
    style.lineWidth = static_cast<int>(e & 15u);
    style.widening = static_cast<int>((e >> 1) & 7u) + (selected ? 3 : 1);
    style.dotRadius = style.lineWidth == 0 ? 2 : (style.lineWidth <= 3 ? 2 * style.lineWidth : 6);
    return style;
}

RecorderView ChannelView(const RecorderView& window, const ChannelParameterBlock& block)
{
    RecorderView v = window;
    v.leftValue = block.windowFrom;
    v.rightValue = block.windowTo;
    const double span = static_cast<double>(v.rightValue) - v.leftValue;
    if (!std::isfinite(span) || span == 0.0) {
        v.leftValue = 0.0f;
        v.rightValue = 1.0f;
    }
    return v;
}

int GapLimitBins(int paperHeight)
{
    if (paperHeight <= 0)
        return static_cast<int>(kRecorderBinCount);
    return static_cast<int>(std::trunc(16.0 / (paperHeight / 2048.0)));
}

std::vector<TraceRun> BuildTrace(const std::array<RecorderBin, kRecorderBinCount>& bins,
                                 const RecorderRect& enlarged, const RecorderView& enlargedView,
                                 int gapLimit, RecorderDrawing& drawing)
{
    std::vector<TraceRun> runs;
    drawing.rect = enlarged;
    drawing.pointCount = 0;
    const double left = enlargedView.leftValue;
    const double valueSpan = static_cast<double>(enlargedView.rightValue) - left;
    const double xScale = valueSpan != 0.0 ? RectWidth(enlarged) / valueSpan : 0.0;
    const double yStep = RectHeight(enlarged) / static_cast<double>(kRecorderBinCount);
    auto toX = [&](double v) { return ClampedTrunc(xScale * (v - left)) + enlarged.left; };

    TraceRun run;
    int empty = 0;
    auto flush = [&] {
        if (!run.mean.empty()) {
            runs.push_back(std::move(run));
            run = TraceRun{};
        }
    };
    for (size_t k = 0; k < kRecorderBinCount; ++k) {
        const RecorderBin& bin = bins[k];
        if (bin.weight > 0.0) {
            const int y = enlarged.bottom - ClampedTrunc(static_cast<double>(k) * yStep);
            const RecorderPoint mean{toX(bin.weightedSum / bin.weight), y};
            const int n = drawing.pointCount++;
            drawing.points[static_cast<size_t>(n)] = mean;
            drawing.pointToBin[static_cast<size_t>(n)] = static_cast<int32_t>(k);
            run.mean.push_back(mean);
            run.low.push_back({toX(bin.smallest), y});
            run.high.push_back({toX(bin.largest), y});
            empty = 0;
        } else {
            ++empty;
        }
        if (empty > gapLimit || k == kRecorderBinCount - 1)
            flush();
    }
    return runs;
}

int CatchWidth(int paperWidth, bool selected)
{
    return selected ? std::clamp(paperWidth / 33, 3, 24) : std::clamp(paperWidth / 100, 1, 12);
}

TraceHit HitTestTraces(const std::vector<const RecorderDrawing*>& drawings, int selectedSlot,
                       int paperWidth, int x, int y)
{
    for (size_t slot = 0; slot < drawings.size(); ++slot) {
        const RecorderDrawing* d = drawings[slot];
        if (d == nullptr)
            continue;
        const int w = CatchWidth(paperWidth, static_cast<int>(slot) == selectedSlot);
        const int count = std::clamp(d->pointCount, 0, static_cast<int>(kRecorderBinCount));
        for (int j = 0; j < count; ++j) {
            const RecorderPoint& p = d->points[static_cast<size_t>(j)];
            if (RectContains({p.x - w, p.y - 3, p.x + w, p.y + 3}, x, y)) {
                const int bin = d->pointToBin[static_cast<size_t>(j)];
                return {static_cast<int>(slot), j,
                        bin >= 0 && bin < static_cast<int>(kRecorderBinCount) ? bin : -1};
            }
        }
    }
    return {};
}

ReadoutTexts ReadoutTextsOf(const RecorderBin& bin, const ChannelParameterBlock& block,
                            int languageIndex, double localOffset)
{
    ReadoutTexts texts;
    texts.time = base::FormatDateTimeMs(bin.firstTime, localOffset);
    if (!(bin.weight > 0.0))
        return texts;
    const std::u16string unit = Cut(GetUnitText(block), kUnitTextSize - 1);
    auto value = [&](double v) {
        return Cut(FormatValue(block, block.valueFormat, v, languageIndex), 31);
    };
    if (bin.weight > 1.0 && std::abs(bin.largest - bin.smallest) >= block.scaleStep) {
        texts.value = value(bin.smallest) + u" ... " + value(bin.largest) + u" " + unit;
    } else {
        texts.value = value(bin.weightedSum / bin.weight) + u" " + unit;
    }
    return texts;
}

ReadoutBox PlaceReadout(int x, int y, int textWidth, const RecorderRect& paper, int chartTop)
{
    ReadoutBox r{};
    const int f = std::clamp((paper.bottom - chartTop) / 50, 7, 24);
    r.fontHeight = f;
    r.fontWidth = static_cast<int>(f / 2.41);
    r.rightAligned = x + textWidth > paper.right;
    r.anchorX = r.rightAligned ? x - 2 * f : x + 2 * f;
    r.middleY = (y - 4 * f < paper.top) ? y + 2 * f : y - 2 * f;
    r.farX = r.rightAligned ? r.anchorX - textWidth : r.anchorX + textWidth;
    const int left = r.rightAligned ? r.farX - 4 : r.anchorX - 4;
    const int right = r.rightAligned ? r.anchorX + 4 : r.farX + 4;
    r.box = {left, r.middleY - f - 4, right, r.middleY + f + 4};
    return r;
}

PictureSize CopyPictureSize(uint32_t size, int clientWidth, int clientHeight)
{
    if (size == 0)
        return {clientWidth, clientHeight};
    return {std::clamp(static_cast<int>(size & 0xFFFFu), 16, 5120),
            std::clamp(static_cast<int>(size >> 16), 16, 5120)};
}

RecorderRect CopySourceRect(const RecorderRect& paper)
{
    return {paper.left, paper.top + 16, paper.right, std::max(paper.top + 16, paper.bottom - 16)};
}
