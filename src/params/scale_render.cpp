/*
 * Paints the scale into a client rectangle in two styles: DrawMain with ticks along both edges of
 * the axis and text running downward, DrawRecorder with ticks on the lower edge and a line of text
 * above. Both check their input, save the painter, paint back to front, restore it and then fill
 * the caller's layout. Geometry and colours come from helpers fed by the same block and client, so
 * painting and layout agree. DirtyArea lets texts and lamps outside the changed region be skipped
 * before they are laid out. Fonts and lamp pictures are kept per thread, while the average widths
 * behind the font stretch are shared by the threads under a mutex.
 */
#include "params/scale_render.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <QFontMetrics>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QPolygon>
#include <QRegion>
#include <QString>
#include <QTransform>

#include "params/value_format.h"
#include "platform/text_codec.h"
#include "ui/drawing_helpers.h"
#include "ui/qt_text.h"

namespace {

// Counts UTF-16 units of the value, the blank and the unit together, so a long value shortens the
// unit first.
constexpr size_t kValueTextLimit = 31;
constexpr size_t kWindowTextLimit = 126;
constexpr size_t kFontCacheLimit = 64; // sizes of the fonts kept per thread
// 216 of 255, so a needle under a label still shows faintly through the plate.
constexpr int kLabelPlateAlpha = 0xD8;

// LayoutRect's right and bottom are exclusive. Passing width and height keeps that meaning,
// whereas QRect's own right() and bottom() name the last pixel inside.
QRect ToQRect(const LayoutRect& r)
{
    return QRect(r.left, r.top, r.Width(), r.Height());
}

void Gradient(QPainter& painter, const LayoutRect& rect, uint32_t first, uint32_t second,
              int direction)
{
    FillGradient(first, second, ToQRect(rect), painter, direction);
}

// A vertical line of `width` pixels from y0 to just above y1, as the window system draws it.
void VerticalLine(QPainter& painter, int x, int y0, int y1, uint32_t colour, int width = 1)
{
    // On a very low control the computed end can lie at or above the start; such a line is left
    // out. The width extends to the right of x.
    if (y1 > y0)
        painter.fillRect(QRect(x, y0, width, y1 - y0), ToQColor(colour));
}

void FillDisc(QPainter& painter, const LayoutRect& square, int inset, uint32_t colour)
{
    // An inset that uses up the square draws nothing, so small lamps lose their inner discs one by
    // one. The painter is left without a pen and with this brush, so later drawing has to set its
    // own.
    const LayoutRect r = square.Grown(-inset);
    if (r.IsEmpty())
        return;
    painter.setPen(Qt::NoPen);
    painter.setBrush(ToQColor(colour));
    painter.drawEllipse(ToQRect(r));
}

// What a drawing may change: the painter's system clip (the back buffer's changed region) in
// logical pixels, or everything without one. Texts and lamps outside it are not drawn at all:
// the clip would discard their pixels, but only after they were laid out and rasterised.
class DirtyArea {
public:
    // The rectangles are compared as given, without the painter's translation or rotation, so
    // callers ask in the coordinates of the client.
    explicit DirtyArea(QPainter& painter)
    {
        QPaintEngine* engine = painter.paintEngine();
        const QRegion clip = engine != nullptr ? engine->systemClip() : QRegion();
        // An empty system clip means that no clip is set, not that nothing may change, so all_
        // stays true.
        if (clip.isEmpty())
            return;
        all_ = false;
        const qreal ratio =
            painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
        // The system clip is in device pixels. Rounding outward keeps logical pixels that are only
        // partly covered: at ratio 1.5, device columns 10 to 19 become floor(6.67) = 6 up to
        // ceil(13.33) = 14, exclusive. The + 1 makes QRect's inclusive edges exclusive before the
        // division.
        for (const QRect& r : clip) {
            const int left = static_cast<int>(std::floor(r.left() / ratio));
            const int top = static_cast<int>(std::floor(r.top() / ratio));
            const int right = static_cast<int>(std::ceil((r.right() + 1) / ratio));
            const int bottom = static_cast<int>(std::ceil((r.bottom() + 1) / ratio));
            region_ += QRect(left, top, right - left, bottom - top);
        }
    }
    // The bounding rectangle of what may change, within `client`.
    LayoutRect Bounds(const LayoutRect& client) const
    {
        if (all_)
            return client;
        const QRect b = region_.boundingRect();
        return {b.left(), b.top(), b.right() + 1, b.bottom() + 1};
    }
    // Tests the region itself, not its bounding rectangle, so a gap between two changed parts
    // counts as untouched. Without a clip even an empty rectangle touches, so callers that can
    // have empty rectangles check for them separately.
    bool Touches(const LayoutRect& r) const
    {
        return all_ ||
               (!r.IsEmpty() && region_.intersects(QRect(r.left, r.top, r.Width(), r.Height())));
    }

private:
    bool all_ = true;
    QRegion region_;
};

// At most `limit` UTF-16 units, never half of a surrogate pair.
QString Cut(std::u16string_view text, size_t limit)
{
    return ToQString(CutUtf16(text, limit));
}

void DrawBackground(QPainter& painter, const LayoutRect& client)
{
    // Both halves share this edge, so no row is left unpainted. With an odd height the lower half
    // gets the extra row: 41 rows split into 20 and 21.
    const int middle = client.top + client.Height() / 2;
    Gradient(painter, {client.left, client.top, client.right, middle}, kScaleBackgroundGrey,
             kScaleWhite, kGradientVertical);
    Gradient(painter, {client.left, middle, client.right, client.bottom}, kScaleWhite,
             kScaleBackgroundGrey, kGradientVertical);
}

struct PointColours {
    uint32_t base, light, lighter, dark, handleTop, handleBottom;
};

// The point indexes the colour table unchecked and must be below kSwitchPointCount. Without the
// highlight flag both handle colours are the same darkened base, which makes the handle flat; with
// it the handle runs from the base to a brighter tone.
PointColours ColoursOf(const SwitchPoint& sp, int point)
{
    const uint32_t base = kSwitchPointColours[point];
    PointColours c{base,
                   base::BrightenColour(base, 1.5f),
                   base::BrightenColour(base, 2.0f),
                   base::BrightenColour(base, 0.5f),
                   base,
                   base::BrightenColour(base, 1.5f)};
    if ((sp.switchFlags & kSwitchHighlight) == 0)
        c.handleTop = c.handleBottom = base::BrightenColour(base, 0.75f);
    return c;
}

// Bands, window fill and edge lines of one switch point, common to both styles.
void DrawSwitchPointBody(QPainter& painter, const SwitchPoint& sp, const SwitchPointGeometry& g,
                         const PointColours& c, int lineTop, int lineBottom, int lineWidth)
{
    // The bands lie outside the two edges and the window between them. A point whose xA and xB
    // coincide has a window without width and gets a single line.
    const int bw = g.bandWidth;
    Gradient(painter, {g.xB, g.Y1, g.xB + bw, g.Y2}, c.light, c.lighter, kGradientHorizontal);
    Gradient(painter, {g.xA - bw, g.Y1, g.xA, g.Y2}, c.lighter, c.light, kGradientHorizontal);
    // The two halves mirror each other at g.mid. Normally the window is light at its edges and has
    // the base colour in the middle; an inverted point swaps the two.
    const bool inverted = (sp.switchFlags & kSwitchInvert) != 0;
    Gradient(painter, {g.xA, g.Y1, g.mid, g.Y2}, inverted ? c.base : c.light,
             inverted ? c.light : c.base, kGradientHorizontal);
    Gradient(painter, {g.mid, g.Y1, g.xB, g.Y2}, inverted ? c.light : c.base,
             inverted ? c.base : c.light, kGradientHorizontal);
    // Centres the line on the edge: a width of 2 gives offset 1 and covers xA - 1 and xA, a width
    // of 1 covers xA alone. The lines come after the fills, which would otherwise cover them.
    const int offset = lineWidth / 2;
    VerticalLine(painter, g.xA - offset, lineTop, lineBottom, c.dark, lineWidth);
    if (g.xB != g.xA)
        VerticalLine(painter, g.xB - offset, lineTop, lineBottom, c.dark, lineWidth);
}

void DrawHandles(QPainter& painter, const SwitchPointGeometry& g, const PointColours& c)
{
    for (size_t j = 0; j < g.handles.size(); ++j) {
        // The single point's two upper (lower) handles are one rectangle: fill it once.
        if (j % 2 == 1 && g.handles[j] == g.handles[j - 1])
            continue;
        Gradient(painter, g.handles[j], c.handleTop, c.handleBottom, kGradientVertical);
    }
}

void DrawNeedle(QPainter& painter, uint32_t colour, int x, int top, int shoulder, int foot,
                int lineTop, int lineBottom)
{
    const std::array<LayoutPoint, 6> points = NeedlePolygon(x, top, shoulder, foot);
    QPolygon polygon;
    for (const LayoutPoint& p : points)
        polygon << QPoint(p.x, p.y);
    // Without a pen the polygon gets no outline beyond its fill. The two lines follow so that they
    // stay visible on it: black on the value's own column x, white on the column to its left.
    painter.setPen(Qt::NoPen);
    painter.setBrush(ToQColor(colour));
    painter.drawPolygon(polygon);
    VerticalLine(painter, x, lineTop, lineBottom, 0x000000);
    VerticalLine(painter, x - 1, lineTop, lineBottom, kScaleWhite);
}

// Text running downward with its top facing right, centred on the anchor along its length and
// with its top edge at the anchor.
void DrawDownwardText(QPainter& painter, const QFontMetrics& metrics, int x, int y,
                      const QString& text)
{
    // After turning by 90 degrees, local x points down and local y points left. With anchor (100,
    // 60), an advance of 40 and an ascent of 12, the baseline runs from (88, 40) to (88, 80), so
    // the text hangs to the left of its anchor. The font must already be set on the painter and
    // match the metrics, and the save keeps the turn from reaching later drawing.
    painter.save();
    painter.translate(x, y);
    painter.rotate(90.0);
    DrawCachedText(
        painter, QPointF(-CachedTextAdvance(metrics, painter.font(), text) / 2.0, metrics.ascent()),
        text);
    painter.restore();
}

// Upright text centred on x with the bottom of its cell at y.
void DrawTextCentredAbove(QPainter& painter, const QFontMetrics& metrics, int x, int y,
                          const QString& text)
{
    // The baseline is raised by the descent, which puts the bottom of the cell at y. The advance
    // is measured with the painter's current font, so that font must be the one the metrics belong
    // to.
    DrawCachedText(
        painter,
        QPointF(x - CachedTextAdvance(metrics, painter.font(), text) / 2.0, y - metrics.descent()),
        text);
}

void DrawMainTicks(QPainter& painter, const MainMetrics& m, const ValueAxis& axis,
                   const TickMarks& ticks, const DirtyArea& dirty)
{
    const LayoutRect& R = m.axis;
    // Only the left and right edges are used: a tick pair spans the top and the bottom of the
    // axis, so testing its column is enough.
    const LayoutRect columns = dirty.Bounds(m.client);
    const auto tickPair = [&](double v, int length, uint32_t colour) {
        const int x = axis.ToPixel(v);
        if (x < columns.left || x >= columns.right)
            return;
        VerticalLine(painter, x, R.top, R.top + length, colour);
        VerticalLine(painter, x, R.bottom - length, R.bottom, colour);
    };
    // Minor ticks come first, so where ticks of two kinds fall on the same pixel column the black
    // one is drawn over the grey one.
    for (double v : ticks.minor)
        tickPair(v, m.c, kMinorTickGrey);
    for (double v : ticks.medium)
        tickPair(v, m.b, 0x000000);
    for (double v : ticks.major)
        tickPair(v, m.a, 0x000000);
}

// The labels of the major ticks, the unit and the scale name, drawn over the needle: a label the
// needle covers gets a light plate under its text, so that it stays readable.
void DrawMainLabels(const ChannelParameterBlock& block, QPainter& painter, const MainMetrics& m,
                    const ValueAxis& axis, const TickMarks& ticks,
                    const std::vector<LayoutRect>& underNeedle, const DirtyArea& dirty,
                    int languageIndex)
{
    // The unit and the scale name are placed by the major step, so without major ticks they are
    // left out together with the labels.
    if (ticks.major.empty())
        return;
    const LayoutRect& R = m.axis;
    const QFont labelFont = ScaleFont(m.d, m.e, 600);
    const QFontMetrics labelMetrics(labelFont);
    painter.setFont(labelFont);
    const int centreY = R.top + m.H / 2;
    const uint8_t format = TickLabelFormat(block.valueFormat);
    for (double v : ticks.major) {
        const int x = axis.ToPixel(v);
        const LayoutRect columns = MainLabelColumns(m, x);
        if (!dirty.Touches(columns))
            continue;
        const QString text = Cut(FormatValue(block, format, v, languageIndex), 63);
        // The labels under the needle are recognised by equal rectangles, so MainLabelsUnderNeedle
        // has to yield exactly what MainLabelColumns gives for the same tick. A difference of one
        // pixel would lose the plate.
        if (std::find(underNeedle.begin(), underNeedle.end(), columns) != underNeedle.end()) {
            // Half the text length plus a margin of 2 pixels. An advance of 40 gives 22, so with
            // centreY 60 the plate spans 38 to 82, cut to the label's own columns rectangle.
            const int half = CachedTextAdvance(labelMetrics, labelFont, text) / 2 + 2;
            const QRect plate(columns.left, std::max(columns.top, centreY - half), columns.Width(),
                              std::min(columns.bottom, centreY + half) -
                                  std::max(columns.top, centreY - half));
            painter.fillRect(plate, QColor(255, 255, 255, kLabelPlateAlpha));
        }
        painter.setPen(Qt::black);
        // DrawDownwardText hangs the text to the left of its anchor. Moving the anchor right by
        // half the font height and half the descent brings the text's middle near the tick.
        DrawDownwardText(painter, labelMetrics, x + labelMetrics.descent() / 2 + m.d / 2, centreY,
                         text);
    }

    const int smallHeight = static_cast<int>(0.8 * m.d);
    const QFont smallFont = ScaleFont(smallHeight, static_cast<int>(0.8 * m.e), 600);
    const QFontMetrics smallMetrics(smallFont);
    painter.setFont(smallFont);
    painter.setPen(ToQColor(kMinorTickGrey));
    const double M = ticks.majorStep;
    const int shift = smallMetrics.descent() / 2 + smallHeight / 2;
    // The unit goes one and a half major steps before the window's end and the name half a step
    // after its start, to keep clear of the labels. For a window from 0 to 100 with labels at
    // multiples of 20 these are 70 and 10, each halfway between two labels.
    const int unitX = axis.ToPixel(block.windowTo - 1.5 * M);
    if (dirty.Touches(MainLabelColumns(m, unitX)))
        DrawDownwardText(painter, smallMetrics, unitX + shift, centreY,
                         ToQString(GetUnitText(block)));
    const int nameX = axis.ToPixel(block.windowFrom + 0.5 * M);
    if (dirty.Touches(MainLabelColumns(m, nameX)))
        DrawDownwardText(painter, smallMetrics, nameX + shift, centreY,
                         ToQString(GetScaleName(block)));
}

// Both the feature flag and at least one enabled point are needed. Callers still ask
// IsSwitchPointShown for each point.
bool ShowsSwitchPoints(const ChannelParameterBlock& block)
{
    return (block.featureFlags & kFeatureSwitchPoints) != 0 &&
           (block.switchState & kSwitchStateEnabledMask) != 0;
}

// Size and weight suffice as a key because BuildScaleFont uses one fixed family list and measures
// before it sets a stretch. A font differing in anything else would get a wrong width from the
// map.
struct NaturalWidthKey {
    int pixelSize;
    int weight;
    auto operator<=>(const NaturalWidthKey&) const = default;
};

// The face's own average character width at a size, measured once per size and weight.
int NaturalAverageWidth(const QFont& font)
{
    static std::mutex mutex;
    static std::map<NaturalWidthKey, int> widths;
    const NaturalWidthKey key{font.pixelSize(), font.weight()};
    {
        std::lock_guard lock(mutex);
        if (auto it = widths.find(key); it != widths.end())
            return it->second;
    }
    // Measured without holding the lock, so two threads may measure the same font at once; emplace
    // then keeps the first entry. The lower bound of 1 protects the division in BuildScaleFont.
    const int width = std::max(1, QFontMetrics(font).averageCharWidth());
    std::lock_guard lock(mutex);
    widths.emplace(key, width);
    return width;
}

QFont BuildScaleFont(int height, int width, int weight)
{
    QFont font;
    font.setFamilies({QStringLiteral("Arial Unicode MS"), QStringLiteral("Arial"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    // The cell of these faces is about 1.15 em high.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(height / 1.15))));
    font.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 100, 900)));
    font.setHintingPreference(QFont::PreferNoHinting);
    // A width of 0 or less keeps the face's own proportions. Otherwise the stretch is a percentage
    // of the natural average: a wanted width of 6 with a natural 8 gives 75. The natural width has
    // to be read before setStretch, or the stretch would be applied to an already stretched
    // measure.
    if (width > 0) {
        const int natural = NaturalAverageWidth(font);
        font.setStretch(
            std::clamp(static_cast<int>(std::lround(100.0 * width / natural)), 1, 4000));
    }
    return font;
}

} // namespace

uint32_t ChannelColour(const ChannelParameterBlock& block)
{
    // Drops the top byte, so 0xFF204060 and 0x204060 are the same colour, also when DrawLamps
    // compares it with its kept pictures.
    return block.scaleColour & 0xFFFFFF;
}

QFont ScaleFont(int height, int width, int weight)
{
    // A font built anew looks its face up again at its first use; a picture draws with a few
    // sizes only, so the fonts of each painting thread are kept.
    thread_local std::map<std::tuple<int, int, int>, QFont> fonts;
    const auto key = std::make_tuple(height, width, weight);
    if (auto it = fonts.find(key); it != fonts.end())
        return it->second;
    // The whole cache is emptied, not just its oldest entry. Fonts are returned by value, so those
    // that callers already hold stay usable.
    if (fonts.size() >= kFontCacheLimit)
        fonts.clear();
    return fonts.emplace(key, BuildScaleFont(height, width, weight)).first->second;
}

LampPlacement PlaceLamps(const LayoutRect& area, int labelWidth)
{
    const LampGeometry g = ComputeLampGeometry(area);
    LampPlacement p;
    p.sideBySide = g.sideBySide;
    p.diameter = g.diameter;
    p.background = g.area;
    p.discs = g.lamps;
    // Without room for lamps the labels keep their default rectangles, and the background is the
    // computed area as it stands.
    if (g.area.IsEmpty() || g.diameter <= 0) {
        return p;
    }
    constexpr int kGap = 2;
    const int w = std::max(0, labelWidth);
    auto besideVertically = [](const LayoutRect& disc, int left, int width) {
        return LayoutRect{left, disc.top, left + width, disc.bottom};
    };
    // Side by side, the row is built from right to left: lamp 2 stays, its label goes to its left,
    // then lamp 1 and its label. With lamp 2 starting at 80, a diameter of 12 and labels 14 wide,
    // label 2 takes 64 to 78, lamp 1 49 to 61 and label 1 33 to 47. The background then reaches
    // left to 31 or further.
    if (g.sideBySide) {
        const LayoutRect& lamp2 = g.lamps[1];
        p.labels[1] = besideVertically(lamp2, lamp2.left - kGap - w, w);
        const int right1 = p.labels[1].left - kGap - 1;
        p.discs[0] = {right1 - g.diameter, lamp2.top, right1, lamp2.bottom};
        p.labels[0] = besideVertically(p.discs[0], p.discs[0].left - kGap - w, w);
        p.background.left = std::min(g.area.left, p.labels[0].left - kGap);
    } else {
        // Lamps above each other keep their places and get their labels on the right. The
        // background is only widened for them, never narrowed.
        for (size_t k = 0; k < 2; ++k) {
            p.labels[k] = besideVertically(g.lamps[k], g.lamps[k].right + kGap, w);
        }
        p.background.right = std::max(g.area.right, p.labels[0].right + kGap);
    }
    return p;
}

namespace {

// The lamps' placement with their labels' width measured in their font.
LampPlacement PlaceLabelledLamps(const LayoutRect& area)
{
    // DrawLampsAnew derives its label font by the same formulas, and the two must stay alike, or
    // the labels will not fit the rectangles measured here. A diameter of 18 gives a height of 12
    // and a width of 5. A height of 0 gives labels without width.
    const int labelHeight = static_cast<int>(ComputeLampGeometry(area).diameter / 1.5);
    const QFont labelFont = ScaleFont(labelHeight, static_cast<int>(labelHeight / 2.2), 400);
    const int labelWidth =
        labelHeight > 0
            ? CachedTextAdvance(QFontMetrics(labelFont), labelFont, QStringLiteral("S2")) + 1
            : 0;
    return PlaceLamps(area, labelWidth);
}

// One thread's kept lamp pictures: few areas (a scale's size) and states are seen at a time.
struct LampPicture {
    // The fields from area to lit form the key that DrawLamps compares; background and image are
    // the result. Anything further that DrawLampsAnew comes to depend on has to join the key, or
    // an outdated picture would be shown.
    LayoutRect area;
    qreal ratio = 1.0;
    uint32_t colour = 0;
    uint8_t mask = 0;
    uint8_t lit = 0;
    LayoutRect background;
    QImage image;
};
constexpr size_t kMostLampPictures = 16;

} // namespace

void DrawLamps(const ChannelParameterBlock& block, QPainter& painter, const LayoutRect& area,
               uint8_t mask, uint8_t switchState)
{
    thread_local std::vector<LampPicture> pictures;
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    const uint32_t colour = ChannelColour(block);
    // With mask 1 and state 0x31 this gives 0x10: the state of an unassigned output and the lower
    // bits are dropped, so changes there do not cost a new picture.
    const uint8_t lit = switchState & (mask << 4); // the bits DrawLampsAnew reads
    auto it = std::find_if(pictures.begin(), pictures.end(), [&](const LampPicture& p) {
        return p.area == area && p.ratio == ratio && p.colour == colour && p.mask == mask &&
               p.lit == lit;
    });
    if (it == pictures.end()) {
        // The placement needs a text measurement, so it is made only when no picture is found. A
        // kept picture brings its background along.
        const LampPlacement place = PlaceLabelledLamps(area);
        if (!DirtyArea(painter).Touches(place.background))
            return;
        const LayoutRect& b = place.background;
        // An empty lamp area has nothing to keep, and a painter that would not reproduce a picture
        // exactly gets the lamps drawn directly.
        if (ComputeLampGeometry(area).area.IsEmpty() ||
            !DrawsPicturesExactly(painter, ToQRect(b))) {
            DrawLampsAnew(block, painter, area, mask, switchState);
            return;
        }
        // The picture added first goes first, however recently it was used.
        if (pictures.size() >= kMostLampPictures)
            pictures.erase(pictures.begin());
        LampPicture p{area, ratio, colour, mask, lit, b, QImage()};
        // The size is in device pixels, so 50 logical pixels at ratio 2 give 100. QImage does not
        // clear its memory; the drawing below has to cover it.
        p.image =
            QImage(QSize(static_cast<int>(b.Width() * ratio), static_cast<int>(b.Height() * ratio)),
                   QImage::Format_RGB32);
        p.image.setDevicePixelRatio(ratio);
        {
            // The lamps' background covers the picture: every pixel is drawn.
            QPainter picture(&p.image);
            // Moves the background's corner to the image's origin, so that DrawLampsAnew can work
            // with the unchanged area.
            picture.translate(-b.left, -b.top);
            DrawLampsAnew(block, picture, area, mask, switchState);
        }
        // The inner painter has ended by now, as it must before its image is moved. Adding to or
        // erasing from the vector invalidates the iterator, so it is set again afterwards.
        pictures.push_back(std::move(p));
        it = pictures.end() - 1;
    }
    if (!DirtyArea(painter).Touches(it->background))
        return;
    // Checked again because a picture kept from one painter may be found for another to which it
    // cannot be copied exactly.
    if (!DrawsPicturesExactly(painter, ToQRect(it->background))) {
        DrawLampsAnew(block, painter, area, mask, switchState);
        return;
    }
    painter.drawImage(QPoint(it->background.left, it->background.top), it->image);
}

void DrawLampsAnew(const ChannelParameterBlock& block, QPainter& painter, const LayoutRect& area,
                   uint8_t mask, uint8_t switchState)
{
    const LampGeometry g = ComputeLampGeometry(area);
    if (g.area.IsEmpty())
        return;
    const int D = g.diameter;
    const int labelHeight = static_cast<int>(D / 1.5);
    const QFont labelFont = ScaleFont(labelHeight, static_cast<int>(labelHeight / 2.2), 400);
    const LampPlacement place = PlaceLabelledLamps(area);
    if (!DirtyArea(painter).Touches(place.background))
        return;
    // The early returns lie before this save, so it is always matched by the restore at the end.
    painter.save();
    const LayoutRect& a = place.background;
    if (place.sideBySide) {
        const int middle = a.top + a.Height() / 2;
        Gradient(painter, {a.left, a.top, a.right, middle}, kLampBackgroundDark,
                 kScaleBackgroundGrey, kGradientVertical);
        Gradient(painter, {a.left, middle, a.right, a.bottom}, kScaleBackgroundGrey,
                 kLampBackgroundDark, kGradientVertical);
    } else {
        const int middle = a.left + a.Width() / 2;
        Gradient(painter, {a.left, a.top, middle, a.bottom}, kLampBackgroundDark,
                 kScaleBackgroundGrey, kGradientHorizontal);
        Gradient(painter, {middle, a.top, a.right, a.bottom}, kScaleBackgroundGrey,
                 kLampBackgroundDark, kGradientHorizontal);
    }
    painter.setRenderHint(QPainter::Antialiasing, true);
    const uint32_t C = ChannelColour(block);
    // A quarter of the diameter, at least 2: a lamp of 20 gets 5. It is the inset of a lit lamp's
    // second disc and of an unassigned lamp's only one.
    const int ring = std::max(2, D / 4);
    for (int k = 1; k <= 2; ++k) {
        const LayoutRect& lamp = place.discs[static_cast<size_t>(k - 1)];
        const bool assigned = (mask & (1u << (k - 1))) != 0;
        // Output k reports in bit 3 + k, so 0x10 for lamp 1 and 0x20 for lamp 2. An output that is
        // on but not assigned still shows as unassigned.
        const bool on = assigned && (switchState & (1u << (3 + k))) != 0;
        if (on) {
            // From the largest disc to the smallest, each covering the middle of the one before,
            // so the lamp grows brighter towards its centre.
            FillDisc(painter, lamp, 0, base::BrightenColour(C, 2.0f));
            FillDisc(painter, lamp, ring, base::BrightenColour(C, 3.5f));
            FillDisc(painter, lamp, ring + 2, kScaleWhite);
        } else if (assigned) {
            // Assigned but off: a dark disc with a thin rim. The half pixel puts the one-pixel pen
            // on pixel centres, where antialiasing does not smear it over two.
            const LayoutRect disc = lamp.Grown(-3);
            if (!disc.IsEmpty()) {
                painter.setPen(QPen(ToQColor(C), 1.0));
                painter.setBrush(ToQColor(base::BrightenColour(C, 0.5f)));
                painter.drawEllipse(QRectF(ToQRect(disc)).adjusted(0.5, 0.5, -0.5, -0.5));
            }
        } else {
            FillDisc(painter, lamp, ring, kUnassignedLampGrey);
        }
        // Black on the lamp background beside the disc: readable whatever the lamp shows.
        const LayoutRect& label = place.labels[static_cast<size_t>(k - 1)];
        if (labelHeight > 0 && !label.IsEmpty()) {
            painter.setFont(labelFont);
            painter.setPen(Qt::black);
            painter.drawText(ToQRect(label), Qt::AlignCenter, QStringLiteral("S%1").arg(k));
        }
    }
    painter.restore();
}

namespace {

// The lamps of the outputs assigned to the switch points, when the block shows them.
void DrawOutputLamps(const ChannelParameterBlock& block, QPainter& painter, const LayoutRect& area)
{
    if ((block.featureFlags & kFeatureOutputIndicator) == 0)
        return;
    // Without an assigned output no lamps appear at all; otherwise both are drawn, and one that is
    // not assigned is grey.
    const uint8_t mask = GetAssignedOutputs(block);
    if (mask != 0)
        DrawLamps(block, painter, area, mask, block.switchState);
}

} // namespace

// DrawRecorder uses the same placement for the value and derives the room for the name and the
// window text from it. The text is cut before it is measured, so the left edge fits what is drawn.
// With client.right 400, a small font height of 10 and an advance of 80 it is 400 - 30 - 80 = 290.
RecorderValueText PlaceRecorderValueText(const ChannelParameterBlock& block,
                                         const LayoutRect& client, int languageIndex)
{
    const RecorderMetrics m = ComputeRecorderMetrics(client);
    const QFont valueFont = ScaleFont(m.valueFontHeight, m.valueFontWidth, 800);
    std::u16string value = FormatValue(block, block.valueFormat, block.currentValue, languageIndex);
    value += u" ";
    value += GetUnitText(block);
    RecorderValueText placed;
    placed.text = Cut(value, kValueTextLimit);
    placed.left = client.right - 3 * m.smallFontHeight -
                  CachedTextAdvance(QFontMetrics(valueFont), valueFont, placed.text);
    return placed;
}

Result DrawMain(const ChannelParameterBlock& block, QPainter& painter, const LayoutRect& client,
                ScaleLayout& layout, int languageIndex)
{
    // The checks come before the painter is saved and before the layout is written, so a failed
    // call leaves both as they were.
    if (!IsValidBlock(block))
        return E_POINTER;
    if (!painter.isActive() || client.IsEmpty())
        return E_INVALIDARG;
    const MainMetrics m = ComputeMainMetrics(client);
    const ValueAxis axis = MakeValueAxis(block, m.axis);
    const LayoutRect& R = m.axis;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    DrawBackground(painter, client);
    // Set after the background, which has to fill the whole client; what follows is kept inside
    // m.clip.
    painter.setClipRect(ToQRect(m.clip));
    const int xN = axis.ToPixel(block.currentValue);

    if (ShowsSwitchPoints(block)) {
        // From the last point to the first, so that where points overlap the one with the lower
        // number lies on top.
        for (int i = static_cast<int>(kSwitchPointCount) - 1; i >= 0; --i) {
            if (!IsSwitchPointShown(block, i))
                continue;
            const SwitchPoint& sp = block.switchPoints[i];
            const SwitchPointGeometry g = ComputeMainSwitchPoint(block, i, m);
            const PointColours c = ColoursOf(sp, i);
            DrawSwitchPointBody(painter, sp, g, c, R.top, R.bottom, 1);
            if ((sp.switchFlags & kSwitchAdjustable) && (sp.switchFlags & kSwitchSelected))
                DrawHandles(painter, g, c);
        }
    }

    const uint32_t C = ChannelColour(block);
    const DirtyArea dirty(painter);
    const bool ticksShown = (block.featureFlags & kFeatureTicks) != 0;
    const bool needleShown = (block.featureFlags & kFeatureCurrentValue) != 0;
    const TickMarks ticks = ticksShown ? ComputeTicks(block, axis) : TickMarks{};
    if (ticksShown) {
        if (needleShown) {
            const uint32_t light = base::BrightenColour(C, 1.25f);
            // The bar from the axis start to the current value consists of two mirrored halves,
            // lightest where they meet. With R.bottom 100 and m.c 20 they cover rows 83 to 90 and
            // 90 to 97. It is painted before the ticks so that they stay visible on it.
            const int half = R.bottom - m.c / 2;
            Gradient(painter, {R.left, R.bottom - m.c + 3, xN, half}, C, light, kGradientVertical);
            Gradient(painter, {R.left, half, xN, R.bottom - 3}, light, C, kGradientVertical);
        }
        DrawMainTicks(painter, m, axis, ticks, dirty);
    }

    if (needleShown)
        DrawNeedle(painter, C, xN, R.top + m.a, 4, R.bottom, R.top + m.a + 4, R.bottom - 5);
    // Over the needle: a needle near the edge would otherwise hide a lamp's label.
    DrawOutputLamps(block, painter, MainLampArea(m));
    if (ticksShown) {
        // Without a needle the list is empty and no label gets a plate.
        const std::vector<LayoutRect> underNeedle =
            needleShown ? MainLabelsUnderNeedle(block, m, xN) : std::vector<LayoutRect>{};
        DrawMainLabels(block, painter, m, axis, ticks, underNeedle, dirty, languageIndex);
    }

    painter.restore();
    // Computed from the block and the client alone, so the layout is complete even when the clip
    // let only a part be painted.
    layout = ComputeMainLayout(block, client);
    return S_OK;
}

Result DrawRecorder(const ChannelParameterBlock& block, QPainter& painter, const LayoutRect& client,
                    std::u16string_view windowText, ScaleLayout& layout, int languageIndex)
{
    if (!IsValidBlock(block))
        return E_POINTER;
    if (!painter.isActive() || client.IsEmpty())
        return E_INVALIDARG;
    const RecorderMetrics m = ComputeRecorderMetrics(client);
    const ValueAxis axis = MakeValueAxis(block, m.axis);
    const LayoutRect& R = m.axis;
    const int s3 = m.smallFontHeight;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setClipRect(ToQRect(client));
    DrawBackground(painter, client);
    const QFont tickFont = ScaleFont(m.m, m.o, 600);
    const QFontMetrics tickMetrics(tickFont);
    const uint32_t C = ChannelColour(block);
    const DirtyArea dirty(painter);

    if (ShowsSwitchPoints(block)) {
        for (int i = static_cast<int>(kSwitchPointCount) - 1; i >= 0; --i) {
            if (!IsSwitchPointShown(block, i))
                continue;
            const SwitchPoint& sp = block.switchPoints[i];
            const SwitchPointGeometry g = ComputeRecorderSwitchPoint(block, i, m);
            const PointColours c = ColoursOf(sp, i);
            // Here the lines start at m.h2, below the text line, and are two pixels wide.
            DrawSwitchPointBody(painter, sp, g, c, m.h2, R.bottom, 2);
            // A point that is not adjustable gets neither handles nor a numbered disc. An
            // adjustable one shows its handles when selected and its number from 1 otherwise.
            if ((sp.switchFlags & kSwitchAdjustable) == 0)
                continue;
            if (sp.switchFlags & kSwitchSelected) {
                DrawHandles(painter, g, c);
            } else if (m.r > 0 && dirty.Touches(LayoutRect{g.mid - m.r, m.h2 - m.r, g.mid + m.r + 1,
                                                           m.h2 + m.r + 1})) {
                painter.save();
                painter.setRenderHint(QPainter::Antialiasing, true);
                painter.setPen(Qt::NoPen);
                painter.setBrush(ToQColor(c.base));
                // The half pixel centres the disc on the middle of pixel g.mid, matching the
                // number's rectangle of 2 * r + 1 pixels: with mid 50 and r 6 that is columns 44
                // to 56 around 50.5.
                painter.drawEllipse(QPointF(g.mid + 0.5, m.h2 + 0.5), m.r, m.r);
                painter.setFont(tickFont);
                painter.setPen(Qt::white);
                painter.drawText(QRect(g.mid - m.r, m.h2 - m.r, 2 * m.r + 1, 2 * m.r + 1),
                                 Qt::AlignCenter, QString::number(i + 1));
                painter.restore();
            }
        }
    }

    if (block.featureFlags & kFeatureTicks) {
        const TickMarks ticks = ComputeTicks(block, axis, true);
        const auto tick = [&](double v, int length, uint32_t colour) {
            const int x = axis.ToPixel(v);
            if (dirty.Touches({x, R.bottom - length, x + 1, R.bottom}))
                VerticalLine(painter, x, R.bottom - length, R.bottom, colour);
        };
        for (double v : ticks.minor)
            tick(v, m.q, kMinorTickGrey);
        for (double v : ticks.medium)
            tick(v, m.h, 0x000000);
        for (double v : ticks.major)
            tick(v, m.e4, 0x000000);
        painter.setFont(tickFont);
        painter.setPen(Qt::black);
        const uint8_t format = TickLabelFormat(block.valueFormat);
        const int widest = tickMetrics.maxWidth();
        for (double v : ticks.major) {
            const int x = axis.ToPixel(v);
            const QString text = Cut(FormatValue(block, format, v, languageIndex), 63);
            const int top = R.bottom - m.e4 - tickMetrics.height();
            // Asked twice with a growing effort: first with a generous half width from the
            // character count, then with half the measured advance. Three characters with a widest
            // of 20 give 62, while a measured advance of 24 gives 14.
            const auto touches = [&](int half) {
                return dirty.Touches({x - half, top, x + half + 1, R.bottom - m.e4 + 1});
            };
            // Measured only near what the drawing changes: no character is wider than the
            // widest of the face.
            if (!touches(static_cast<int>(text.size()) * widest + 2))
                continue;
            if (touches(CachedTextAdvance(tickMetrics, tickFont, text) / 2 + 2))
                DrawTextCentredAbove(painter, tickMetrics, x, R.bottom - m.e4, text);
        }
        // The unit's cell, with a margin for marks above the ascent.
        const int unitTop = R.bottom - m.q - tickMetrics.height() - 2;
        // The unit is drawn with the tick font and the black pen set above for the labels, so it
        // depends on that order.
        if (dirty.Touches({R.right + m.u - 6, unitTop, client.right, R.bottom}))
            painter.drawText(QPointF(R.right + m.u - 6, R.bottom - m.q - tickMetrics.descent()),
                             ToQString(GetUnitText(block)));
    }

    if (block.featureFlags & kFeatureCurrentValue) {
        const int xN = axis.ToPixel(block.currentValue);
        DrawNeedle(painter, C, xN, R.bottom - m.e4, 3, R.bottom, R.bottom - (m.h2 - m.q), R.bottom);
    }
    DrawOutputLamps(block, painter, RecorderLampArea(m));

    if ((block.featureFlags & kFeatureRecorderText) &&
        dirty.Touches({client.left, client.top, client.right, m.h2})) {
        const QFont valueFont = ScaleFont(m.valueFontHeight, m.valueFontWidth, 800);
        const QFontMetrics valueMetrics(valueFont);
        const int centreY = (client.top + m.h2) / 2;
        // Centres the font's cell on centreY: with centre 20, ascent 16 and descent 4 the baseline
        // is 26 and the cell spans 10 to 30.
        const int baseline = centreY + (valueMetrics.ascent() - valueMetrics.descent()) / 2;
        painter.setFont(valueFont);
        painter.setPen(Qt::black);

        const RecorderValueText value = PlaceRecorderValueText(block, client, languageIndex);
        const int valueLeft = value.left;
        // The value's text changes with nearly every drawing: drawn at once, not kept.
        if (dirty.Touches({valueLeft - kRecorderValueInkReach, client.top, client.right, m.h2}))
            painter.drawText(QPointF(valueLeft, baseline), value.text);

        const QString name = ToQString(GetScaleName(block));
        const int nameLeft = client.left + s3;
        // Keeps the larger of 8 pixels and one small character width free before the value. With
        // valueLeft 290 a width of 5 gives 282, a width of 12 gives 278.
        const int nameLimit = std::min(valueLeft - 8, valueLeft - m.smallFontWidth);
        // Stays at the start when there is no room for the name, so the gap for the window text is
        // defined either way.
        int nameRight = nameLeft;
        if (nameLimit > nameLeft) {
            if (dirty.Touches({nameLeft, client.top, nameLimit, m.h2})) {
                painter.save();
                // A name that is too long is cut off at the limit, not shortened. Intersecting
                // keeps the clip to the client in force.
                painter.setClipRect(
                    QRect(nameLeft, client.top, nameLimit - nameLeft, m.h2 - client.top),
                    Qt::IntersectClip);
                DrawCachedText(painter, QPointF(nameLeft, baseline), name);
                painter.restore();
            }
            // Needed even when the name itself is not redrawn, because the window text is centred
            // between the name and the value.
            nameRight =
                std::min(nameLimit, nameLeft + CachedTextAdvance(valueMetrics, valueFont, name));
        }

        if (!windowText.empty()) {
            const QFont smallFont = ScaleFont(m.smallFontHeight, m.smallFontWidth, 600);
            const QFontMetrics smallMetrics(smallFont);
            const QString text = Cut(windowText, kWindowTextLimit);
            const int width = CachedTextAdvance(smallMetrics, smallFont, text);
            const int gap = valueLeft - nameRight;
            // The window text appears whole or not at all, with more than s3 pixels to spare. A
            // gap of 150 with a width of 100 and s3 10 passes, as 150 > 110, and the text starts
            // 25 pixels after the name.
            if (gap > width + s3 && dirty.Touches({nameRight, client.top, valueLeft, m.h2})) {
                painter.setFont(smallFont);
                const int x = nameRight + (gap - width) / 2;
                const int y = centreY + (smallMetrics.ascent() - smallMetrics.descent()) / 2;
                DrawCachedText(painter, QPointF(x, y), text);
            }
        }
    }

    painter.restore();
    layout = ComputeRecorderLayout(block, client);
    return S_OK;
}
