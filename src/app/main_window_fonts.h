// Texts of the main window's boxes and buttons fitted to their boxes: a shown value never loses a
// digit, a sign or its unit, a description never its first letters, a button never the ends of
// its label. The font is first condensed (QFont::setStretch, as the panel's narrow face asks)
// and then made smaller until the text fits. UI thread only.
#pragma once

#include <QFont>
#include <QString>

class QLineEdit;
class QPushButton;
class QWidget;

// base when text fits into width pixels; otherwise base condensed down to a stretch of 62, then
// smaller down to 7 pixels, whichever first fits (the smallest when nothing does).
QFont FitFontToWidth(const QFont& base, const QString& text, int width);

// The pixels a line edit's text can take without scrolling, and a button's label without being
// cut (the style's contents rectangle less the edit's text margins).
int TextRoom(const QLineEdit& edit);
int TextRoom(const QPushButton& button);

// Gives the widget the font that fits its text into its room, starting from the font it had the
// first time it was fitted (or from base when given). Call after the text or the size changed.
void FitTextToBox(QLineEdit& edit);
void FitTextToBox(QPushButton& button);
// Makes base the font every later fit of this widget starts from, and fits.
void SetBaseFont(QWidget& widget, const QFont& base);
