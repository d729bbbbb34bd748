#include "ui/cached_panel_style.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QStyleOptionFrame>
#include <QWidget>

#include <gtest/gtest.h>

#include "tests/support/offscreen_application.h"

namespace {

// A box as the main window's live value has it: filling its own background with the window's
// colour.
void MakeFillingBox(QLineEdit& edit)
{
    edit.setReadOnly(true);
    edit.setBackgroundRole(QPalette::Window);
    edit.setAutoFillBackground(true);
}

struct Variant {
    QSize size;
    qreal ratio;
    QImage::Format format;
    QStyle::State extraState; // added to the box's own state
    QColor base;              // the palette's base colour
};

// The panel of `edit` drawn by `style` at (10, 7) into a picture of the box's background.
QImage PanelOf(const QStyle& style, QLineEdit& edit, const Variant& v)
{
    if (edit.palette().color(QPalette::Base) != v.base) {
        QPalette palette = edit.palette();
        palette.setColor(QPalette::Base, v.base);
        edit.setPalette(palette);
    }
    const QColor background = edit.palette().color(edit.backgroundRole());
    QImage image((QSizeF(v.size + QSize(20, 14)) * v.ratio).toSize(), v.format);
    image.setDevicePixelRatio(v.ratio);
    image.fill(background);
    QStyleOptionFrame option;
    option.initFrom(&edit);
    option.rect = QRect(QPoint(10, 7), v.size);
    option.lineWidth = style.pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &edit);
    option.state |= QStyle::State_Sunken | v.extraState;
    QPainter painter(&image);
    painter.fillRect(QRectF(QPointF(10, 7), QSizeF(v.size)), background); // the box's own fill
    style.drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, &edit);
    return image;
}

// Guards against a kept picture shown for a box that looks otherwise: every size, ratio, state
// and palette gets the pixels the style draws itself, the first time and from the picture.
TEST(PanelCacheStyle, KeptPanelsEqualTheStylesOwnDrawing)
{
    OffscreenApplication();
    QWidget parent;
    QLineEdit edit(&parent);
    MakeFillingBox(edit);
    PanelCacheStyle cached;
    const QStyle& plain = *QApplication::style();
    const std::vector<Variant> variants = {
        {{120, 24}, 1.0, QImage::Format_ARGB32_Premultiplied, {}, Qt::white},
        {{121, 24}, 1.0, QImage::Format_ARGB32_Premultiplied, {}, Qt::white},
        {{120, 31}, 1.0, QImage::Format_ARGB32_Premultiplied, {}, Qt::white},
        {{120, 24}, 2.0, QImage::Format_ARGB32_Premultiplied, {}, Qt::white},
        {{120, 24}, 1.5, QImage::Format_ARGB32_Premultiplied, {}, Qt::white},
        {{120, 24}, 1.0, QImage::Format_RGB32, {}, Qt::white},
        {{120, 24}, 2.0, QImage::Format_RGB32, {}, Qt::white},
        {{120, 24},
         1.0,
         QImage::Format_ARGB32_Premultiplied,
         QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange,
         Qt::white},
        {{120, 24}, 1.0, QImage::Format_ARGB32_Premultiplied, {}, QColor(255, 255, 200)},
    };
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < variants.size(); ++i) {
            EXPECT_EQ(PanelOf(cached, edit, variants[i]), PanelOf(plain, edit, variants[i]))
                << "variant " << i << ", round " << round;
        }
        edit.setEnabled(round != 0); // a disabled box, then the enabled one again
        EXPECT_EQ(PanelOf(cached, edit, variants[0]), PanelOf(plain, edit, variants[0]))
            << "enabled " << edit.isEnabled();
    }
    EXPECT_LE(cached.PictureCount(), 8);
}

// The box on its window, as the user sees it: a box filling its corners and drawn from the kept
// panel shows the pixels of a plain box drawn by the style itself, after any number of texts.
TEST(PanelCacheStyle, ABoxOnItsWindowLooksAsAPlainBox)
{
    OffscreenApplication();
    QWidget parent;
    parent.resize(200, 60);
    QLineEdit edit(&parent);
    edit.setGeometry(17, 11, 150, 28);
    edit.setAlignment(Qt::AlignCenter);
    edit.setText(QStringLiteral("13,125 mA"));
    const QImage plain = parent.grab().toImage();
    MakeFillingBox(edit);
    edit.setStyle(SharedPanelCacheStyle());
    for (const QString& text : {QStringLiteral("13,126 mA"), QStringLiteral("13,125 mA")}) {
        edit.setText(text);
        const QImage shown = parent.grab().toImage();
        EXPECT_EQ(shown == plain, text == QStringLiteral("13,125 mA")) << text.toStdString();
    }
}

} // namespace
