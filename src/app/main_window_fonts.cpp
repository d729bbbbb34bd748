#include "app/main_window_fonts.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>

namespace {

constexpr int kNarrowestStretch = 62;
constexpr int kSmallestPixelSize = 7;
constexpr const char* kBaseFontProperty = "q5BaseFont";
constexpr const char* kFitRoomProperty = "q5FitRoom";
constexpr const char* kFitLengthProperty = "q5FitLength";
// QLineEdit keeps 2 pixels on either side of its text and scrolls once the text and its cursor
// need more than the rest.
constexpr int kLineEditTextMargin = 2;

bool Fits(const QFont& font, const QString& text, int width)
{
    return QFontMetrics(font).horizontalAdvance(text) + 1 <= width;
}

QFont BaseFontOf(QWidget& widget)
{
    const QVariant stored = widget.property(kBaseFontProperty);
    if (stored.isValid()) {
        return stored.value<QFont>();
    }
    const QFont base = widget.font();
    widget.setProperty(kBaseFontProperty, base);
    return base;
}

void Apply(QWidget& widget, const QFont& font)
{
    if (widget.font() != font) {
        widget.setFont(font);
    }
}

} // namespace

QFont FitFontToWidth(const QFont& base, const QString& text, int width)
{
    if (text.isEmpty() || Fits(base, text, width)) {
        return base;
    }
    QFont font = base;
    const int stretch = base.stretch() > 0 ? base.stretch() : 100;
    for (int s = stretch - 4; s >= kNarrowestStretch; s -= 4) {
        font.setStretch(s);
        if (Fits(font, text, width)) {
            return font;
        }
    }
    font.setStretch(std::min(stretch, kNarrowestStretch));
    const bool pixels = base.pixelSize() > 0;
    int size = pixels ? base.pixelSize() : QFontMetrics(base).height();
    while (size > kSmallestPixelSize) {
        --size;
        font.setPixelSize(size);
        if (Fits(font, text, width)) {
            break;
        }
    }
    return font;
}

int TextRoom(const QLineEdit& edit)
{
    QStyleOptionFrame option;
    option.initFrom(&edit);
    option.rect = edit.contentsRect();
    option.lineWidth = edit.hasFrame()
                           ? edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &edit)
                           : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    option.features = QStyleOptionFrame::None;
    const QRect r = edit.style()->subElementRect(QStyle::SE_LineEditContents, &option, &edit);
    const QMargins margins = edit.textMargins();
    return r.width() - margins.left() - margins.right() - 2 * kLineEditTextMargin;
}

int TextRoom(const QPushButton& button)
{
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    option.features = QStyleOptionButton::None;
    const QRect r = button.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &button);
    // The label is centred in the contents; a pixel either side keeps its ends off the bevel.
    return r.width() - 2;
}

namespace {

// The live value is rewritten up to 25 times a second with a text of the same length: as long as
// the room and the length stay and the text still fits the font found last time, that font is
// kept without measuring the steps again.
void Fit(QWidget& widget, const QString& text, int room)
{
    const QVariant lastRoom = widget.property(kFitRoomProperty);
    const QVariant lastLength = widget.property(kFitLengthProperty);
    if (lastRoom.isValid() && lastRoom.toInt() == room && lastLength.toLongLong() == text.size() &&
        Fits(widget.font(), text, room)) {
        return;
    }
    Apply(widget, FitFontToWidth(BaseFontOf(widget), text, room));
    widget.setProperty(kFitRoomProperty, room);
    widget.setProperty(kFitLengthProperty, static_cast<qlonglong>(text.size()));
}

} // namespace

void FitTextToBox(QLineEdit& edit)
{
    Fit(edit, edit.text(), TextRoom(edit));
    edit.setCursorPosition(0); // a text that still does not fit shows its beginning
}

void FitTextToBox(QPushButton& button)
{
    Fit(button, button.text(), TextRoom(button));
}

void SetBaseFont(QWidget& widget, const QFont& base)
{
    widget.setProperty(kBaseFontProperty, base);
    widget.setProperty(kFitRoomProperty, QVariant());
    widget.setFont(base);
    if (auto* edit = qobject_cast<QLineEdit*>(&widget)) {
        FitTextToBox(*edit);
    } else if (auto* button = qobject_cast<QPushButton*>(&widget)) {
        FitTextToBox(*button);
    }
}
