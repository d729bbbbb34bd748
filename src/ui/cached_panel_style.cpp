/*
 * Draws line-edit panels by copying a picture kept from an earlier drawing. A request that passes
 * the checks in drawPrimitive is looked up by everything the key holds; on a miss the base style
 * paints the panel once into an image, which then serves later requests with the same key. Other
 * requests go straight to the base style. The pictures belong to the style object, so widgets
 * sharing it share them too.
 */
#include "ui/cached_panel_style.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QStyleOptionFrame>
#include <QWidget>
#include <algorithm>

#include "ui/drawing_helpers.h"

namespace {

constexpr size_t kMostPictures = 8;

} // namespace

PanelCacheStyle::PanelCacheStyle() = default;
PanelCacheStyle::~PanelCacheStyle() = default;

void PanelCacheStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                    QPainter* painter, const QWidget* widget) const
{
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    const QBrush fill =
        widget != nullptr ? widget->palette().brush(widget->backgroundRole()) : QBrush();
    // Drawn directly unless the picture's background is what lies under the panel (the box's
    // own opaque fill) and its pixels land on whole device pixels, painted over, not blended in
    // another mode.
    if (element != PE_PanelLineEdit || frame == nullptr || widget == nullptr ||
        !widget->autoFillBackground() || fill.style() != Qt::SolidPattern || !fill.isOpaque() ||
        option->rect.isEmpty() || !DrawsPicturesExactly(*painter, option->rect)) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const qreal ratio = painter->device()->devicePixelRatioF();
    const QRgb background = fill.color().rgba();
    // The key changes when the palette is modified; the background is compared separately because
    // it comes from the widget's palette, not the option's.
    const qint64 paletteKey = option->palette.cacheKey();
    const int state = static_cast<int>(option->state);
    auto it = std::find_if(pictures_.begin(), pictures_.end(), [&](const Picture& p) {
        return p.size == option->rect.size() && p.ratio == ratio && p.state == state &&
               p.lineWidth == frame->lineWidth && p.direction == option->direction &&
               p.paletteKey == paletteKey && p.background == background;
    });
    if (it == pictures_.end()) {
        // Pictures stand in the order they were made and a hit does not move them, so the oldest
        // made goes first, even if it is still in use.
        if (pictures_.size() >= kMostPictures)
            pictures_.erase(pictures_.begin());
        Picture p{option->rect.size(), ratio,      state,      frame->lineWidth,
                  option->direction,   paletteKey, background, QImage()};
        // The backing store's format, so that the panel's edges blend as they do on the window.
        p.image = QImage((QSizeF(p.size) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        // Set before painting, so the panel is drawn in logical coordinates: 100 x 24 at ratio 1.5
        // fills 150 x 36 pixels.
        p.image.setDevicePixelRatio(ratio);
        p.image.fill(background);
        {
            QStyleOptionFrame at(*frame);
            at.rect = QRect(QPoint(0, 0), p.size);
            // The inner scope ends this painter before its image is moved into the list.
            QPainter picture(&p.image);
            QProxyStyle::drawPrimitive(element, &at, &picture, widget);
        }
        pictures_.push_back(std::move(p));
        // push_back may reallocate, so the iterator is taken anew.
        it = pictures_.end() - 1;
    }
    painter->drawImage(option->rect.topLeft(), it->image);
}

int PanelCacheStyle::PictureCount() const
{
    return static_cast<int>(pictures_.size());
}

PanelCacheStyle* SharedPanelCacheStyle()
{
    // Becomes null when the application object deletes the style, so a later call makes a new one.
    static QPointer<PanelCacheStyle> style;
    if (style.isNull()) {
        style = new PanelCacheStyle;
        style->setParent(qApp);
    }
    return style.data();
}
