#include "ui/drawing_helpers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <set>
#include <unordered_map>
#include <utility>

#include <QAction>
#include <QCursor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QRect>
#include <QRegion>
#include <QSemaphore>
#include <QStaticText>
#include <QThread>
#include <QThreadPool>
#include <QTransform>
#include <QVariant>
#include <QWidget>

#include "platform/sound.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace {

// The hand-off to a pool worker and back goes through Qt's queue and semaphore, whose futexes
// ThreadSanitizer does not see (Qt is not instrumented). These tell it what they order: what the
// caller did before the hand-off happens before the painting, and the painting before what the
// caller does after it.
void HandOffRelease([[maybe_unused]] void* token)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(token);
#endif
}

void HandOffAcquire([[maybe_unused]] void* token)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(token);
#endif
}

std::function<QAction*(QMenu&, const QPoint&)>& PopupRunner()
{
    static std::function<QAction*(QMenu&, const QPoint&)> runner;
    return runner;
}

void StyleMenuTree(QMenu* menu, std::set<QMenu*>& done)
{
    if (!done.insert(menu).second) {
        return;
    }
    QPalette palette = menu->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Base));
    menu->setPalette(palette);
    for (QAction* action : menu->actions()) {
        if (QMenu* sub = action->menu()) {
            StyleMenuTree(sub, done);
        }
    }
}

QAction* FindMenuItemIn(const QMenu& menu, int id, std::set<const QMenu*>& seen)
{
    if (!seen.insert(&menu).second) {
        return nullptr;
    }
    for (QAction* action : menu.actions()) {
        if (MenuItemId(*action) == id) {
            return action;
        }
        if (const QMenu* sub = action->menu()) {
            if (QAction* found = FindMenuItemIn(*sub, id, seen)) {
                return found;
            }
        }
    }
    return nullptr;
}

} // namespace

QColor ToQColor(uint32_t colour)
{
    return QColor(static_cast<int>(base::ColourComponent(colour, 0)),
                  static_cast<int>(base::ColourComponent(colour, 8)),
                  static_cast<int>(base::ColourComponent(colour, 16)));
}

Result FillGradient(uint32_t first, uint32_t second, const QRect& rect, QPainter& painter,
                    int direction)
{
    if (direction != kGradientHorizontal && direction != kGradientVertical) {
        return E_INVALIDARG;
    }
    if (rect.isEmpty()) {
        return S_OK;
    }
    const bool horizontal = direction == kGradientHorizontal;
    const int extent = horizontal ? rect.width() : rect.height();
    painter.save();
    if (extent == 1) {
        painter.fillRect(rect, ToQColor(first));
    } else {
        // From the centre of the first pixel column (row) to the centre of the last one, so that
        // both edges carry their colours exactly.
        QLinearGradient gradient;
        if (horizontal) {
            gradient.setStart(rect.left() + 0.5, 0.0);
            gradient.setFinalStop(rect.right() + 0.5, 0.0);
        } else {
            gradient.setStart(0.0, rect.top() + 0.5);
            gradient.setFinalStop(0.0, rect.bottom() + 0.5);
        }
        gradient.setColorAt(0.0, ToQColor(first));
        gradient.setColorAt(1.0, ToQColor(second));
        painter.fillRect(rect, QBrush(gradient));
    }
    painter.restore();
    return S_OK;
}

void PaintOnPoolWorker(const std::function<void()>& paint)
{
    QThreadPool* pool = QThreadPool::globalInstance();
    if (!pool->contains(QThread::currentThread())) {
        QSemaphore done;
        HandOffRelease(&done);
        if (pool->tryStart([&] {
                HandOffAcquire(&done);
                paint();
                HandOffRelease(&done);
                done.release();
            })) {
            done.acquire();
            HandOffAcquire(&done);
            return;
        }
    }
    paint();
}

void RunOnPoolWorkers(int count, int threads, const std::function<void(int)>& task)
{
    std::atomic<int> next{0};
    const auto drain = [&] {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            task(i);
    };
    QSemaphore done;
    int started = 0;
    HandOffRelease(&done);
    QThreadPool* pool = QThreadPool::globalInstance();
    for (int helper = 1; helper < std::min(count, threads); ++helper) {
        if (!pool->tryStart([&] {
                HandOffAcquire(&done);
                drain();
                HandOffRelease(&done);
                done.release();
            }))
            break;
        ++started;
    }
    drain();
    done.acquire(started);
    HandOffAcquire(&done);
}

namespace {

// Device rows of one blit: Qt's raster engine splits a blit of 96 rows or more into pieces for
// its thread pool when the clip is not one rectangle.
constexpr int kBandRows = 64;

} // namespace

bool DrawsPicturesExactly(const QPainter& painter, const QRect& rect)
{
    if (painter.device() == nullptr || painter.opacity() != 1.0 ||
        painter.compositionMode() != QPainter::CompositionMode_SourceOver)
        return false;
    const QTransform t = painter.deviceTransform();
    const qreal ratio = painter.device()->devicePixelRatioF();
    if (t.type() > QTransform::TxScale || t.m11() != ratio || t.m22() != ratio)
        return false;
    const auto whole = [ratio](int v) {
        const qreal device = v * ratio;
        return device == std::floor(device);
    };
    return whole(rect.left()) && whole(rect.top()) && whole(rect.right() + 1) &&
           whole(rect.bottom() + 1);
}

void DrawImageInBands(QPainter& painter, const QImage& image, const QRegion& region)
{
    const qreal ratio = image.devicePixelRatio();
    const int bytesPerPixel = image.depth() / 8;
    if (image.isNull() || image.depth() % 8 != 0) { // a band cannot start inside a byte
        painter.drawImage(QPointF(0, 0), image);
        return;
    }
    const QRect pixels = image.rect();
    for (const QRect& r : region) {
        // The rectangle's device pixels, whole ones covering all of it.
        const QRect device =
            QRectF(QPointF(r.topLeft()) * ratio, QSizeF(r.size()) * ratio).toAlignedRect() & pixels;
        for (int y = device.top(); y <= device.bottom(); y += kBandRows) {
            const int rows = std::min(kBandRows, device.bottom() + 1 - y);
            // A view of the band's pixels, not a copy.
            QImage band(image.constBits() + static_cast<qsizetype>(y) * image.bytesPerLine() +
                            static_cast<qsizetype>(device.left()) * bytesPerPixel,
                        device.width(), rows, image.bytesPerLine(), image.format());
            band.setDevicePixelRatio(ratio);
            painter.drawImage(QPointF(device.left() / ratio, y / ratio), band);
        }
    }
}

namespace {

// Laid-out texts of one thread, by font key and text; dropped whole when it grows past its
// bound (labels change with a zoom, and a long session zooms often).
constexpr size_t kTextCacheLimit = 2048;

// The font's key and the text, each shared with its source: a lookup joins no strings.
struct TextCacheKey {
    QString font;
    QString text;
    bool operator==(const TextCacheKey&) const = default;
};

struct TextCacheKeyHash {
    size_t operator()(const TextCacheKey& key) const noexcept
    {
        return qHash(key.text, qHash(key.font));
    }
};

template <class Value> using TextCache = std::unordered_map<TextCacheKey, Value, TextCacheKeyHash>;

TextCacheKey KeyOf(const QFont& font, const QString& text)
{
    // QFont::key() builds its text anew at every call; a picture switches between a few fonts,
    // whose keys are kept, the least recently made one replaced.
    struct KnownFont {
        QFont font;
        QString key = font.key();
    };
    constexpr size_t kKnownFonts = 4;
    thread_local std::array<KnownFont, kKnownFonts> known;
    thread_local size_t replaceNext = 0;
    for (const KnownFont& k : known)
        if (font == k.font && font.resolveMask() == k.font.resolveMask())
            return {k.key, text};
    KnownFont& made = known[replaceNext];
    replaceNext = (replaceNext + 1) % kKnownFonts;
    made.font = font;
    made.key = font.key();
    return {made.key, text};
}

// The text laid out in the font, from the calling thread's cache. The reference lives until the
// next lookup of this thread.
const QStaticText& CachedLayout(const QFont& font, const QString& text)
{
    thread_local TextCache<QStaticText> cache;
    TextCacheKey key = KeyOf(font, text);
    auto it = cache.find(key);
    if (it == cache.end()) {
        if (cache.size() >= kTextCacheLimit)
            cache.clear();
        QStaticText laidOut(text);
        laidOut.setTextFormat(Qt::PlainText);
        laidOut.setPerformanceHint(QStaticText::AggressiveCaching);
        laidOut.prepare(QTransform(), font);
        it = cache.emplace(std::move(key), std::move(laidOut)).first;
    }
    return it->second;
}

} // namespace

void DrawCachedText(QPainter& painter, const QPointF& baseline, const QString& text)
{
    const QFont& font = painter.font();
    const QStaticText& laidOut = CachedLayout(font, text);
    const qreal ascent = QFontMetricsF(font, painter.device()).ascent();
    painter.drawStaticText(QPointF(baseline.x(), baseline.y() - ascent), laidOut);
}

void DrawCachedText(QPainter& painter, const QRect& box, Qt::Alignment alignment,
                    const QString& text)
{
    // Placed as drawText(box, alignment, text) places one line: its natural width and its
    // height (ascent plus descent) moved to the box's edge or centre. A laid-out text drawn from
    // a fraction of a pixel can come out a pixel column apart from drawText's there: it starts
    // at a whole device pixel.
    const QFont& font = painter.font();
    const QStaticText& laidOut = CachedLayout(font, text);
    const QFontMetricsF metrics(font, painter.device());
    const qreal width = laidOut.size().width();
    const qreal height = metrics.ascent() + metrics.descent();
    qreal x = box.left();
    if (alignment & Qt::AlignRight)
        x += box.width() - width;
    else if (alignment & Qt::AlignHCenter)
        x += (box.width() - width) / 2;
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    x = std::round(x * ratio) / ratio;
    qreal y = box.top();
    if (alignment & Qt::AlignBottom)
        y += box.height() - height;
    else if (alignment & Qt::AlignVCenter)
        y += (box.height() - height) / 2;
    painter.drawStaticText(QPointF(x, y), laidOut);
}

int CachedTextAdvance(const QFontMetrics& metrics, const QFont& font, const QString& text)
{
    thread_local TextCache<int> cache;
    TextCacheKey key = KeyOf(font, text);
    auto it = cache.find(key);
    if (it == cache.end()) {
        if (cache.size() >= kTextCacheLimit)
            cache.clear();
        it = cache.emplace(std::move(key), metrics.horizontalAdvance(text)).first;
    }
    return it->second;
}

Result StyleMenu(QMenu* menu)
{
    if (menu == nullptr) {
        return E_INVALIDARG;
    }
    std::set<QMenu*> done;
    StyleMenuTree(menu, done);
    return S_OK;
}

void SetMenuItemId(QAction& action, int id)
{
    action.setData(id);
}

int MenuItemId(const QAction& action)
{
    const QVariant data = action.data();
    if (data.typeId() != QMetaType::Int) {
        return -1;
    }
    return data.toInt();
}

QAction* FindMenuItem(const QMenu& menu, int id)
{
    std::set<const QMenu*> seen;
    return FindMenuItemIn(menu, id, seen);
}

int TrackPopupAtCursor(QMenu* menu, QWidget* owner)
{
    if (menu == nullptr || owner == nullptr) {
        return -1;
    }
    const QPoint cursor = QCursor::pos();
    QWidget* window = owner->window();
    window->raise();
    window->activateWindow();
    StyleMenu(menu);
    QAction* chosen = PopupRunner() ? PopupRunner()(*menu, cursor) : menu->exec(cursor);
    if (chosen == nullptr) {
        return -1;
    }
    const int id = MenuItemId(*chosen);
    return id < 0 ? -1 : id - kMenuIdBase;
}

Result BeepSuccess()
{
    PlayTone(Tone::Success);
    return S_OK;
}

Result BeepFailure()
{
    PlayTone(Tone::Failure);
    return S_OK;
}

Result PlayInformationSound()
{
    PlayTone(Tone::Information);
    return S_OK;
}

Result PlayErrorSound()
{
    PlayTone(Tone::Error);
    return S_OK;
}

namespace popup_testing {
void SetPopupRunner(std::function<QAction*(QMenu&, const QPoint&)> runner)
{
    PopupRunner() = std::move(runner);
}
} // namespace popup_testing
