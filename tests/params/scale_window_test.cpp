/*
 * Drives the scale control through its typed members, its numeric messages and synthetic mouse,
 * wheel, key and focus events, then checks its block, its picture and the notifications its parent
 * gets. The fixture puts a 400 by 128 scale and a line edit into one window; the recorder tests
 * build a scale of their own. A test usually shows a block, which also empties the notification
 * list, sends input and counts what arrived. Events are delivered synchronously, so results can be
 * read on the next line, except for window paints and the queued copy command, which need
 * processEvents. Pictures are compared with ones the renderer draws whole for the same block.
 */
#include "params/scale_window.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "base/app_context.h"
#include "params/scale_interaction.h"
#include "params/scale_menu.h"
#include "params/scale_render.h"
#include "platform/sound.h"
#include "scale_test_support.h"

namespace {

// Comes back in the upper 16 bits of each notification's wParam: 30050 is 0x7562, so a changed
// block arrives as 0x75621003.
constexpr int32_t kControlId = 30050;

// The parent: records every notification with a copy of the block it carried.
struct RecordingParent : ControlMessageTarget {
    // The block is held by value because the scale goes on changing its own; a test can thus
    // compare what two successive notifications carried.
    struct Call {
        uint32_t wParam;
        ChannelParameterBlock block;
    };
    // A further notification may move the elements, so a reference into this list holds only until
    // the next input is sent.
    std::vector<Call> calls;
    Result ControlMessage(uint32_t wParam, void* lParam) override
    {
        // Dereferences lParam without looking at wParam, so this target relies on each
        // notification carrying a block.
        calls.push_back({wParam, *static_cast<const ChannelParameterBlock*>(lParam)});
        return S_OK;
    }
};

// An axis point: x of value v on the 400-pixel main scale (axis from 11, 378 pixels wide).
int X(double v)
{
    // Valid only while the window shows 0 to 1: 0.5 lies at 11 + 0.5 * 378 = 200, and one step of
    // 0.01 is 3.78 pixels. Tests with another window use plain pixel positions.
    return ValueAxis{0.0, 1.0, 11, 378}.ToPixel(v);
}

// Fixture with a fresh window per test. host_ owns both child widgets through Qt's parent
// relation, so scale_ and other_ are plain pointers that end with it. other_ lies below the scale
// and exists to take the focus away from it.
class ScaleWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come first: Qt allows no widget before the application object exists.
        OffscreenApplication();
        host_ = std::make_unique<QWidget>();
        host_->resize(400, 170);
        // The recorder is named as the target because host_ is a plain QWidget that does not
        // implement the notification interface.
        scale_ = new ScaleWindow(host_.get(), kControlId, 0, &parent_);
        scale_->setGeometry(0, 0, 400, 128);
        other_ = new QLineEdit(host_.get());
        other_->setGeometry(0, 140, 200, 24);
        host_->show();
        host_->activateWindow();
        // Keyboard focus takes effect only in an active window. Without this wait the setFocus
        // below and the focus checks in the tests would depend on timing.
        ASSERT_TRUE(QTest::qWaitForWindowActive(host_.get()));
        scale_->setFocus();
    }
    void TearDown() override
    {
        // The runner set by RightClick is not part of the fixture and would otherwise still answer
        // menus in the next test.
        popup_testing::SetPopupRunner(nullptr);
        // Deletes the widgets here, while parent_, the target they hold, still exists.
        host_.reset();
    }

    // Clearing the list lets each test count notifications from zero. A failed ASSERT leaves only
    // this helper; the calling test carries on.
    void Show(const ChannelParameterBlock& block)
    {
        ASSERT_EQ(scale_->SetChannelBlock(block), S_OK);
        parent_.calls.clear();
    }

    // Coordinates are local to the scale and may lie outside it, as they do when a drag runs past
    // the edge.
    void Mouse(QEvent::Type type, int x, int y, Qt::MouseButton button = Qt::LeftButton)
    {
        const QPointF local(x, y);
        // A move carries the held left button, as during a drag.
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton
                                         : type == QEvent::MouseMove
                                             ? Qt::MouseButtons(Qt::LeftButton)
                                             : Qt::MouseButtons(button);
        // The event goes straight to the scale without Qt's hit testing, so a move to x = 1000
        // reaches the 400-pixel widget.
        QMouseEvent event(type, local, scale_->mapToGlobal(local), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(scale_, &event);
    }
    void Press(int x, int y) { Mouse(QEvent::MouseButtonPress, x, y); }
    // In Qt a move has no button that caused it; the held one appears in the set of pressed
    // buttons, which Mouse fills in.
    void Move(int x, int y) { Mouse(QEvent::MouseMove, x, y, Qt::NoButton); }
    void Release(int x, int y) { Mouse(QEvent::MouseButtonRelease, x, y); }
    // A delta of 120 is one notch, and a positive one zooms in. The pointer stands at x = 200, the
    // middle of the axis, so a zoom from the whole range is symmetrical.
    void Wheel(int delta)
    {
        const QPointF local(200, 60);
        QWheelEvent event(local, scale_->mapToGlobal(local), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(scale_, &event);
    }

    // A right click whose menu is answered by `choose` (given the menu, returns the id to pick,
    // 0 for nothing).
    void RightClick(int x, int y, std::function<int(QMenu&)> choose)
    {
        // The answer is installed before the click because the menu runs while the events are
        // being delivered. It stays in place until the next RightClick or TearDown.
        popup_testing::SetPopupRunner([choose](QMenu& menu, const QPoint&) -> QAction* {
            const int id = choose(menu);
            // A null action stands for a menu closed without a choice.
            return id == 0 ? nullptr : FindMenuItem(menu, id);
        });
        Mouse(QEvent::MouseButtonPress, x, y, Qt::RightButton);
        Mouse(QEvent::MouseButtonRelease, x, y, Qt::RightButton);
    }
    // Menu ids are command numbers shifted by kMenuIdBase. The command may include an offset, such
    // as kCommandDecimals + 1 for one decimal.
    void Choose(int x, int y, int command)
    {
        RightClick(x, y, [command](QMenu&) { return kMenuIdBase + command; });
    }

    // The index counts from 0 while the tests' comments count from 1: Point(1) is switch point 2.
    // The block is read anew on each call, so a check sees its current state.
    const SwitchPoint& Point(int i) const { return scale_->Block().switchPoints[i]; }

    RecordingParent parent_;
    std::unique_ptr<QWidget> host_;
    ScaleWindow* scale_ = nullptr;
    QLineEdit* other_ = nullptr;
};

// Uses the direct C++ calls; MessageAdapter below checks the same behaviour through wParam and
// lParam.
TEST_F(ScaleWindowTest, TypedMembers)
{
    // A zeroed block is refused and the shown block stays.
    ChannelParameterBlock shown = PlainBlock(kFeatureTicks);
    Show(shown);
    EXPECT_EQ(scale_->SetChannelBlock(ZeroBlock()), E_INVALIDARG);
    // Comparing all bytes also catches a change in a field this test does not name.
    EXPECT_EQ(std::memcmp(&scale_->Block(), &shown, sizeof shown), 0);

    // The value is held inside the range; a switch state comes with it only when given.
    ChannelParameterBlock ranged = shown;
    // Only the range grows; the visible window still ends at 1. The value 2.5 below is
    // nevertheless stored unchanged, so the limit is the range and not the window.
    ranged.rangeTo = 5.0f;
    Show(ranged);
    // The codes run against intuition: S_OK means the value was clamped, S_FALSE that it was
    // stored as given. Both count as success, so callers test with Succeeded or expect the exact
    // code.
    EXPECT_EQ(scale_->SetLiveValue(7.0f, uint8_t{0x15}), S_OK); // clamped
    EXPECT_FLOAT_EQ(scale_->LiveValue(), 5.0f);
    EXPECT_EQ(scale_->Block().switchState, 0x15);
    EXPECT_EQ(scale_->SetLiveValue(2.5f), S_FALSE); // stored as given
    EXPECT_EQ(scale_->Block().switchState, 0x15);
    // Starts zeroed, so equality afterwards shows that the call really filled it.
    ChannelParameterBlock out = ZeroBlock();
    EXPECT_EQ(scale_->CopyChannelBlock(out), S_OK);
    EXPECT_EQ(std::memcmp(&out, &scale_->Block(), sizeof out), 0);
    scale_->ShowDefaults();
    const ChannelParameterBlock defaults = DefaultBlock();
    EXPECT_EQ(std::memcmp(&scale_->Block(), &defaults, sizeof defaults), 0);
    EXPECT_TRUE(parent_.calls.empty());
}

// Checks the numeric interface. The answer to a null pointer depends on the operation: showing a
// block gives E_POINTER, setting a live value gives E_INVALIDARG.
TEST_F(ScaleWindowTest, MessageAdapter)
{
    ChannelParameterBlock shown = PlainBlock(kFeatureTicks);
    Show(shown);
    ChannelParameterBlock zero = ZeroBlock();
    EXPECT_EQ(scale_->ControlMessage(kControlShowBlock, &zero), E_INVALIDARG);
    EXPECT_EQ(scale_->ControlMessage(kControlShowBlock, nullptr), E_POINTER);

    // 0x8805 takes the switch state from bits 24-31, 0x8804 keeps it.
    ChannelParameterBlock ranged = shown;
    ranged.rangeTo = 5.0f;
    Show(ranged);
    float value = 7.0f;
    // The state 0x15 travels in the message number itself, as 0x15000000 in the top byte, and
    // lParam is left for the value.
    EXPECT_EQ(scale_->ControlMessage(LiveValueMessage(0x15), &value), S_OK); // clamped: 0
    EXPECT_FLOAT_EQ(scale_->Block().currentValue, 5.0f);
    EXPECT_EQ(scale_->Block().switchState, 0x15);
    value = 2.5f;
    EXPECT_EQ(scale_->ControlMessage(kControlSetValue, &value), S_FALSE);
    EXPECT_EQ(scale_->Block().switchState, 0x15);
    EXPECT_EQ(scale_->ControlMessage(kControlLiveValue, nullptr), E_INVALIDARG);

    // Copy-out operations of the other groups.
    ChannelParameterBlock out = ZeroBlock();
    EXPECT_EQ(scale_->ControlMessage(kControlGetBlock, &out), S_OK);
    EXPECT_EQ(std::memcmp(&out, &scale_->Block(), sizeof out), 0);
    float current = 0.0f;
    // Answers E_NOTIMPL and still writes the current value, the 2.5 set above. The code therefore
    // does not mean that the output was left alone.
    EXPECT_EQ(scale_->ControlMessage(0x0004, &current), E_NOTIMPL);
    EXPECT_FLOAT_EQ(current, 2.5f);
    EXPECT_EQ(scale_->ControlMessage(0x0004, nullptr), E_INVALIDARG);
    EXPECT_EQ(scale_->ControlMessage(0x0003, nullptr), E_POINTER);

    // Answers for further codes, including a whole-group case: 0x1002 and 0x1FFF both succeed.
    // Each call gets &out, which by now holds a copy of the shown block, so a code that reads a
    // block finds a valid one.
    const struct {
        uint32_t wParam;
        Result answer;
    } codes[] = {{0x1002, S_OK},      {0x1FFF, S_OK},      {0x2002, E_NOTIMPL}, {0x4005, E_NOTIMPL},
                 {0x8806, E_NOTIMPL}, {0x0009, E_NOTIMPL}, {0x8801, E_FAIL},    {0x0001, E_FAIL}};
    for (const auto& c : codes)
        EXPECT_EQ(scale_->ControlMessage(c.wParam, &out), c.answer) << std::hex << c.wParam;

    // Operation 0 resets the block in any group and answers E_FAIL.
    for (uint32_t wParam : {0x8800u, 0x1000u, 0x0000u}) {
        // Shown again on each pass so that the block differs from the defaults (its range ends at
        // 5). Otherwise the second and third pass would succeed even without a reset.
        Show(ranged);
        // The failure code comes although the reset takes place, and a null lParam is accepted
        // here.
        EXPECT_EQ(scale_->ControlMessage(wParam, nullptr), E_FAIL);
        const ChannelParameterBlock defaults = DefaultBlock();
        EXPECT_EQ(std::memcmp(&scale_->Block(), &defaults, sizeof defaults), 0);
    }
    // The owner's messages never come back as notifications.
    EXPECT_TRUE(parent_.calls.empty());
}

// With AtNextPaint the new block is stored and marked as due, but drawn only by the next paint;
// DrawCount tells the two moments apart.
TEST_F(ScaleWindowTest, RepaintNowOnlyWithTheOption)
{
    ChannelParameterBlock block = PlainBlock(kFeatureTicks | kFeatureCurrentValue);
    Show(block);
    // Works off paints still waiting from SetUp and Show, which could otherwise raise the count
    // later.
    QApplication::processEvents();
    const int before = scale_->DrawCount();
    block.currentValue = 0.5f;
    EXPECT_EQ(scale_->SetChannelBlock(block, ScaleRedraw::AtNextPaint), S_OK);
    EXPECT_EQ(scale_->DrawCount(), before);
    EXPECT_TRUE(scale_->State() & kScaleStateRepaint);
    // repaint() paints before it returns, so the deferred drawing and the cleared flag can be
    // checked straight away.
    scale_->repaint();
    EXPECT_EQ(scale_->DrawCount(), before + 1);
    EXPECT_FALSE(scale_->State() & kScaleStateRepaint);

    // The back buffer holds exactly what the renderer draws for the block.
    QImage expected(400, 128, QImage::Format_RGB32);
    ScaleLayout layout{};
    QPainter painter(&expected);
    ASSERT_EQ(DrawMain(block, painter, {0, 0, 400, 128}, layout, 0), S_OK);
    // The painter must be finished before the image is read. A new QImage has undefined content,
    // so the comparison also depends on DrawMain covering each pixel.
    painter.end();
    EXPECT_EQ(scale_->BackBuffer(), expected);
    EXPECT_EQ(scale_->Layout(), layout);
}

// Counts the paint events of a widget.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // Passes the event on; returning true would swallow the paint and change what is being
        // measured.
        return false;
    }
};

// A sibling that shows a live value on the scale from its own paint handler, as the recorder does
// with its embedded scale.
class ValuePaintingSibling : public QWidget {
public:
    ValuePaintingSibling(QWidget* parent, ScaleWindow* scale, const PaintCounter& counter)
        : QWidget(parent), scale_(scale), counter_(counter)
    {
    }
    // Paints of the scale that ran while this widget was inside its own paint handler. The test
    // expects 0.
    int nestedPaints = 0;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        const int before = counter_.paints;
        // Each paint sends a value 0.01 higher, about 3.8 pixels on the axis. A repeated value
        // could leave nothing to redraw, and the test would then prove nothing.
        float value = 0.25f + 0.01f * static_cast<float>(paints++);
        (void)scale_->SetLiveValue(value, uint8_t{0x01});
        // Any paint event counted between the snapshot and this line was delivered from inside
        // SetLiveValue, that is, nested.
        nestedPaints += counter_.paints - before;
        QPainter painter(this);
        painter.fillRect(rect(), Qt::gray);
    }

private:
    ScaleWindow* scale_;
    const PaintCounter& counter_;
};

// Guards against a paint inside a paint: the repaint-now option painted the window synchronously,
// which inside the recorder's paint handler crashed the program at scale factors other than 1.
TEST_F(ScaleWindowTest, RepaintNowDrawsTheBufferAndLeavesThePaintToTheEventLoop)
{
    Show(PlainBlock(kFeatureTicks | kFeatureCurrentValue));
    PaintCounter counter;
    // The filter sees paint events sent to the window, while DrawCount counts renderings into the
    // back buffer. The test needs both, because they now happen at different times.
    scale_->installEventFilter(&counter);
    auto* sibling = new ValuePaintingSibling(host_.get(), scale_, counter);
    sibling->setGeometry(200, 140, 200, 24);
    sibling->show();
    // Lets the first paints pass, including the sibling's, which itself sets a value, before the
    // counts are taken.
    QApplication::processEvents();

    const int draws = scale_->DrawCount();
    const int paints = counter.paints;
    float value = 0.75f;
    ASSERT_EQ(scale_->SetLiveValue(value, uint8_t{0x01}), S_FALSE);
    EXPECT_EQ(scale_->DrawCount(), draws + 1); // the picture is current at once
    EXPECT_EQ(counter.paints, paints);         // the window gets it with the next paint
    QApplication::processEvents();
    EXPECT_GT(counter.paints, paints);

    const int siblingPaints = sibling->paints;
    // repaint() enters the sibling's handler at once, update() through the event loop, so both
    // ways into it are covered.
    sibling->repaint();
    sibling->update();
    QApplication::processEvents();
    // Makes sure the handler ran at all; otherwise a nested count of 0 would say nothing.
    EXPECT_GT(sibling->paints, siblingPaints);
    EXPECT_EQ(sibling->nestedPaints, 0);
    scale_->removeEventFilter(&counter);
}

TEST_F(ScaleWindowTest, ALiveValueCostsOneRedraw)
{
    Show(PlainBlock(kFeatureTicks | kFeatureCurrentValue | kFeatureSwitchPoints));
    QApplication::processEvents();
    const int before = scale_->DrawCount();
    for (int i = 1; i <= 5; ++i) {
        // Steps of 0.1 move the needle by about 38 pixels, so each one must be drawn. A step
        // within one pixel may draw nothing, as the next test shows.
        float value = 0.1f * static_cast<float>(i);
        ASSERT_EQ(scale_->SetLiveValue(value, uint8_t{0x07}), S_FALSE);
        QApplication::processEvents(); // the paint that follows only copies the picture
        EXPECT_EQ(scale_->DrawCount(), before + i);
    }
}

// Covers the two shortcuts for live values, no drawing at all and drawing only some columns. Both
// must leave the same picture as a complete redraw.
TEST_F(ScaleWindowTest, ALiveValueThatShowsNoDifferentlyDrawsNothing)
{
    // With the lamps, which sit under the needle near the window's end.
    ChannelParameterBlock block =
        PlainBlock(kFeatureTicks | kFeatureCurrentValue | kFeatureOutputIndicator);
    block.switchPoints[0].outputAssignment = 1;
    Show(block);
    float value = 0.5f;
    // The block's own switch state is passed along so that from here on only the value differs.
    ASSERT_TRUE(Succeeded(scale_->SetLiveValue(value, block.switchState)));
    const int before = scale_->DrawCount();
    // A pixel of the 378-pixel axis is 1/378 of the window: a thousandth stays on the pixel.
    value = 0.5f + 0.001f;
    // The needle would go from 11 + 189 = 200 to 200.378, which is still pixel 200.
    ASSERT_TRUE(Succeeded(scale_->SetLiveValue(value, block.switchState)));
    EXPECT_EQ(scale_->DrawCount(), before);
    // What is shown is still exactly the picture of the block with the new value.
    block.currentValue = value;
    QImage expected(400, 128, QImage::Format_RGB32);
    ScaleLayout layout{};
    QPainter painter(&expected);
    ASSERT_EQ(DrawMain(block, painter, {0, 0, 400, 128}, layout, 0), S_OK);
    painter.end();
    // Holds although nothing was drawn, so the stored value may run ahead of the last drawing
    // without the picture being out of date.
    EXPECT_EQ(scale_->BackBuffer(), expected);

    // A needle that moves redraws only its columns, and the picture is the one drawn whole.
    for (const float next : {0.51f, 0.2f, 0.97f, 0.0f, 1.0f, 0.63f}) {
        value = next;
        ASSERT_TRUE(Succeeded(scale_->SetLiveValue(value, block.switchState)));
        block.currentValue = value;
        QImage whole(400, 128, QImage::Format_RGB32);
        QPainter wholePainter(&whole);
        ASSERT_EQ(DrawMain(block, wholePainter, {0, 0, 400, 128}, layout, 0), S_OK);
        wholePainter.end();
        // The old needle's columns have to be restored and the new ones drawn. A remnant of either
        // shows up as a difference, also at the axis ends, which 0.0 and 1.0 reach.
        EXPECT_EQ(scale_->BackBuffer(), whole) << "value " << next;
    }
    EXPECT_EQ(scale_->DrawCount(), before + 6);
    block = scale_->Block();
    value = block.currentValue;
    // A change of anything else is drawn whatever the value does.
    block = scale_->Block();
    // A new window end shifts the whole scale: 0.63 moves from 63 to 70 percent of the axis.
    // Redrawing the needle's columns alone would not be enough.
    block.windowTo = 0.9f;
    ASSERT_EQ(scale_->SetChannelBlock(block), S_OK);
    // Rises without any event processing, because SetChannelBlock draws at once unless AtNextPaint
    // is given.
    EXPECT_EQ(scale_->DrawCount(), before + 7);
}

// The recorder scale's value text and needle are redrawn alone; the picture is the one drawn
// whole, whether the value's text keeps its width (only its own columns are drawn) or not (the
// name and the window text move with it).
TEST_F(ScaleWindowTest, RecorderScaleRedrawsItsValueAloneAndShowsThePictureDrawnWhole)
{
    auto* scale = new ScaleWindow(host_.get(), 1001, kScaleRecorderStyle, &parent_);
    // Much wider than the host, which clips what is visible. The back buffer still has the full
    // 1200 by 80 pixels, and that is what gets compared.
    scale->setGeometry(0, 0, 1200, 80);
    // A child created after its parent was shown stays hidden until it is shown itself.
    scale->show();
    QApplication::processEvents();
    ChannelParameterBlock block =
        PlainBlock(kFeatureTicks | kFeatureCurrentValue | kFeatureRecorderText |
                   kFeatureSwitchPoints | kFeatureOutputIndicator);
    block.switchPoints[0].outputAssignment = 1;
    ASSERT_EQ(scale->SetChannelBlock(block), S_OK);
    // Not part of the block, so it is given to the scale and to DrawRecorder separately; both must
    // use the same text for the pictures to match.
    const std::u16string windowText = u"Kessel 3, Vorlauf";
    scale->SetWindowText(windowText);
    // The steps range from 0.0001 to the whole axis (0.0 to 1.0) and go both ways, so old and new
    // needle positions lie close together as well as far apart.
    for (const float next : {0.5f, 0.5001f, 0.51f, 0.52f, 0.58f, 0.2f, 0.97f, 0.0f, 1.0f, 0.633f,
                             0.111f, 0.117f, 0.1f}) {
        float value = next;
        ASSERT_TRUE(Succeeded(scale->SetLiveValue(value, uint8_t{0x01})));
        // Taken from the scale, so that the reference picture uses the value and switch state that
        // were actually stored.
        block = scale->Block();
        QImage whole(1200, 80, QImage::Format_RGB32);
        ScaleLayout layout{};
        QPainter painter(&whole);
        ASSERT_EQ(DrawRecorder(block, painter, {0, 0, 1200, 80}, windowText, layout, 0), S_OK);
        painter.end();
        EXPECT_EQ(scale->BackBuffer(), whole) << "value " << next;
    }
    // Deleting a child detaches it from its parent, so host_ does not delete it a second time.
    delete scale;
}

// The size word holds the width in the low 16 bits and the height in the high 16. 0x000A1F40 asks
// for 8000 by 10 and gives 5120 by 16; 0x00080010 asks for 16 by 8 and gives 16 by 16; 0 takes the
// window's own size.
TEST_F(ScaleWindowTest, CopyPictureClampsTheSize)
{
    ScopedToneRecorder tones;
    const struct {
        uint32_t size;
        QSize expected;
    } cases[] = {
        {0x00080010, {16, 16}}, {0, {400, 128}}, {0x000A1F40, {5120, 16}}, {0x00400080, {128, 64}}};
    for (const auto& c : cases) {
        // Emptied each time so that a picture left from the previous case cannot satisfy the
        // check.
        QGuiApplication::clipboard()->clear();
        EXPECT_EQ(scale_->CopyPicture(c.size), S_OK);
        EXPECT_EQ(QGuiApplication::clipboard()->image().size(), c.expected) << std::hex << c.size;
    }
    // One information tone for each of the four copies.
    EXPECT_EQ(tones.Tones(), std::vector<Tone>(4, Tone::Information));
}

// Dragging works in steps: a notification goes out when the switch point takes a new value, not
// for each mouse move. Panning, tested further down, notifies on each move.
TEST_F(ScaleWindowTest, BandDragSendsOneNotificationPerAppliedStep)
{
    Show(PlainBlock(kFeatureSwitchPoints)); // switch points at 0, 0.25, 0.5
    Press(X(0.25), 60);
    EXPECT_TRUE(scale_->Grab().mode == ScaleGrab::Mode::Dragging);
    EXPECT_TRUE(Point(1).switchFlags & kSwitchSelected);
    // Pressing selects without highlighting; the highlight is set by the time the first applied
    // step is reported.
    EXPECT_EQ(Point(1).switchFlags & kSwitchHighlight, 0);

    Move(X(0.25) + 3, 60); // less than one step of 0.01 (3.78 pixels)
    // 3 pixels are 3 / 378 = 0.0079, short of the 0.01 step, so the value stays and the parent
    // hears nothing.
    EXPECT_TRUE(parent_.calls.empty());
    EXPECT_FLOAT_EQ(Point(1).lowValue, 0.25f);

    Move(1000, 60); // past the right end: stops at 1.0
    ASSERT_EQ(parent_.calls.size(), 1u);
    EXPECT_EQ(parent_.calls[0].wParam, (30050u << 16) | 0x1003u);
    // Outside window mode both edges move together: highValue is checked here and lowValue at the
    // end, and both are 1.0.
    EXPECT_FLOAT_EQ(parent_.calls[0].block.switchPoints[1].highValue, 1.0f);
    EXPECT_TRUE(parent_.calls[0].block.switchPoints[1].switchFlags & kSwitchHighlight);
    // Still past the end, so the value stays at 1.0, and neither this move nor the release is
    // reported.
    Move(1200, 60);
    Release(1200, 60);
    EXPECT_EQ(parent_.calls.size(), 1u);
    EXPECT_FALSE(scale_->Grab().mode == ScaleGrab::Mode::Dragging);
    EXPECT_FLOAT_EQ(Point(1).lowValue, 1.0f);
}

// In window mode the low edge can be dragged past the high one. The high edge is then pushed ahead
// and kept one step of 0.01 above it.
TEST_F(ScaleWindowTest, LowHandlePushesTheHighEdge)
{
    ChannelParameterBlock block = PlainBlock(kFeatureSwitchPoints);
    block.switchState = 0x02;
    block.switchPoints[1].switchFlags |= kSwitchWindowMode;
    block.switchPoints[1].lowValue = 0.2f;
    block.switchPoints[1].highValue = 0.4f;
    Show(block);
    // The handle's place is read from the current layout, so the press hits it wherever the layout
    // puts it; the offset of 2 lands inside its edge.
    const LayoutRect handle = scale_->Layout()[SwitchPartRect(1, kPartUpperLeft)];
    Press(handle.left + 2, handle.top + 2);
    Move(X(0.5) + 1, 8);
    ASSERT_EQ(parent_.calls.size(), 1u);
    // The low edge goes from 0.2 to 0.5, beyond the old high edge at 0.4, which therefore ends at
    // 0.51. Both changes arrive in one notification.
    EXPECT_NEAR(parent_.calls[0].block.switchPoints[1].lowValue, 0.5f, 1e-6);
    EXPECT_NEAR(parent_.calls[0].block.switchPoints[1].highValue, 0.51f, 1e-6);
    Move(2000, 8);
    // The high edge stops at the range end of 1.0, and the low edge stops one step before it, so
    // the gap survives.
    EXPECT_NEAR(Point(1).lowValue, 0.99f, 1e-6);
    EXPECT_FLOAT_EQ(Point(1).highValue, 1.0f);
    EXPECT_EQ(parent_.calls.size(), 2u);
}

// Dragging the empty scale moves the visible window and keeps its width of 0.4.
TEST_F(ScaleWindowTest, PanIsClampedAndNotifiesOnEveryMoveAndRelease)
{
    ChannelParameterBlock block = PlainBlock(kFeatureTicks);
    block.windowFrom = 0.2f;
    block.windowTo = 0.6f;
    Show(block);
    Press(200, 60);
    EXPECT_TRUE(scale_->Grab().mode == ScaleGrab::Mode::Panning);
    Move(220, 60); // 20 of 378 pixels: the window moves by 0.4 * 20 / 378 towards lower values
    // 0.4 * 20 / 378 is about 0.0212, so the window now starts near 0.1788.
    EXPECT_NEAR(scale_->Block().windowFrom, 0.2 - 0.4 * 20 / 378, 1e-6);
    Move(2000, 60); // far right: held at the range start
    Release(2000, 60);
    // Two moves and the release. The release is reported even though it changes nothing more,
    // unlike the end of a band drag.
    ASSERT_EQ(parent_.calls.size(), 3u);
    EXPECT_FLOAT_EQ(parent_.calls[2].block.windowFrom, 0.0f);
    EXPECT_NEAR(parent_.calls[2].block.windowTo, 0.4f, 1e-6);
    EXPECT_FALSE(scale_->Grab().mode == ScaleGrab::Mode::Panning);
}

TEST_F(ScaleWindowTest, DoubleClickShowsTheWholeRange)
{
    ChannelParameterBlock block = PlainBlock(kFeatureTicks);
    // A start of -1 distinguishes showing the whole range from merely returning to 0 to 1.
    block.rangeFrom = -1.0f;
    block.windowFrom = 0.2f;
    block.windowTo = 0.6f;
    Show(block);
    Mouse(QEvent::MouseButtonDblClick, 200, 60);
    ASSERT_EQ(parent_.calls.size(), 1u);
    EXPECT_FLOAT_EQ(scale_->Block().windowFrom, -1.0f);
    EXPECT_FLOAT_EQ(scale_->Block().windowTo, 1.0f);
}

TEST_F(ScaleWindowTest, WheelZoomsOneStepPerNotch)
{
    Show(PlainBlock(kFeatureTicks));
    Wheel(120);
    ASSERT_EQ(parent_.calls.size(), 1u);
    // The width shrinks from 1 to 0.9524, which is 1 / 1.05, and the difference is split between
    // both ends: (1 - 0.9524) / 2 = 0.0238.
    EXPECT_NEAR(scale_->Block().windowFrom, 0.0238, 1e-4);
    EXPECT_NEAR(scale_->Block().windowTo, 0.9762, 1e-4);

    Show(PlainBlock(kFeatureTicks));
    Wheel(-120); // the whole range is shown already
    // Zooming out at the full range leaves the window alone but still sends a notification.
    EXPECT_EQ(parent_.calls.size(), 1u);
    EXPECT_FLOAT_EQ(scale_->Block().windowFrom, 0.0f);
    EXPECT_FLOAT_EQ(scale_->Block().windowTo, 1.0f);

    // Small deltas of a touchpad add up to one notch.
    Show(PlainBlock(kFeatureTicks));
    // Three times 30 makes 90, short of 120. The fourth delta completes the notch and zooms
    // exactly as a single 120 does.
    for (int i = 0; i < 3; ++i)
        Wheel(30);
    EXPECT_TRUE(parent_.calls.empty());
    EXPECT_FLOAT_EQ(scale_->Block().windowFrom, 0.0f);
    Wheel(30);
    EXPECT_EQ(parent_.calls.size(), 1u);
    EXPECT_NEAR(scale_->Block().windowFrom, 0.0238, 1e-4);
}

TEST_F(ScaleWindowTest, SelectionBlinksWhileFocusedAndIsDroppedOnFocusLoss)
{
    Show(PlainBlock(kFeatureSwitchPoints));
    Press(X(0.5), 60);
    Release(X(0.5), 60);
    ASSERT_TRUE(scale_->hasFocus());
    ASSERT_TRUE(Point(2).switchFlags & kSwitchSelected);
    // The starting phase is read instead of assumed; the highlight must follow it, flipped after
    // one step and back after two.
    const bool phase = scale_->State() & kScaleStateBlink;
    scale_->BlinkStep();
    EXPECT_EQ((Point(2).switchFlags & kSwitchHighlight) != 0, !phase);
    scale_->BlinkStep();
    EXPECT_EQ((Point(2).switchFlags & kSwitchHighlight) != 0, phase);

    // Regression: a popup menu opening took the selection with the focus, so the parameter
    // menu's notification carried a block without the switch point it had just selected.
    QFocusEvent popup(QEvent::FocusOut, Qt::PopupFocusReason);
    // Sent by hand, so Qt's real focus stays on the scale and the setFocus call below still causes
    // a genuine loss.
    QApplication::sendEvent(scale_, &popup);
    EXPECT_TRUE(scale_->State() & kScaleStateFocus);
    EXPECT_TRUE(Point(2).switchFlags & kSwitchSelected);

    // An ordinary loss of focus drops both the selection and the highlight, so a later highlight
    // cannot remain on an unfocused scale.
    other_->setFocus();
    EXPECT_FALSE(scale_->State() & kScaleStateFocus);
    EXPECT_EQ(Point(2).switchFlags & (kSwitchSelected | kSwitchHighlight), 0);
    EXPECT_TRUE(parent_.calls.empty()); // selection and blinking are not changes
}

TEST_F(ScaleWindowTest, EditorOpensClampedWithItsTextSelected)
{
    Show(PlainBlock(kFeatureSwitchPoints));
    Choose(390, 120, kCommandScaleStep); // no hit: the scale's menu
    QLineEdit* editor = scale_->Editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(scale_->EditorMode(), kEditScaleStep);
    // The lower right corner of the scale: 400 - 128 = 272 and 128 - 24 = 104.
    EXPECT_EQ(editor->geometry(), QRect(272, 104, 128, 24));
    EXPECT_EQ(editor->text(), QStringLiteral("0,010 x"));
    // With the whole text selected, the first typed key replaces it. The later editor tests rely
    // on this and never clear the field.
    EXPECT_EQ(editor->selectedText(), editor->text());
    EXPECT_TRUE(editor->hasFocus());
    EXPECT_EQ(editor->font().weight(), 600);
    EXPECT_TRUE(parent_.calls.empty()); // nothing changed yet
}

TEST_F(ScaleWindowTest, EditorAppliesOnFocusLossOrEnterAndEscapeDiscards)
{
    struct Case {
        const char* what;
        int command;
        const char* typed;
        Qt::Key finish; // Key_unknown: focus goes elsewhere
        // Run on the notified block and on the stored one, so the two cannot drift apart.
        std::function<bool(const ChannelParameterBlock&)> check;
    };
    // These out-of-range entries are adjusted, not refused: -5 as a delay becomes kMaxDelayMs, 2,5
    // is cut to 2, and a hysteresis of 9999 ends at 0.25.
    const Case cases[] = {
        {"negative delay", kCommandOnDelay, "-5", Qt::Key_unknown,
         [](const ChannelParameterBlock& b) { return b.switchPoints[1].onDelayMs == kMaxDelayMs; }},
        {"fraction of a delay", kCommandOffDelay, "2,5", Qt::Key_Return,
         [](const ChannelParameterBlock& b) { return b.switchPoints[1].offDelayMs == 2; }},
        {"hysteresis", kCommandHysteresis, "9999", Qt::Key_Enter,
         [](const ChannelParameterBlock& b) { return b.switchPoints[1].hysteresis == 0.25f; }},
    };
    for (const Case& c : cases) {
        Show(PlainBlock(kFeatureSwitchPoints));
        Choose(X(0.25), 60, c.command); // a hit on switch point 2 selects it: one notification
        ASSERT_EQ(parent_.calls.size(), 1u) << c.what;
        QLineEdit* editor = scale_->Editor();
        ASSERT_NE(editor, nullptr) << c.what;
        QTest::keyClicks(editor, c.typed);
        if (c.finish == Qt::Key_unknown)
            other_->setFocus();
        else
            QTest::keyClick(editor, c.finish);
        EXPECT_EQ(scale_->Editor(), nullptr) << c.what;
        // The second notification comes from applying the editor; opening it added none.
        ASSERT_EQ(parent_.calls.size(), 2u) << c.what;
        EXPECT_TRUE(c.check(parent_.calls[1].block)) << c.what;
        EXPECT_TRUE(c.check(scale_->Block())) << c.what;
    }

    // Escape closes the editor without applying it.
    Show(PlainBlock(kFeatureSwitchPoints));
    Choose(X(0.25), 60, kCommandOnDelay);
    // Taken after the menu, because the right click that selected the switch point has already
    // been reported.
    const size_t before = parent_.calls.size();
    QTest::keyClicks(scale_->Editor(), "300");
    QTest::keyClick(scale_->Editor(), Qt::Key_Escape);
    EXPECT_EQ(scale_->Editor(), nullptr);
    EXPECT_TRUE(scale_->hasFocus());
    EXPECT_EQ(Point(1).onDelayMs, 0);
    EXPECT_EQ(parent_.calls.size(), before);
}

// Raising the range start to 0.3 carries along whatever would lie below it: the window start and
// the switch points at 0 and 0.25. The one at 0.5 stays.
TEST_F(ScaleWindowTest, RangeEditPullsTheSwitchPoints)
{
    Show(PlainBlock(kFeatureSwitchPoints));
    Choose(300, 110, kCommandRangeFrom);
    ASSERT_NE(scale_->Editor(), nullptr);
    EXPECT_EQ(scale_->Editor()->text(), QStringLiteral("0,000 x"));
    QTest::keyClicks(scale_->Editor(), "0,3");
    // A right click commits the editor before its menu opens; nothing is chosen.
    RightClick(300, 110, [](QMenu&) { return 0; });
    // Needs no Enter: the right click alone applied the typed text, and the single notification
    // comes from that, not from the menu.
    EXPECT_EQ(scale_->Editor(), nullptr);
    ASSERT_EQ(parent_.calls.size(), 1u);
    const ChannelParameterBlock& b = parent_.calls[0].block;
    EXPECT_FLOAT_EQ(b.rangeFrom, 0.3f);
    EXPECT_FLOAT_EQ(b.windowFrom, 0.3f);
    EXPECT_FLOAT_EQ(b.switchPoints[0].lowValue, 0.3f);
    EXPECT_FLOAT_EQ(b.switchPoints[1].lowValue, 0.3f);
    EXPECT_FLOAT_EQ(b.switchPoints[2].lowValue, 0.5f);
}

// An end of -3 would lie below the range start of 0. Such an entry is dropped as a whole, with a
// tone and no notification.
TEST_F(ScaleWindowTest, RefusedRangeEditChangesNothingAndSoundsTheFailureTone)
{
    ScopedToneRecorder tones;
    Show(PlainBlock(kFeatureSwitchPoints));
    Choose(300, 110, kCommandRangeTo);
    QTest::keyClicks(scale_->Editor(), "-3");
    QTest::keyClick(scale_->Editor(), Qt::Key_Return);
    EXPECT_FLOAT_EQ(scale_->Block().rangeTo, 1.0f);
    EXPECT_TRUE(parent_.calls.empty());
    EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Failure});
}

TEST_F(ScaleWindowTest, MenuWithoutAHit)
{
    ChannelParameterBlock block = PlainBlock(kFeatureSwitchPoints);
    Show(block);
    QStringList texts;
    bool decimalsMarked = false;
    // The menu exists only while the runner is active, so its texts are copied out here and
    // checked afterwards.
    RightClick(300, 110, [&](QMenu& menu) {
        for (QAction* action : menu.actions())
            texts << action->text();
        if (QAction* marked = FindMenuItem(menu, kMenuIdBase + kCommandDecimals + 3))
            decimalsMarked = marked->isChecked();
        return 0;
    });
    // Stops the test before the list is indexed beyond its end.
    ASSERT_GE(texts.size(), 4);
    EXPECT_EQ(texts[0], QStringLiteral("Skalen-Name (Norm)"));
    EXPECT_EQ(texts[2], QStringLiteral("Skalierungs-Fenster beginnt bei (0,000 x)"));
    EXPECT_TRUE(decimalsMarked);
    EXPECT_TRUE(parent_.calls.empty()); // nothing chosen, nothing selected

    // A chosen command changes the block and notifies once.
    Choose(300, 110, kCommandDecimals + 1);
    ASSERT_EQ(parent_.calls.size(), 1u);
    // The decimals sit in the masked bits of valueFormat; the default of 3 seen in the menu has
    // become 1.
    EXPECT_EQ(parent_.calls[0].block.valueFormat & kFormatDecimalsMask, 1);
}

TEST_F(ScaleWindowTest, MenuOnASwitchPointSelectsItEvenWhenNothingIsChosen)
{
    ChannelParameterBlock block = PlainBlock(kFeatureSwitchPoints);
    // Clears the default assignments so that switch point 1 is the sole holder of an output.
    for (SwitchPoint& sp : block.switchPoints)
        sp.outputAssignment = 0;
    block.switchPoints[0].outputAssignment = 1;
    Show(block);

    RightClick(X(0.25), 60, [](QMenu&) { return 0; });
    // Selecting by right click is reported, whereas selecting by left press, as in the blink test,
    // is not.
    ASSERT_EQ(parent_.calls.size(), 1u);
    EXPECT_TRUE(parent_.calls[0].block.switchPoints[1].switchFlags & kSwitchSelected);

    // Output #1 moves from switch point 1 to switch point 2.
    parent_.calls.clear();
    Choose(X(0.25), 60, kCommandSwitchingOutput);
    // Just the command's own notification: the switch point is still selected from the first
    // click, so no second one is sent for that.
    ASSERT_EQ(parent_.calls.size(), 1u);
    EXPECT_EQ(parent_.calls[0].block.switchPoints[0].outputAssignment, 0);
    EXPECT_EQ(parent_.calls[0].block.switchPoints[1].outputAssignment, 1);
}

TEST_F(ScaleWindowTest, MenuFollowsTheLanguageOfTheContext)
{
    const char* saved = std::getenv("LC_ALL");
    // Copied, since setenv may invalidate the pointer that getenv returned.
    const std::string previous = saved ? saved : "";
    setenv("LC_ALL", "en_GB.UTF-8", 1);
    // The variable has to be set before the context is created for the menu to come up in English.
    ASSERT_EQ(base::CreateAppContext(), S_OK);
    Show(PlainBlock(kFeatureSwitchPoints));
    QStringList texts;
    RightClick(300, 110, [&](QMenu& menu) {
        for (QAction* action : menu.actions())
            texts << action->text();
        return 0;
    });
    // Context and environment are put back before the text checks, whose ASSERT would leave the
    // test early and carry the English setting into later tests.
    base::DestroyAppContext();
    if (saved)
        setenv("LC_ALL", previous.c_str(), 1);
    else
        unsetenv("LC_ALL");
    ASSERT_GE(texts.size(), 3);
    EXPECT_EQ(texts[0], QStringLiteral("Scale name (Norm)"));
    // The number follows the language too: 0.000 with a point here, 0,000 with a comma in the
    // default menu.
    EXPECT_EQ(texts[2], QStringLiteral("Scale window from value (0.000 x)"));
}

TEST_F(ScaleWindowTest, CopyCommandPutsThePictureOnTheClipboardLater)
{
    ScopedToneRecorder tones;
    Show(PlainBlock(kFeatureTicks));
    QGuiApplication::clipboard()->clear();
    Choose(300, 110, kCommandCopyPicture);
    EXPECT_TRUE(tones.Tones().empty()); // queued, as a posted message
    QApplication::processEvents();
    EXPECT_EQ(QGuiApplication::clipboard()->image().size(), QSize(400, 128));
    EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Information});
}

// Works without the fixture on a scale that has no parent and is never shown; its layout is
// available all the same.
TEST(ScaleWindowRecorder, RecorderStyleAndWindowText)
{
    OffscreenApplication();
    RecordingParent parent;
    ScaleWindow scale(nullptr, 47, kScaleRecorderStyle, &parent);
    scale.resize(1200, 80);
    EXPECT_TRUE(scale.IsRecorderStyle());
    ChannelParameterBlock block = PlainBlock(kFeatureSwitchPoints | kFeatureRecorderText);
    ASSERT_EQ(scale.SetChannelBlock(block), S_OK);
    EXPECT_EQ(scale.Layout()[kAxisRect], ComputeRecorderMetrics({0, 0, 1200, 80}).axis);
    EXPECT_EQ(scale.Layout(), ComputeRecorderLayout(block, {0, 0, 1200, 80}));

    scale.SetWindowText(std::u16string(2000, u'a'));
    // Longer text is cut to the limit without an error.
    EXPECT_EQ(scale.WindowText().size(), kWindowTextLimit);
    scale.SetWindowText(u"Kanal 3");
    EXPECT_EQ(scale.WindowText(), u"Kanal 3");

    // Style values other than 1 in bits 0-2 are the main style.
    EXPECT_FALSE(ScaleWindow(nullptr, 1, 2).IsRecorderStyle());
    // Bits above the lowest three do not affect the style: 0x10 beside the recorder value still
    // selects it.
    EXPECT_TRUE(ScaleWindow(nullptr, 1, 0x10 | kScaleRecorderStyle).IsRecorderStyle());
    EXPECT_EQ(RegisterScaleWindowClass(), S_OK);
}

// A parent widget implementing the interface is notified without being named.
TEST(ScaleWindowRecorder, ParentWidgetIsTheDefaultTarget)
{
    OffscreenApplication();
    // Being both a widget and a target, the parent can be found by the scale, whose constructor is
    // given no target here.
    struct ParentWidget : QWidget, RecordingParent {};
    ParentWidget parent;
    auto* scale = new ScaleWindow(&parent, 0x1234, 0);
    scale->resize(400, 128);
    ChannelParameterBlock block = PlainBlock(kFeatureTicks);
    // Starts the window away from 0, so the double click has something visible to reset.
    block.windowFrom = 0.5f;
    ASSERT_EQ(scale->SetChannelBlock(block), S_OK);
    QMouseEvent event(QEvent::MouseButtonDblClick, QPointF(200, 60), QPointF(200, 60),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(scale, &event);
    ASSERT_EQ(parent.calls.size(), 1u);
    // The id 0x1234 fills the upper half and the notification code 0x1003 the lower.
    EXPECT_EQ(parent.calls[0].wParam, 0x12341003u);
    EXPECT_FLOAT_EQ(parent.calls[0].block.windowFrom, 0.0f);
}

} // namespace
