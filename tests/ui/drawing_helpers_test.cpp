#include "ui/drawing_helpers.h"

#include <cmath>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "platform/sound.h"
#include "tests/support/offscreen_application.h"
#include "tests/ui/thread_pool_support.h"

// fontconfig keeps a cache for the life of the process, which the leak checker of the
// sanitizer build would report as ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr QRgb kBackground = qRgb(0, 200, 0);

QImage Canvas(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(kBackground);
    return image;
}

Result Fill(QImage& image, uint32_t first, uint32_t second, const QRect& rect, int direction)
{
    QPainter painter(&image);
    return FillGradient(first, second, rect, painter, direction);
}

TEST(FillGradient, HorizontalRunsFromTheLeftColourToTheRightColour)
{
    QImage image = Canvas(100, 10);
    ASSERT_EQ(Fill(image, 0x00FFFFFF, 0x00000000, QRect(0, 0, 100, 10), kGradientHorizontal), S_OK);
    for (int y = 0; y < 10; ++y) {
        EXPECT_EQ(image.pixel(0, y), qRgb(255, 255, 255)) << y;
        EXPECT_EQ(image.pixel(99, y), qRgb(0, 0, 0)) << y;
        for (int x = 1; x < 100; ++x) {
            ASSERT_LE(qRed(image.pixel(x, y)), qRed(image.pixel(x - 1, y))) << x;
        }
    }
    EXPECT_NEAR(qGray(image.pixel(50, 5)), 127, 4);
}

TEST(FillGradient, VerticalUsesTheColourWordsChannelOrderAndStaysOpaque)
{
    QImage image = Canvas(6, 50);
    // Red and blue with a non-zero top byte, as channel colours carry it: not blended.
    ASSERT_EQ(Fill(image, 0x200000FF, 0x20FF0000, QRect(1, 0, 4, 50), kGradientVertical), S_OK);
    EXPECT_EQ(image.pixel(1, 0), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(4, 0), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(2, 49), qRgb(0, 0, 255));
    EXPECT_EQ(image.pixel(0, 20), kBackground); // outside the rectangle
    EXPECT_EQ(image.pixel(5, 20), kBackground);
}

TEST(FillGradient, DegenerateRectanglesAndDirections)
{
    QImage image = Canvas(8, 8);
    EXPECT_EQ(Fill(image, 0x00FFFFFF, 0, QRect(2, 2, 0, 5), kGradientHorizontal), S_OK);
    EXPECT_EQ(Fill(image, 0x00FFFFFF, 0, QRect(2, 2, 3, 3), 2), E_INVALIDARG);
    EXPECT_EQ(image, Canvas(8, 8)); // nothing drawn
    ASSERT_EQ(Fill(image, 0x00FFFFFF, 0, QRect(3, 1, 1, 4), kGradientHorizontal), S_OK);
    EXPECT_EQ(image.pixel(3, 1), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(3, 4), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(4, 1), kBackground);
}

// Painting runs on a pool worker, so that the raster engine fills on that thread, and on the
// calling thread when that is a worker already or every worker is busy: it never waits for a
// worker that will not come.
TEST(PaintOnPoolWorker, RunsOnAWorkerOrElseOnTheCaller)
{
    QThreadPool* pool = QThreadPool::globalInstance();
    auto paintingThread = [] {
        QThread* thread = nullptr;
        PaintOnPoolWorker([&] { thread = QThread::currentThread(); });
        return thread;
    };
    QThread* painter = paintingThread();
    EXPECT_NE(painter, QThread::currentThread());
    EXPECT_TRUE(pool->contains(painter));

    QThread* worker = nullptr;
    QThread* fromWorker = nullptr;
    RunOnPoolWorker([&] {
        worker = QThread::currentThread();
        fromWorker = paintingThread();
    });
    EXPECT_EQ(fromWorker, worker);

    const BusyThreadPool busy;
    EXPECT_EQ(paintingThread(), QThread::currentThread());
}

// The cached labels look exactly like drawText's, upright and turned (as the scale's tick
// labels are), in several fonts, the second time from the cache.
TEST(CachedText, DrawsWhatDrawTextDraws)
{
    OffscreenApplication();
    for (const int pixelSize : {9, 13, 21}) {
        QFont font(QStringLiteral("Liberation Sans"));
        font.setPixelSize(pixelSize);
        font.setWeight(QFont::DemiBold);
        for (const QString& text : {QStringLiteral("-12.5"), QStringLiteral("100 mA")}) {
            SCOPED_TRACE(text.toStdString());
            for (const qreal angle : {0.0, 90.0}) {
                auto draw = [&](bool cached) {
                    QImage image(120, 120, QImage::Format_RGB32);
                    image.fill(Qt::white);
                    QPainter painter(&image);
                    painter.setFont(font);
                    painter.setPen(Qt::black);
                    painter.translate(60, 60);
                    painter.rotate(angle);
                    const QFontMetrics metrics(font);
                    const QPointF at(-CachedTextAdvance(metrics, font, text) / 2.0, 10.0);
                    EXPECT_EQ(CachedTextAdvance(metrics, font, text),
                              metrics.horizontalAdvance(text));
                    if (cached)
                        DrawCachedText(painter, at, text);
                    else
                        painter.drawText(at, text);
                    return image;
                };
                const QImage expected = draw(false);
                EXPECT_EQ(draw(true), expected) << "angle " << angle << ", size " << pixelSize;
                EXPECT_EQ(draw(true), expected) << "angle " << angle << ", size " << pixelSize;
            }
        }
    }
}

// A drawing switches between fonts, more of them than are kept: each text's width is always
// its own font's, in whatever order the fonts come.
TEST(CachedText, FontsTakenInTurnKeepTheirOwnWidths)
{
    OffscreenApplication();
    std::vector<QFont> fonts;
    for (const int pixelSize : {8, 11, 14, 17, 20, 23}) {
        QFont font(QStringLiteral("Liberation Sans"));
        font.setPixelSize(pixelSize);
        fonts.push_back(font);
    }
    QFont narrowed = fonts[2];
    narrowed.setStretch(QFont::Condensed); // equal to no other but by its stretch
    fonts.push_back(narrowed);
    const QString text = QStringLiteral("13.125 mA");
    for (const size_t step : {1u, 2u, 3u, 5u}) {
        for (size_t k = 0, f = 0; k < 3 * fonts.size(); ++k, f = (f + step) % fonts.size()) {
            const QFontMetrics metrics(fonts[f]);
            EXPECT_EQ(CachedTextAdvance(metrics, fonts[f], text), metrics.horizontalAdvance(text))
                << "font " << f << ", step " << step;
        }
    }
}

// Texts placed in a box look exactly like drawText's from the same start (drawText's own in
// that box, rounded to a whole device pixel), for each alignment, in narrowed and plain fonts,
// at pixel ratios 1 and 2, the second time from the cache.
TEST(CachedText, InABoxDrawsWhatDrawTextDraws)
{
    OffscreenApplication();
    const QRect box(17, 23, 90, 30);
    for (const int stretch : {100, 94}) {
        for (const int pixelSize : {11, 14, 18}) {
            QFont font(QStringLiteral("Liberation Sans"));
            font.setPixelSize(pixelSize);
            font.setStretch(stretch);
            for (const QString& text : {QStringLiteral("19.12.2026"), QStringLiteral("09:03:41")}) {
                for (const qreal ratio : {1.0, 2.0}) {
                    for (const Qt::Alignment across :
                         {Qt::AlignLeft, Qt::AlignRight, Qt::AlignHCenter}) {
                        for (const Qt::Alignment down :
                             {Qt::AlignTop, Qt::AlignBottom, Qt::AlignVCenter}) {
                            SCOPED_TRACE(testing::Message()
                                         << text.toStdString() << ", size " << pixelSize
                                         << ", stretch " << stretch << ", ratio " << ratio
                                         << ", alignment " << (across | down));
                            auto draw = [&](bool cached) {
                                QImage image(QSize(130, 80) * ratio, QImage::Format_RGB32);
                                image.setDevicePixelRatio(ratio);
                                image.fill(Qt::white);
                                QPainter painter(&image);
                                painter.setFont(font);
                                painter.setPen(QColor(159, 159, 223));
                                if (cached) {
                                    DrawCachedText(painter, box, across | down, text);
                                    return image;
                                }
                                const QRectF placed = painter.boundingRect(
                                    QRectF(box), static_cast<int>(across | down), text);
                                const QFontMetricsF metrics(font, &image);
                                const qreal x = std::round(placed.left() * ratio) / ratio;
                                painter.drawText(QPointF(x, placed.top() + metrics.ascent()), text);
                                return image;
                            };
                            const QImage expected = draw(false);
                            EXPECT_EQ(draw(true), expected);
                            EXPECT_EQ(draw(true), expected);
                        }
                    }
                }
            }
        }
    }
}

// The colour word's top byte is not drawn; red is its low byte.
TEST(Colours, ToQColorDropsTheTopByte)
{
    EXPECT_EQ(ToQColor(0xFF102030), QColor(0x30, 0x20, 0x10));
}

TEST(Menus, StyleMenuReachesEverySubmenu)
{
    OffscreenApplication();
    EXPECT_EQ(StyleMenu(nullptr), E_INVALIDARG);
    QMenu menu;
    QMenu* sub = menu.addMenu("sub");
    QMenu* subSub = sub->addMenu("subsub");
    subSub->addAction(menu.menuAction()); // a loop must not hang the styling
    ASSERT_EQ(StyleMenu(&menu), S_OK);
    for (QMenu* m : {&menu, sub, subSub}) {
        EXPECT_EQ(m->palette().color(QPalette::Window), m->palette().color(QPalette::Base));
    }
}

// Makes sure the application exists before the fixture's widgets are built.
struct WithApp {
    WithApp() { OffscreenApplication(); }
};

class Popup : public ::testing::Test, private WithApp {
protected:
    Popup()
    {
        owner_.resize(200, 100);
        owner_.show();
        SetMenuItemId(*menu_.addAction("first"), kMenuIdBase + 3);
        QMenu* sub = menu_.addMenu("more");
        SetMenuItemId(*sub->addAction("deep"), kMenuIdBase + 12);
        menu_.addAction("no id");
    }
    ~Popup() override { popup_testing::SetPopupRunner(nullptr); }

    // Sends keys to the popup once it is open.
    void KeysWhenOpen(std::vector<Qt::Key> keys)
    {
        QTimer::singleShot(0, [keys] {
            QWidget* popup = QApplication::activePopupWidget();
            ASSERT_NE(popup, nullptr);
            for (Qt::Key key : keys) {
                QTest::keyClick(popup, key);
            }
        });
    }

    QWidget owner_;
    QMenu menu_;
};

TEST_F(Popup, EscapeChoosesNothing)
{
    KeysWhenOpen({Qt::Key_Escape});
    EXPECT_EQ(TrackPopupAtCursor(&menu_, &owner_), -1);
}

TEST_F(Popup, ChosenItemAnswersItsIdMinusBase)
{
    KeysWhenOpen({Qt::Key_Down, Qt::Key_Return});
    EXPECT_EQ(TrackPopupAtCursor(&menu_, &owner_), 3);
}

TEST_F(Popup, RunnerSeamAndItemsWithoutId)
{
    EXPECT_EQ(TrackPopupAtCursor(nullptr, &owner_), -1);
    EXPECT_EQ(TrackPopupAtCursor(&menu_, nullptr), -1);
    bool styled = false;
    popup_testing::SetPopupRunner([&](QMenu& menu, const QPoint&) {
        styled = menu.palette().color(QPalette::Window) == menu.palette().color(QPalette::Base);
        return FindMenuItem(menu, kMenuIdBase + 12);
    });
    EXPECT_EQ(TrackPopupAtCursor(&menu_, &owner_), 12);
    EXPECT_TRUE(styled);
    popup_testing::SetPopupRunner([](QMenu& menu, const QPoint&) { return menu.actions().last(); });
    EXPECT_EQ(TrackPopupAtCursor(&menu_, &owner_), -1);
    EXPECT_EQ(FindMenuItem(menu_, kMenuIdBase + 99), nullptr);
}

TEST(Tones, EachHelperAsksForItsTone)
{
    ScopedToneRecorder recorder;
    EXPECT_EQ(BeepSuccess(), S_OK);
    EXPECT_EQ(BeepFailure(), S_OK);
    EXPECT_EQ(PlayInformationSound(), S_OK);
    EXPECT_EQ(PlayErrorSound(), S_OK);
    EXPECT_EQ(recorder.Tones(),
              (std::vector<Tone>{Tone::Success, Tone::Failure, Tone::Information, Tone::Error}));
}

} // namespace

namespace {

// A picture of random pixels, as a back buffer at the given pixel ratio.
QImage NoisePicture(QSize logical, qreal ratio)
{
    QImage image((QSizeF(logical) * ratio).toSize(), QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    uint32_t seed = 12345;
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            row[x] = 0xFF000000u | (seed >> 8);
        }
    }
    return image;
}

// A moving needle's columns and the labels it lies on: several rectangles a row, one past the
// picture's edge.
QRegion NeedleRegion()
{
    QRegion region(QRect(37, 0, 19, 300));
    region += QRect(120, 40, 31, 75);
    region += QRect(0, 150, 200, 3);
    region += QRect(190, 200, 40, 120);
    return region;
}

QImage DrawnThroughRegion(const QImage& picture, const QRegion& region, bool inBands)
{
    QImage window(picture.size(), QImage::Format_RGB32);
    window.setDevicePixelRatio(picture.devicePixelRatio());
    window.fill(kBackground);
    QPainter painter(&window);
    painter.setClipRegion(region);
    if (inBands)
        DrawImageInBands(painter, picture, region);
    else
        painter.drawImage(QPointF(0, 0), picture);
    return window;
}

} // namespace

// Guards against a banded copy that leaves out or shifts a row or column at any pixel ratio.
TEST(ImageInBands, CopiesWhatOneDrawImageCopies)
{
    OffscreenApplication();
    for (const qreal ratio : {1.0, 1.25, 1.5, 2.0, 3.0}) {
        const QImage picture = NoisePicture(QSize(211, 300), ratio);
        EXPECT_EQ(DrawnThroughRegion(picture, NeedleRegion(), true),
                  DrawnThroughRegion(picture, NeedleRegion(), false))
            << "ratio " << ratio;
    }
}

// The copy through a clip of several rectangles is done on the calling thread: with every
// worker of the pool held it finishes while they still are.
TEST(ImageInBands, CopiesWithoutThePool)
{
    OffscreenApplication();
    QThreadPool* pool = QThreadPool::globalInstance();
    const QImage picture = NoisePicture(QSize(211, 300), 2.0);
    const BusyThreadPool busy(3000);
    (void)DrawnThroughRegion(picture, NeedleRegion(), true);
    EXPECT_EQ(pool->activeThreadCount(), pool->maxThreadCount());
}
