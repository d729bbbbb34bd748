#include "recorder/line_recorder_window.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <QClipboard>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "params/scale_window.h"
#include "platform/sound.h"
#include "recorder/recorder_render.h"
#include "recorder/recording_file.h"
#include "recorder_gui_support.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/thread_pool_support.h"
#include "ui/drawing_helpers.h"
#include "ui/file_dialog.h"

namespace {

constexpr int32_t kRecorderId = 30100;
constexpr double kSecond = 1.0 / 86400.0;

struct RecordingParent : ControlMessageTarget {
    struct Call {
        uint32_t wParam;
        ChannelParameterBlock block;
    };
    std::vector<Call> calls;
    Result ControlMessage(uint32_t wParam, void* lParam) override
    {
        calls.push_back({wParam, *static_cast<const ChannelParameterBlock*>(lParam)});
        return S_OK;
    }
};

LineRecorderOptions TestOptions()
{
    LineRecorderOptions options;
    options.clock = &TestClock;
    options.startRecordingThread = false;
    options.useDefaultRecording = false;
    options.screenHeightMm = 300.0;
    options.screenHeightPixels = 1200;
    return options;
}

class LineRecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RecorderTestApp();
        gTestNow = kTestDay + 0.5;
        Create(TestOptions());
    }
    void TearDown() override
    {
        popup_testing::SetPopupRunner(nullptr);
        SetFileDialogRunner({});
        recorder_.reset();
    }
    // Every recorder of a test keeps its default path in storedPath_, as the program's do in
    // its settings.
    void Create(LineRecorderOptions options)
    {
        options.defaultPath.load = [this](base::FileDialogHelper& path) {
            if (!storedPath_)
                return E_FAIL;
            path = *storedPath_;
            return S_OK;
        };
        options.defaultPath.save = [this](const base::FileDialogHelper& path) {
            storedPath_ = path;
        };
        recorder_.reset();
        recorder_ =
            std::make_unique<LineRecorderWindow>(nullptr, kRecorderId, 1, &parent_, options);
        recorder_->resize(400, 480); // chart 400 pixels = 100 mm
    }

    int Announce(std::u16string_view serial, std::u16string_view name, uint32_t colour = 0xFF)
    {
        RecorderChannelDescription d = Description(serial, u"VRKD", name, 0, 100, colour);
        return recorder_->AnnounceChannel(d);
    }
    void AnnounceThree()
    {
        ASSERT_EQ(Announce(u"SN1", u"Temperature"), 0);
        ASSERT_EQ(Announce(u"SN1", u"Pressure"), 1);
        ASSERT_EQ(Announce(u"SN2", u"Flow"), 2);
    }
    ChannelParameterBlock BlockOf(int slot) { return recorder_->Channels().Store(slot)->Block(); }

    void Mouse(QEvent::Type type, int x, int y, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        const QPointF p(x, y);
        QMouseEvent event(type, p, recorder_->mapToGlobal(p), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(recorder_.get(), &event);
    }
    // A mouse event at a pointer time stamp (ms), as the window system gives them.
    void MouseAt(uint64_t ms, QEvent::Type type, int x, int y, Qt::MouseButton button,
                 Qt::MouseButtons buttons)
    {
        const QPointF p(x, y);
        QMouseEvent event(type, p, recorder_->mapToGlobal(p), button, buttons, Qt::NoModifier);
        event.setTimestamp(ms);
        QApplication::sendEvent(recorder_.get(), &event);
    }
    void Drag(Qt::MouseButton button, int x1, int y1, int x2, int y2)
    {
        Mouse(QEvent::MouseButtonPress, x1, y1, button, button);
        Mouse(QEvent::MouseMove, x2, y2, Qt::NoButton, button);
        Mouse(QEvent::MouseButtonRelease, x2, y2, button, Qt::NoButton);
    }
    void Wheel(int delta)
    {
        QWheelEvent event(QPointF(200, 300), recorder_->mapToGlobal(QPointF(200, 300)),
                          QPoint(0, 0), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(recorder_.get(), &event);
    }
    void Key(int key)
    {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(recorder_.get(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(recorder_.get(), &release);
    }
    double Span() const { return recorder_->View().t1 - recorder_->View().t0; }

    RecordingParent parent_;
    std::optional<base::FileDialogHelper> storedPath_;
    std::unique_ptr<LineRecorderWindow> recorder_;
};

TEST_F(LineRecorderTest, ControlMessageTable)
{
    AnnounceThree();
    ASSERT_EQ(recorder_->SelectedChannel(), 2); // each new channel is selected
    ChannelParameterBlock valid = BlockOf(1);
    valid.windowTo = 70.0f;
    ChannelParameterBlock invalid = valid;
    invalid.signature = 0;
    ChannelParameterBlock out{};
    float value = 0.0f;
    float live = 150.0f;

    struct Step {
        const char* what;
        uint32_t wParam;
        void* lParam;
        Result expected;
        int selectedAfter;
    };
    const Step steps[] = {
        {"redraw", 0x0801, nullptr, E_FAIL, 2},
        {"group 2", 0x2003, &valid, E_NOTIMPL, 2},
        {"group 8, other code", 0x8006, &live, E_NOTIMPL, 2},
        {"unknown group", 0x7005, &live, E_NOTIMPL, 2},
        {"query the current value", 0x0004, &value, E_NOTIMPL, 2},
        {"copy the block out", 0x0002, &out, S_OK, 2},
        {"block for slot 1 selects it", (1u << 16) | 0x8003, &valid, E_NOTIMPL, 1},
        {"block without signature", (0u << 16) | 0x8002, &invalid, E_INVALIDARG, 1},
        {"slot beyond the count: the selected one", (9u << 16) | 0x8003, &valid, E_NOTIMPL, 1},
        {"live value above the range is limited", (0u << 16) | 0x8804, &live, 0, 1},
        {"embedded scale's block without signature", 0x03E91003, &invalid, S_OK, 1},
        {"no data", (1u << 16) | 0x8004, nullptr, E_POINTER, 1},
        {"announcement without data", 0x4005, nullptr, E_POINTER, 1},
        {"group 0, code 5 needs no data", 0x0005, nullptr, E_NOTIMPL, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(recorder_->ControlMessage(step.wParam, step.lParam), step.expected);
        EXPECT_EQ(recorder_->SelectedChannel(), step.selectedAfter);
    }
    EXPECT_EQ(out.scaleName[0], 'F'); // slot 2, "Flow", was selected at the copy
    EXPECT_FLOAT_EQ(BlockOf(1).windowTo, 70.0f);
    EXPECT_FLOAT_EQ(BlockOf(0).currentValue, 100.0f);
    EXPECT_EQ(parent_.calls.size(), 0u);

    EXPECT_EQ(recorder_->ControlMessage(0x0000, nullptr), S_OK); // reset
    EXPECT_EQ(recorder_->ChannelCount(), 0);
    EXPECT_EQ(recorder_->SelectedChannel(), -1);
    EXPECT_EQ(recorder_->ControlMessage(0x8003, &valid), E_INVALIDARG); // no channel at all
    EXPECT_EQ(recorder_->PaperFeedSpeed(), 0.0); // no channel left: the feed stops
}

TEST_F(LineRecorderTest, AnnouncingTheSameChannelInAnotherCaseAnswersTheSameSlot)
{
    EXPECT_EQ(Announce(u"SN-1", u"Temperature"), 0);
    RecorderChannelDescription again = Description(u"sn-1", u"vrkd", u"TEMPERATURE");
    EXPECT_EQ(recorder_->AnnounceChannel(again), 0);
    EXPECT_EQ(recorder_->ChannelCount(), 1);
    EXPECT_EQ(Announce(u"SN-1", u"Pressure"), 1);
    EXPECT_EQ(recorder_->ChannelCount(), 2);
    // The announcement started the feed with the scales and the view reset.
    EXPECT_EQ(recorder_->PaperFeedSpeed(), 3.0);
    EXPECT_NEAR(Span(), 60.0 * kSecond, 1e-9);
}

TEST_F(LineRecorderTest, LiveValueForSlotBeyondCountGoesToTheSelectedChannel)
{
    AnnounceThree();
    ASSERT_EQ(recorder_->SelectChannel(1), S_OK);
    float value = 42.0f;
    EXPECT_EQ(recorder_->SetLiveValue(7, value, 0x15), 1);
    EXPECT_FLOAT_EQ(BlockOf(1).currentValue, 42.0f);
    EXPECT_EQ(BlockOf(1).switchState, 0x15);
    EXPECT_EQ(BlockOf(0).switchState, DefaultBlock().switchState);
    // The value went into the channel's accumulator: the next cycle samples it, and only it.
    EXPECT_EQ(recorder_->Channels().SampleCycle(gTestNow), 1);
    EXPECT_EQ(recorder_->Channels().Store(1)->SampleCount(), 1);
    EXPECT_FLOAT_EQ(recorder_->Channels().Store(1)->SampleAt(0).value, 42.0f);
}

TEST_F(LineRecorderTest, ZoomRectangleOfFourPixelsChangesNothing)
{
    AnnounceThree();
    const RecorderView before = recorder_->View();
    const ChannelParameterBlock block = BlockOf(0);
    Drag(Qt::RightButton, 100, 200, 104, 300);
    EXPECT_EQ(recorder_->View().t0, before.t0);
    EXPECT_EQ(recorder_->View().t1, before.t1);
    EXPECT_EQ(BlockOf(0).windowFrom, block.windowFrom);
    EXPECT_EQ(BlockOf(0).windowTo, block.windowTo);
    EXPECT_FALSE(recorder_->IsMenuPending()); // the drag took the place of the menu

    // A real rectangle zooms every channel and the time.
    Drag(Qt::RightButton, 112, 180, 200, 380);
    EXPECT_LT(Span(), before.t1 - before.t0);
    EXPECT_GT(BlockOf(0).windowFrom, block.windowFrom);
    EXPECT_GT(BlockOf(2).windowFrom, block.windowFrom);
    EXPECT_EQ(recorder_->PaperFeedSpeed(), 0.0);
    EXPECT_TRUE(recorder_->IsResumePending());
}

TEST_F(LineRecorderTest, WheelZoomDuringFeedKeepsFollowingThePresent)
{
    ASSERT_EQ(Announce(u"SN1", u"Temperature"), 0);
    ASSERT_EQ(recorder_->PaperFeedSpeed(), 3.0);
    Wheel(120);
    EXPECT_NEAR(Span(), 60.0 * 0.85 * kSecond, 1e-9);
    EXPECT_EQ(recorder_->PaperFeedSpeed(), 3.0);
    gTestNow += 10.0 * kSecond;
    const double end = recorder_->View().t1;
    recorder_->FeedTick();
    EXPECT_NEAR(recorder_->View().t1, 0.9 * end + 0.1 * gTestNow, 1e-9);
    EXPECT_NEAR(Span(), 60.0 * 0.85 * kSecond, 1e-9);
    Wheel(-120);
    EXPECT_NEAR(Span(), 60.0 * 0.85 * 1.15 * kSecond, 1e-9);
}

TEST_F(LineRecorderTest, FlickedPanDecaysByThreeQuartersPerTick)
{
    ASSERT_EQ(Announce(u"SN1", u"Temperature"), 0);
    Mouse(QEvent::MouseButtonPress, 200, 300, Qt::LeftButton, Qt::LeftButton);
    Mouse(QEvent::MouseMove, 200, 280, Qt::NoButton, Qt::LeftButton);
    Mouse(QEvent::MouseMove, 200, 260, Qt::NoButton, Qt::LeftButton);
    Mouse(QEvent::MouseButtonRelease, 200, 260, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(recorder_->PaperFeedSpeed(), 0.0);
    // Dragging up shows older data; the last move's step is the momentum.
    const double step = recorder_->Momentum();
    EXPECT_LT(step, 0.0);
    EXPECT_NEAR(step, -Span() * 20.0 / 400.0, 1e-9); // day numbers carry ~1e-10
    double end = recorder_->View().t1;
    double expected = step;
    for (int tick = 0; tick < 3; ++tick) {
        recorder_->FeedTick();
        expected *= 0.75;
        EXPECT_NEAR(recorder_->View().t1 - end, expected, 1e-9);
        end = recorder_->View().t1;
    }
    for (int tick = 0; tick < 40 && recorder_->Momentum() != 0.0; ++tick)
        recorder_->FeedTick();
    EXPECT_EQ(recorder_->Momentum(), 0.0);
    end = recorder_->View().t1;
    recorder_->FeedTick();
    EXPECT_EQ(recorder_->View().t1, end); // stopped: the feed is paused too
}

// The feed timer sleeps through ticks that change nothing drawn: a window woken only when it
// asks renders the same pictures at the same ticks as one ticked every period, through a steady
// feed with samples between ticks, a flick that coasts, a stop, a restart and a block change.
TEST_F(LineRecorderTest, FeedWakingOnlyWhenDueRendersWhatEveryTickRenders)
{
    LineRecorderWindow everyTick(nullptr, kRecorderId, 1, &parent_, TestOptions());
    everyTick.resize(400, 480);
    LineRecorderWindow* const both[] = {&everyTick, recorder_.get()};
    for (LineRecorderWindow* w : both)
        ASSERT_EQ(w->AnnounceChannel(Description(u"SN1", u"VRKD", u"Temperature", 0, 100, 0xFF)),
                  0);
    const auto send = [&](QEvent::Type type, int y, Qt::MouseButton button,
                          Qt::MouseButtons buttons, uint64_t ms) {
        for (LineRecorderWindow* w : both) {
            QMouseEvent event(type, QPointF(200, y), w->mapToGlobal(QPointF(200, y)), button,
                              buttons, Qt::NoModifier);
            event.setTimestamp(ms);
            QApplication::sendEvent(w, &event);
        }
    };
    const double start = gTestNow;
    int lastWake = 0, nextWake = kFeedTickMs, wakes = 0, renders = 0;
    for (int ms = 1; ms <= 8000; ++ms) {
        gTestNow = start + ms * kDayMillisecond;
        if (ms % 40 == 11)
            for (LineRecorderWindow* w : both)
                (void)w->SetLiveValue(0, 50.0f + 30.0f * std::sin(ms / 700.0));
        if (ms % kRecorderSamplingMs == 37)
            for (LineRecorderWindow* w : both)
                (void)w->Channels().SampleCycle(gTestNow);
        if (ms == 2001) { // a flick upwards, released at once: the paper coasts
            send(QEvent::MouseButtonPress, 300, Qt::LeftButton, Qt::LeftButton, ms);
            send(QEvent::MouseMove, 290, Qt::NoButton, Qt::LeftButton, ms + 5);
            send(QEvent::MouseButtonRelease, 290, Qt::LeftButton, Qt::NoButton, ms + 10);
        }
        if (ms == 4003) // Enter runs the feed again
            for (LineRecorderWindow* w : both) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Enter, Qt::NoModifier);
                QApplication::sendEvent(w, &press);
            }
        if (ms == 6005) { // the owner sends another block: drawn at the next tick
            ChannelParameterBlock block = everyTick.CurrentBlock();
            block.windowTo = 80.0f;
            for (LineRecorderWindow* w : both)
                ASSERT_EQ(w->ControlMessage(0x8003, &block), E_NOTIMPL);
        }
        nextWake = lastWake + recorder_->FeedTicksAhead() * kFeedTickMs; // events pull it in
        if (ms % kFeedTickMs != 0)
            continue;
        SCOPED_TRACE(ms);
        everyTick.FeedTick();
        const bool rendered = everyTick.RenderIfNeeded() == S_OK;
        if (ms < nextWake) {
            EXPECT_FALSE(rendered) << "a tick the sleeping window slept through drew anew";
            continue;
        }
        recorder_->FeedWake();
        ++wakes;
        lastWake = ms;
        EXPECT_EQ(recorder_->RenderIfNeeded() == S_OK, rendered);
        EXPECT_NEAR(recorder_->View().t1, everyTick.View().t1, 1e-9); // day numbers carry ~1e-10
        if (rendered) {
            ++renders;
            ASSERT_EQ(recorder_->BackBuffer(), everyTick.BackBuffer());
        }
    }
    EXPECT_EQ(recorder_->RenderCount(), everyTick.RenderCount());
    EXPECT_GT(renders, 100);
    EXPECT_LT(wakes, 8000 / kFeedTickMs * 3 / 4) << "the timer did not sleep";
}

TEST_F(LineRecorderTest, SpaceWithOneChannelBeepsAndChangesNothing)
{
    ScopedToneRecorder tones;
    ASSERT_EQ(Announce(u"SN1", u"Temperature"), 0);
    Key(Qt::Key_Space);
    EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Failure});
    EXPECT_EQ(recorder_->SelectedChannel(), 0);
    tones.Clear();
    ASSERT_EQ(Announce(u"SN1", u"Pressure"), 1);
    Key(Qt::Key_Space);
    EXPECT_EQ(recorder_->SelectedChannel(), 0); // wrapped from slot 1
    EXPECT_TRUE(tones.Tones().empty());
}

TEST_F(LineRecorderTest, EmbeddedScaleChangeReachesTheParentWithTheSlot)
{
    AnnounceThree();
    ChannelParameterBlock edited = BlockOf(2);
    edited.windowTo = 55.0f;
    // What the embedded scale sends when the user changes its window.
    EXPECT_EQ(recorder_->ControlMessage(BlockChangedMessage(kRecorderScaleId), &edited), S_OK);
    EXPECT_FLOAT_EQ(BlockOf(2).windowTo, 55.0f);
    QCoreApplication::processEvents();
    ASSERT_EQ(parent_.calls.size(), 1u);
    EXPECT_EQ(parent_.calls[0].wParam, BlockChangedMessage(kRecorderId));
    EXPECT_EQ(parent_.calls[0].block.reserved2F[0], 2);
    EXPECT_FLOAT_EQ(parent_.calls[0].block.windowTo, 55.0f);
    QCoreApplication::processEvents();
    EXPECT_EQ(parent_.calls.size(), 1u); // once
}

TEST_F(LineRecorderTest, MenuFollowsFeedAndChannels)
{
    auto has = [](const RecorderMenu& menu, int command) {
        for (const RecorderMenuItem& item : menu)
            if (item.kind == RecorderMenuItem::Kind::Command && item.command == command)
                return true;
        return false;
    };
    EXPECT_TRUE(has(recorder_->CurrentMenu(), kRecorderCommandEnablePaperFeed)); // off at start
    AnnounceThree();
    EXPECT_FALSE(has(recorder_->CurrentMenu(), kRecorderCommandEnablePaperFeed));
    EXPECT_FALSE(has(recorder_->CurrentMenu(), kRecorderCommandSave)); // no default file yet
    Drag(Qt::LeftButton, 200, 300, 200, 250);
    EXPECT_TRUE(has(recorder_->CurrentMenu(), kRecorderCommandEnablePaperFeed));

    // The real popup: the channel submenu's item for slot 0 selects it.
    popup_testing::SetPopupRunner([](QMenu& menu, const QPoint&) {
        return FindMenuItem(menu, kMenuIdBase + kRecorderCommandSelectChannel + 0);
    });
    EXPECT_EQ(recorder_->ShowRecorderMenu(), S_OK);
    EXPECT_EQ(recorder_->SelectedChannel(), 0);
    popup_testing::SetPopupRunner([](QMenu& menu, const QPoint&) {
        return FindMenuItem(menu, kMenuIdBase + kRecorderCommandEnablePaperFeed);
    });
    (void)recorder_->ShowRecorderMenu();
    EXPECT_EQ(recorder_->PaperFeedSpeed(), 3.0);
    EXPECT_FALSE(recorder_->IsResumePending());
}

TEST_F(LineRecorderTest, VisibleSpanFollowsThePhysicalChartHeight)
{
    // 400 chart pixels of a 1200-pixel, 300 mm screen: 100 mm at 3 mm/s.
    EXPECT_NEAR(recorder_->VisibleSpan(), 33.333, 0.001);
    EXPECT_NEAR(Span(), 33.333 * kSecond, 0.001 * kSecond);
}

// Two runs of samples with a long gap between them, and one lone sample in the middle.
void FillRuns(RecorderDataStore& store, double t0)
{
    for (int i = 0; i < 100; ++i) // 2 ... 12 s
        ASSERT_EQ(store.AppendSample(30.0f + (i % 10), 0, t0 + (2.0 + i * 0.1) * kSecond), S_OK);
    ASSERT_EQ(store.AppendSample(50.0f, 0, t0 + 25.0 * kSecond), S_OK);
    for (int i = 0; i < 100; ++i) // 40 ... 50 s
        ASSERT_EQ(store.AppendSample(70.0f, 0, t0 + (40.0 + i * 0.1) * kSecond), S_OK);
}

int CountColourInRows(const QImage& image, QColor colour, int top, int bottom, int left, int right)
{
    int n = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            n += image.pixelColor(x, y) == colour ? 1 : 0;
    return n;
}

TEST_F(LineRecorderTest, TwoRunsAcrossALongGapAreTwoTraces)
{
    ASSERT_EQ(Announce(u"SN1", u"Temperature", 0x00FF0000), 0);
    const double t0 = gTestNow - 60.0 * kSecond;
    FillRuns(*recorder_->Channels().Store(0), t0);
    Key(Qt::Key_Up); // stops the feed: the view shows 66 ... 6 seconds ago
    ASSERT_EQ(recorder_->PaperFeedSpeed(), 0.0);
    ASSERT_EQ(recorder_->RenderIfNeeded(), S_OK);
    const RecorderDrawing& drawing = recorder_->Channels().Store(0)->Drawing();
    ASSERT_GT(drawing.pointCount, 0);

    const QImage image = recorder_->BackBuffer().convertToFormat(QImage::Format_RGB32);
    const RecorderLayout& l = recorder_->Layout();
    const RecorderView view = recorder_->View();
    const RecorderRect e = EnlargeRect(l.paper);
    const RecorderView ev = EnlargeView(view);
    auto rowOf = [&](double seconds) {
        const double t = t0 + seconds * kSecond;
        return static_cast<int>(e.bottom - (t - ev.t0) / (ev.t1 - ev.t0) * RectHeight(e));
    };
    const QColor line = ToQColor(TraceStyleOf(0x00FF0000, true).lineColour);
    // Both runs are drawn; between them, away from the lone sample, no trace at all.
    EXPECT_GT(CountColourInRows(image, line, rowOf(11), rowOf(3), l.paper.left, l.paper.right), 0);
    EXPECT_GT(CountColourInRows(image, line, rowOf(49), rowOf(41), l.paper.left, l.paper.right), 0);
    EXPECT_EQ(CountColourInRows(image, line, rowOf(38), rowOf(27), l.paper.left, l.paper.right), 0);
    EXPECT_EQ(CountColourInRows(image, line, rowOf(23), rowOf(14), l.paper.left, l.paper.right), 0);
    // The lone sample is a dot of the line colour.
    EXPECT_GT(
        CountColourInRows(image, line, rowOf(25) - 2, rowOf(25) + 3, l.paper.left, l.paper.right),
        0);
}

// The picture is painted on a worker of the global thread pool while the caller waits. The same
// picture comes out when the caller is a worker itself and when every worker is busy: the caller
// then paints, and the raster engine's own pieces wait until a worker is free again.
TEST_F(LineRecorderTest, RenderGivesOnePictureOnAnyThreadAndWithThePoolBusy)
{
    ASSERT_EQ(Announce(u"SN1", u"Temperature", 0x00FF0000), 0);
    RecorderDataStore& store = *recorder_->Channels().Store(0);
    const double t0 = gTestNow - 60.0 * kSecond;
    FillRuns(store, t0);
    const RecorderLayout& l = recorder_->Layout();
    const QImage strip = BuildPaperStrip(l.strip);
    RecorderScene scene;
    scene.layout = l;
    scene.paperStrip = &strip;
    scene.view = RecorderView{t0, gTestNow, 0.0f, 1.0f, {0, 0}};
    scene.channels.push_back({&store, store.Block(), true});
    auto render = [&] {
        QImage image(400, 480, QImage::Format_RGB32);
        image.fill(Qt::black);
        RecorderRenderResult result;
        EXPECT_EQ(RenderRecorder(image, scene, result), S_OK);
        return image;
    };
    const QImage here = render();
    const QColor line = ToQColor(TraceStyleOf(0x00FF0000, true).lineColour);
    ASSERT_GT(
        CountColourInRows(here, line, l.paper.top, l.paper.bottom, l.paper.left, l.paper.right), 0);

    QImage onWorker;
    RunOnPoolWorker([&] { onWorker = render(); });
    EXPECT_EQ(onWorker, here);

    const BusyThreadPool busy(300);
    EXPECT_EQ(render(), here);
}

// Guards against a slow pan running ahead of the pointer: the momentum used to move the paper
// at every feed tick between pointer events, and to grow from the overshoot.
TEST_F(LineRecorderTest, SlowPanFollowsThePointerAndCoastsAtItsSpeed)
{
    ASSERT_EQ(Announce(u"SN1", u"Temperature"), 0);
    const RecorderView atDown = recorder_->View();
    const RecorderRect& paper = recorder_->Layout().paper;
    auto fraction = [&](int y) {
        return static_cast<double>(paper.bottom - y) / RectHeight(paper);
    };
    uint64_t ms = 1000;
    MouseAt(ms, QEvent::MouseButtonPress, 200, 300, Qt::LeftButton, Qt::LeftButton);
    for (int y = 298; y >= 290; y -= 2) { // 2 pixels every 100 ms, five feed ticks apart
        for (int tick = 0; tick < 5; ++tick)
            recorder_->FeedTick();
        ms += 100;
        MouseAt(ms, QEvent::MouseMove, 200, y, Qt::NoButton, Qt::LeftButton);
        // The paper stands where the pointer puts it, never beyond.
        EXPECT_NEAR(recorder_->View().t1, PanEnd(atDown, fraction(300), fraction(y)), 1e-9);
    }
    // The momentum is the pan's speed per tick: 2 pixels per 100 ms, 0.4 pixels per tick.
    const double pixel = Span() / RectHeight(paper);
    EXPECT_NEAR(recorder_->Momentum(), -0.4 * pixel, 1e-9);
    MouseAt(ms + 10, QEvent::MouseButtonRelease, 200, 290, Qt::LeftButton, Qt::NoButton);
    EXPECT_NEAR(recorder_->Momentum(), -0.4 * pixel, 1e-9);

    // A pointer that rested before the release leaves the paper where it is.
    MouseAt(5000, QEvent::MouseButtonPress, 200, 300, Qt::LeftButton, Qt::LeftButton);
    MouseAt(5010, QEvent::MouseMove, 200, 280, Qt::NoButton, Qt::LeftButton);
    MouseAt(5500, QEvent::MouseButtonRelease, 200, 280, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(recorder_->Momentum(), 0.0);
}

// Guards against a readout left at its old pixel after a zoom, where the axis shows another
// time (and the clipboard copy takes it along).
TEST_F(LineRecorderTest, ZoomTakesTheReadoutAway)
{
    ASSERT_EQ(Announce(u"SN1", u"Temperature"), 0);
    const double t0 = gTestNow - 30.0 * kSecond;
    RecorderDataStore& store = *recorder_->Channels().Store(0);
    ASSERT_EQ(store.AppendSample(50.0f, 0, t0 + 15.0 * kSecond), S_OK);
    struct Zoom {
        const char* what;
        std::function<void()> run;
    };
    const std::vector<Zoom> zooms = {
        {"wheel", [this] { Wheel(120); }},
        {"left key", [this] { Key(Qt::Key_Left); }},
        {"right key", [this] { Key(Qt::Key_Right); }},
        {"zoom rectangle", [this] { Drag(Qt::RightButton, 100, 150, 300, 400); }},
        {"reset scales", [this] { Key(Qt::Key_Home); }},
    };
    for (const Zoom& zoom : zooms) {
        SCOPED_TRACE(zoom.what);
        Key(Qt::Key_Up); // feed stopped
        Key(Qt::Key_Down);
        ASSERT_EQ(recorder_->RenderIfNeeded(), S_OK);
        ASSERT_EQ(store.Drawing().pointCount, 1);
        const RecorderPoint p = store.Drawing().points[0];
        Mouse(QEvent::MouseButtonPress, p.x, p.y, Qt::LeftButton, Qt::LeftButton);
        Mouse(QEvent::MouseButtonRelease, p.x, p.y, Qt::LeftButton, Qt::NoButton);
        ASSERT_EQ(recorder_->RenderIfNeeded(), S_OK);
        ASSERT_TRUE(recorder_->State() & kRecorderHoverDrawn);
        zoom.run();
        EXPECT_FALSE(recorder_->State() & kRecorderHoverValid);
        ASSERT_EQ(recorder_->RenderIfNeeded(), S_OK);
        EXPECT_FALSE(recorder_->State() & kRecorderHoverDrawn);
        EXPECT_NE(recorder_->BackBuffer().pixelColor(p.x, p.y), QColor(Qt::black));
        (void)recorder_->ResetScales();
        gTestNow += 1.0 * kSecond;
    }
}

// Guards against a recorder left blank with its feed stopped after Reset recorder: the owner
// goes on sending live values for the slots it was given, and nothing took them any more.
TEST_F(LineRecorderTest, ResetRecorderTakesTheNextLiveValuesAndRunsAgain)
{
    AnnounceThree();
    ASSERT_NE(recorder_->PaperFeedSpeed(), 0.0);
    ASSERT_EQ(recorder_->ResetRecorder(), S_OK);
    EXPECT_EQ(recorder_->ChannelCount(), 0);
    EXPECT_EQ(recorder_->PaperFeedSpeed(), 0.0);

    // Slots 2 and 0 are still fed (in that order); slot 1 is not.
    float value = 42.0f;
    EXPECT_TRUE(Succeeded(recorder_->SetLiveValue(2, value, 0)));
    value = 7.0f;
    EXPECT_TRUE(Succeeded(recorder_->SetLiveValue(0, value, 0)));
    EXPECT_EQ(recorder_->ChannelCount(), 3);
    ASSERT_NE(recorder_->Channels().Store(2), nullptr);
    ASSERT_NE(recorder_->Channels().Store(0), nullptr);
    EXPECT_EQ(recorder_->Channels().Store(1), nullptr);
    EXPECT_EQ(GetScaleName(BlockOf(2)), u"Flow");
    EXPECT_EQ(GetScaleName(BlockOf(0)), u"Temperature");
    EXPECT_EQ(BlockOf(2).currentValue, 42.0f);
    EXPECT_EQ(BlockOf(0).currentValue, 7.0f);
    EXPECT_EQ(recorder_->SelectedChannel(), 2);
    EXPECT_EQ(recorder_->PaperFeedSpeed(), recorder_->NominalSpeed());
    // Empty after the reset, recording again from here.
    EXPECT_EQ(recorder_->Channels().Store(2)->SampleCount(), 0);
    EXPECT_EQ(recorder_->Channels().SampleCycle(gTestNow), 2);
    EXPECT_EQ(recorder_->Channels().Store(2)->SampleCount(), 1);

    // Once the owner announces channels again, an old slot comes back no more.
    ASSERT_EQ(recorder_->ResetRecorder(), S_OK);
    ASSERT_EQ(Announce(u"SN9", u"Other"), 0);
    // Slot 2 is beyond the count now: the value goes to the selected channel.
    EXPECT_TRUE(Succeeded(recorder_->SetLiveValue(2, value, 0)));
    EXPECT_EQ(recorder_->ChannelCount(), 1);
    EXPECT_EQ(BlockOf(0).currentValue, 7.0f);
}

// The paper is drawn again when what it shows changes: a whole pixel of feed or new samples.
// A live value only reaches the embedded scale (the traces show samples).
TEST_F(LineRecorderTest, PaperIsDrawnAgainOnlyForAPixelOfFeedOrNewSamples)
{
    ASSERT_EQ(Announce(u"SN1", u"Temperature"), 0);
    ASSERT_NE(recorder_->PaperFeedSpeed(), 0.0);
    (void)recorder_->RenderIfNeeded();
    const int renders = recorder_->RenderCount();
    float value = 61.0f;
    ASSERT_TRUE(Succeeded(recorder_->SetLiveValue(0, value, 0)));
    EXPECT_EQ(recorder_->RenderIfNeeded(), S_FALSE);
    EXPECT_EQ(recorder_->Scale()->Block().currentValue, 61.0f);

    // 400 chart pixels show Span(): a pixel of feed is Span() / 400.
    const double pixel = Span() / 400.0;
    int ticks = 0;
    const int row = PaperPhaseRow(recorder_->PaperPhase());
    while (ticks < 200 && recorder_->RenderIfNeeded() == S_FALSE) {
        gTestNow += pixel / 50.0;
        recorder_->FeedTick();
        ++ticks;
    }
    EXPECT_GT(ticks, 1); // sub-pixel ticks drew nothing
    EXPECT_LT(ticks, 200);
    EXPECT_NE(PaperPhaseRow(recorder_->PaperPhase()), row);
    EXPECT_EQ(recorder_->RenderCount(), renders + 1);

    recorder_->Channels().Store(0)->AppendSample(12.0f, 0, gTestNow);
    recorder_->FeedTick();
    EXPECT_EQ(recorder_->RenderIfNeeded(), S_OK);
}

TEST_F(LineRecorderTest, ClickOnALoneSampleShowsItsReadout)
{
    ASSERT_EQ(Announce(u"SN1", u"Temperature"), 0);
    const double t0 = gTestNow - 30.0 * kSecond;
    RecorderDataStore& store = *recorder_->Channels().Store(0);
    ASSERT_EQ(store.AppendSample(50.0f, 0, t0 + 15.0 * kSecond), S_OK);
    Key(Qt::Key_Up); // feed stopped
    Key(Qt::Key_Down);
    ASSERT_EQ(recorder_->RenderIfNeeded(), S_OK);
    ASSERT_EQ(store.Drawing().pointCount, 1);
    const RecorderPoint p = store.Drawing().points[0];
    Mouse(QEvent::MouseButtonPress, p.x, p.y, Qt::LeftButton, Qt::LeftButton);
    Mouse(QEvent::MouseButtonRelease, p.x, p.y, Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(recorder_->State() & kRecorderHoverValid);
    EXPECT_EQ(recorder_->HoveredBin().weight, 1.0);
    ASSERT_EQ(recorder_->RenderIfNeeded(), S_OK);
    EXPECT_TRUE(recorder_->State() & kRecorderHoverDrawn);
    // The black dot of the readout on the point.
    EXPECT_EQ(recorder_->BackBuffer().pixelColor(p.x, p.y), QColor(Qt::black));
    const ReadoutTexts texts = ReadoutTextsOf(recorder_->HoveredBin(), BlockOf(0), 1, 0.0);
    EXPECT_EQ(texts.value.substr(texts.value.size() - 3), u" mA");
}

TEST_F(LineRecorderTest, CopyPictureTakesThePaperAtTheAskedSize)
{
    ScopedToneRecorder tones;
    AnnounceThree();
    ASSERT_EQ(recorder_->CopyPicture(0), S_OK);
    EXPECT_EQ(QGuiApplication::clipboard()->image().size(), QSize(400, 480));
    ASSERT_EQ(recorder_->CopyPicture((200u << 16) | 300u), S_OK);
    EXPECT_EQ(QGuiApplication::clipboard()->image().size(), QSize(300, 200));
    EXPECT_EQ(tones.Tones(), (std::vector<Tone>{Tone::Information, Tone::Information}));
}

TEST_F(LineRecorderTest, SaveKeepsBackupAndLoadRedirectsTheAutomaticSave)
{
    TempFolder folder;
    const std::filesystem::path first = folder / "first.rec";
    const std::filesystem::path second = folder / "second.rec";
    QString chosen = QString::fromStdString(first.string());
    SetFileDialogRunner([&](const FileDialogSettings&) { return std::optional<QString>(chosen); });
    AnnounceThree();
    ASSERT_EQ(recorder_->SaveRecordingCommand(true), S_OK);
    ASSERT_TRUE(std::filesystem::exists(first));
    const auto firstSize = std::filesystem::file_size(first);
    ASSERT_EQ(recorder_->Channels().Store(0)->AppendSample(1.0f, 0, gTestNow), S_OK);
    ASSERT_EQ(recorder_->SaveRecordingCommand(false), S_OK); // Control+S: no dialog
    EXPECT_TRUE(std::filesystem::exists(folder / "first.bak"));
    EXPECT_EQ(std::filesystem::file_size(folder / "first.bak"), firstSize);
    EXPECT_EQ(std::filesystem::file_size(first), firstSize + sizeof(RecorderSample));

    // A second recording, made by another recorder, loaded into this one.
    {
        RecorderChannels other;
        ASSERT_GE(other.AnnounceChannel(Description(u"SN9", u"VRKD", u"Level")), 0);
        base::FileDialogHelper path;
        base::SetFullPath(path, QString::fromStdString(second.string()).toStdU16String());
        ASSERT_EQ(SaveRecording(other, path), S_OK);
    }
    chosen = QString::fromStdString(second.string());
    ASSERT_EQ(recorder_->LoadRecordingCommand(), S_OK);
    EXPECT_EQ(recorder_->ChannelCount(), 4);
    EXPECT_EQ(QString::fromStdU16String(recorder_->DefaultRecordingPath().fullPath), chosen);
    ASSERT_TRUE(storedPath_.has_value());
    EXPECT_EQ(QString::fromStdU16String(storedPath_->fullPath), chosen);

    // A cancelled dialog changes nothing.
    SetFileDialogRunner([](const FileDialogSettings&) { return std::optional<QString>(); });
    EXPECT_EQ(recorder_->LoadRecordingCommand(), E_ABORT);
    EXPECT_EQ(recorder_->ChannelCount(), 4);

    // A recorder that uses the default recording loads the second file and saves back into it.
    recorder_.reset();
    LineRecorderOptions options = TestOptions();
    options.useDefaultRecording = true;
    Create(options);
    EXPECT_EQ(recorder_->ChannelCount(), 1);
    ASSERT_GE(Announce(u"SN1", u"Temperature"), 0);
    recorder_.reset();
    RecorderChannels reread;
    base::FileDialogHelper path;
    base::SetFullPath(path, chosen.toStdU16String());
    ASSERT_EQ(LoadRecording(reread, path), S_OK);
    EXPECT_EQ(reread.ChannelCount(), 2);
    EXPECT_EQ(std::filesystem::file_size(first), firstSize + sizeof(RecorderSample));
}

// Guards against a load that drops chunks saying nothing: the failure tone, and the count over
// the chart; the complete chunks load.
TEST_F(LineRecorderTest, ALoadThatDropsChunksSaysSo)
{
    TempFolder folder;
    const std::filesystem::path file = folder / "cut.rec";
    {
        RecorderChannels channels;
        ASSERT_GE(channels.AnnounceChannel(Description(u"SN1", u"VRKD", u"Level")), 0);
        ASSERT_GE(channels.AnnounceChannel(Description(u"SN2", u"VRKD", u"Flow")), 0);
        base::FileDialogHelper path;
        base::SetFullPath(path, QString::fromStdString(file.string()).toStdU16String());
        ASSERT_EQ(SaveRecording(channels, path), S_OK);
    }
    std::filesystem::resize_file(file, std::filesystem::file_size(file) - 100);
    SetFileDialogRunner([&](const FileDialogSettings&) {
        return std::optional<QString>(QString::fromStdString(file.string()));
    });
    ScopedToneRecorder tones;
    ASSERT_EQ(recorder_->LoadRecordingCommand(), S_OK);
    EXPECT_EQ(recorder_->ChannelCount(), 1);
    EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Failure});
    EXPECT_TRUE(recorder_->Notice().startsWith(QString::fromLatin1("1 ")))
        << recorder_->Notice().toStdString();
}

// Guards against samples lost for want of memory without a word: the window says so, with the
// failure tone once.
TEST_F(LineRecorderTest, SamplesWithoutMemoryAreShown)
{
    ASSERT_EQ(Announce(u"SN1", u"Temperature"), 0);
    RecorderDataStore& store = *recorder_->Channels().Store(0);
    store.SetCapacityLimit(1024);
    ScopedToneRecorder tones;
    for (int i = 0; i < 1030; ++i) {
        float v = 1.0f;
        (void)recorder_->SetLiveValue(0, v, 0);
        recorder_->Channels().SampleCycle(gTestNow + i * 0.1 * kSecond);
        if (i % 3 == 0)
            recorder_->FeedTick();
    }
    recorder_->FeedTick();
    EXPECT_EQ(recorder_->Channels().UnheldSamples(), 6u);
    EXPECT_NE(recorder_->Notice().indexOf(QString::fromLatin1("6")), -1)
        << recorder_->Notice().toStdString();
    EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Failure});
}

// With a default recording the window keeps its recovery file: written on the recording
// thread while it records, removed after the clean close's save.
TEST_F(LineRecorderTest, TheDefaultRecordingHasARecoveryFile)
{
    TempFolder folder;
    const std::filesystem::path file = folder / "default.rec";
    base::FileDialogHelper path;
    base::SetFullPath(path, QString::fromStdString(file.string()).toStdU16String());
    storedPath_ = path;
    LineRecorderOptions options = TestOptions();
    options.clock = nullptr;
    options.startRecordingThread = true;
    options.useDefaultRecording = true;
    options.recoveryFlush = std::chrono::milliseconds(50);
    Create(options);
    ASSERT_NE(recorder_->Recovery(), nullptr);
    const std::string recovery = recorder_->Recovery()->Path();
    EXPECT_TRUE(std::filesystem::exists(recovery));
    ASSERT_EQ(Announce(u"SN1", u"Temperature"), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until &&
           recorder_->Recovery()->SamplesWritten() < 2) {
        float v = 5.0f;
        (void)recorder_->SetLiveValue(0, v, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(recorder_->Recovery()->SamplesWritten(), 2u);
    const int32_t held = recorder_->Channels().Store(0)->SampleCount();
    recorder_.reset();
    EXPECT_FALSE(std::filesystem::exists(recovery));
    RecorderChannels reread;
    ASSERT_EQ(LoadRecording(reread, path), S_OK);
    ASSERT_NE(reread.Store(0), nullptr);
    EXPECT_GE(reread.Store(0)->SampleCount(), held);
}

// Guards against the recording thread using a store that Reset recorder destroyed.
TEST_F(LineRecorderTest, ResetWhileRecordingLeavesNoStoreBehind)
{
    LineRecorderOptions options = TestOptions();
    options.clock = nullptr; // the thread reads the real clock
    options.startRecordingThread = true;
    Create(options);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 8; ++i) {
            const std::u16string name = u"Channel" + std::u16string(1, u'A' + i);
            ASSERT_EQ(Announce(u"SN1", name), i);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (std::chrono::steady_clock::now() < until) {
            for (int slot = 0; slot < 8; ++slot) {
                float v = static_cast<float>(slot);
                (void)recorder_->SetLiveValue(slot, v, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GT(recorder_->Channels().Store(7)->SampleCount(), 0);
        EXPECT_EQ(recorder_->ResetRecorder(), S_OK);
        EXPECT_EQ(recorder_->ChannelCount(), 0);
        EXPECT_EQ(recorder_->Channels().Store(0), nullptr);
    }
}

} // namespace
