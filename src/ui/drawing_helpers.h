// Small services shared by the main window, the scale controls and the line recorder: the
// two-colour gradient fill, the look and tracking of context menus, and the short confirmation
// tones. Colours are 32-bit words in the channel block's order (base/colour.h, with the colour
// arithmetic); the top byte is not drawn (back buffers are opaque). The drawing and menu functions
// belong to the UI thread; the tones may be called from any thread. The filters
// FiniteOrZero/FiniteOrZeroF live in base/finite.h.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QColor>
#include <QMenu>
#include <QPoint>
#include <QString>

#include "base/colour.h"
#include "base/finite.h"
#include "platform/result.h"

class QAction;
class QFont;
class QFontMetrics;
class QPointF;
class QPainter;
class QRect;
class QRegion;
class QImage;
class QWidget;

inline constexpr int kGradientHorizontal = 0; // first colour at the left edge, second at the right
inline constexpr int kGradientVertical = 1;   // first colour at the top, second at the bottom

// The colour word as an opaque QColor (the top byte is ignored).
QColor ToQColor(uint32_t colour);

// Fills `rect` with a linear gradient from `first` to `second`: the first pixel column (row) has
// exactly the first colour and the last one exactly the second. S_OK, also for an empty rectangle
// (nothing drawn); E_INVALIDARG for a direction other than 0 and 1 (nothing drawn).
Result FillGradient(uint32_t first, uint32_t second, const QRect& rect, QPainter& painter,
                    int direction);

// Runs paint, which may only paint into QImages and read what its caller holds still, on a worker
// of Qt's global thread pool while the calling thread waits; on the calling thread when that is a
// worker itself or no worker is free. Qt's raster engine hands each fill of more than about 96
// spans (a line longer than 96 pixels, a polygon taller than that) to that pool in pieces and
// waits for them, unless the painting thread is one of its workers; for pictures of many
// mid-sized fills those hand-offs cost far more than the filling (an empty recorder paper of
// 1600 x 900: 14 ms against 1 ms on 16 cores).
void PaintOnPoolWorker(const std::function<void()>& paint);

// Runs task(0) ... task(count - 1), each once, on at most `threads` threads at a time (the
// calling thread and free workers of Qt's global pool) and returns when all have run. A task may
// only touch what it owns alone and what its caller holds still; tasks run in no given order.
void RunOnPoolWorkers(int count, int threads, const std::function<void(int)>& task);

// painter.drawImage(QPointF(0, 0), image) for the part of the image under `region` (logical
// pixels, as a paint event's region), in blits of a few dozen device rows each: the raster
// engine copies each of them on the calling thread, where one tall blit through a clip of
// several rectangles is handed to Qt's thread pool in pieces and waited for, which costs far
// more than the copy. The pixels are those of the whole drawImage under the same clip.
void DrawImageInBands(QPainter& painter, const QImage& image, const QRegion& region);

// Whether a picture of `rect` (logical pixels) drawn at its place through `painter` shows the
// pixels that drawing its content there would: the painter only scales by its device's pixel
// ratio, paints over at full opacity, and the rectangle's edges fall on whole device pixels.
bool DrawsPicturesExactly(const QPainter& painter, const QRect& rect);

// drawText(baseline, text) with the text's layout taken from a cache of the calling thread
// (QStaticText, keyed by the painter's font and the text), so that a picture drawn again and
// again with the same labels shapes each label once. Any thread that owns the painter.
void DrawCachedText(QPainter& painter, const QPointF& baseline, const QString& text);
// drawText(box, alignment, text) for one line of text, from the same cache: left, right or
// centred across, top, bottom or centred down (a text wider or taller than the box reaches past
// it, as drawText's does without Qt::TextClip). The text starts at the whole device pixel
// nearest to where drawText starts it.
void DrawCachedText(QPainter& painter, const QRect& box, Qt::Alignment alignment,
                    const QString& text);
// metrics.horizontalAdvance(text), from the same kind of cache.
int CachedTextAdvance(const QFontMetrics& metrics, const QFont& font, const QString& text);

// Gives the menu and all its submenus the application's menu look (the background of text
// windows). S_OK; E_INVALIDARG for a null menu.
Result StyleMenu(QMenu* menu);

// Menu items carry their id (32768 + answer) in QAction::data().
inline constexpr int kMenuIdBase = 32768;
void SetMenuItemId(QAction& action, int id);
// The id of the item, or -1 when it carries none.
int MenuItemId(const QAction& action);
// The item with this id in the menu or its submenus, or nullptr.
QAction* FindMenuItem(const QMenu& menu, int id);

// Fills the menu from a plain menu list: items with a kind (Command, Separator or Submenu), a
// text, a command, a check mark (marked) and the items of a submenu. A command's item carries the
// id kMenuIdBase + command, so TrackPopupAtCursor answers the command. An '&' in a text (a scale
// name or unit) is shown as a character, not taken as a mnemonic.
template <class Item> void FillMenuFromList(QMenu& menu, const std::vector<Item>& items)
{
    for (const Item& item : items) {
        const QString text = QString::fromUtf16(item.text.data(), item.text.size())
                                 .replace(QLatin1Char('&'), QStringLiteral("&&"));
        switch (item.kind) {
        case Item::Kind::Separator: menu.addSeparator(); break;
        case Item::Kind::Submenu: FillMenuFromList(*menu.addMenu(text), item.items); break;
        case Item::Kind::Command: {
            QAction* action = menu.addAction(text);
            SetMenuItemId(*action, kMenuIdBase + item.command);
            if (item.marked) {
                action->setCheckable(true);
                action->setChecked(true);
            }
            break;
        }
        }
    }
}

// Styles the menu, brings the owner's window to the front and shows the menu at the cursor until
// the user chooses or dismisses it. Returns the chosen item's id - 32768, or -1 when nothing was
// chosen (Escape, a click outside, an item without id), the menu or the owner is null.
int TrackPopupAtCursor(QMenu* menu, QWidget* owner);

// The tones (platform/sound), started on their own thread; the caller does not wait. S_OK.
Result BeepSuccess();          // 2500 Hz, 50 ms
Result BeepFailure();          // 1500 Hz, 50 ms
Result PlayInformationSound(); // in place of the system's information sound
Result PlayErrorSound();       // in place of the system's error sound

namespace popup_testing {
// Replaces the interactive tracking of TrackPopupAtCursor: the runner gets the styled menu and
// the cursor position and returns the chosen action or nullptr. nullptr restores QMenu::exec.
void SetPopupRunner(std::function<QAction*(QMenu&, const QPoint&)> runner);
} // namespace popup_testing
