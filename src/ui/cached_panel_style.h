// A style for boxes whose text is rewritten many times a second (the live value): the line-edit
// panel, a rounded and antialiased frame that the style would rasterise again at every new text,
// is drawn from a picture kept per size, pixel ratio, state and palette. UI thread only.
#pragma once

#include <QImage>
#include <QProxyStyle>
#include <vector>

class PanelCacheStyle : public QProxyStyle {
public:
    PanelCacheStyle(); // on the application's style
    ~PanelCacheStyle() override;

    // PE_PanelLineEdit from the kept picture when the box fills its own background with an
    // opaque colour (autoFillBackground): the picture is that colour with the panel drawn over
    // it, exactly what the box shows. Everything else as the base style draws it.
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

    // How many pictures are kept (at most a handful: one per size and state seen last).
    int PictureCount() const;

private:
    struct Picture {
        QSize size;
        qreal ratio = 1.0;
        int state = 0;
        int lineWidth = 0;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        qint64 paletteKey = 0;
        QRgb background = 0;
        QImage image;
    };
    mutable std::vector<Picture> pictures_;
};

// The application's one PanelCacheStyle (owned by the application object; set it with
// QWidget::setStyle, which does not take ownership).
PanelCacheStyle* SharedPanelCacheStyle();
