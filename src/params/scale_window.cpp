#include "params/scale_window.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>

#include "base/app_context.h"
#include "params/scale_interaction.h"
#include "params/scale_menu.h"
#include "params/scale_render.h"
#include "platform/text_codec.h"
#include "ui/drawing_helpers.h"
#include "ui/qt_text.h"

// The inline editor: applies its text when it loses the focus (except to a popup of its own, such
// as its context menu) or on Enter, and closes without applying on Escape.
class ScaleEditor : public QLineEdit {
public:
    explicit ScaleEditor(ScaleWindow* owner) : QLineEdit(owner), owner_(owner) {}

protected:
    void focusOutEvent(QFocusEvent* event) override
    {
        QLineEdit::focusOutEvent(event);
        if (event->reason() != Qt::PopupFocusReason)
            owner_->EditorLostFocus(this);
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: owner_->LeaveEditor(true); return;
        case Qt::Key_Escape: owner_->LeaveEditor(false); return;
        default: QLineEdit::keyPressEvent(event);
        }
    }

private:
    ScaleWindow* owner_;
};

namespace {

constexpr int kWheelNotch = 120;

} // namespace

ScaleWindow::ScaleWindow(QWidget* parent, int32_t controlId, uint32_t style,
                         ControlMessageTarget* target)
    : QWidget(parent), target_(target), style_(style), controlId_(controlId)
{
    if (target_ == nullptr)
        target_ = dynamic_cast<ControlMessageTarget*>(parent);
    SetBlockDefaults(block_);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::ArrowCursor);
    CreateBackBuffer();
    blinkTimer_ = new QTimer(this);
    blinkTimer_->setInterval(kBlinkPeriodMs);
    QObject::connect(blinkTimer_, &QTimer::timeout, this, [this] { BlinkStep(); });
    blinkTimer_->start();
    ScheduleRepaint();
}

ScaleWindow::~ScaleWindow()
{
    // The editor goes without applying its text, and without calling back into this object.
    if (QLineEdit* editor = editor_) {
        editor_ = nullptr;
        editorMode_ = 0;
        delete editor;
    }
}

QSize ScaleWindow::sizeHint() const
{
    return IsRecorderStyle() ? QSize(1200, 80) : QSize(400, 128);
}

void ScaleWindow::CreateBackBuffer()
{
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (pixels.isEmpty()) {
        backBuffer_ = QImage();
        return;
    }
    backBuffer_ = QImage(pixels, QImage::Format_RGB32);
    backBuffer_.setDevicePixelRatio(ratio);
    backBuffer_.fill(Qt::white);
    shown_.reset();
}

bool ScaleWindow::ShownPicture::operator==(const ShownPicture& other) const
{
    return std::memcmp(&block, &other.block, sizeof block) == 0 && needleX == other.needleX &&
           valueText == other.valueText && valueLeft == other.valueLeft &&
           windowText == other.windowText && language == other.language;
}

ScaleWindow::ShownPicture ScaleWindow::PictureInputs(const LayoutRect& client, int language) const
{
    ShownPicture inputs;
    inputs.block = block_;
    inputs.block.currentValue = 0.0f;
    const LayoutRect axis =
        IsRecorderStyle() ? ComputeRecorderMetrics(client).axis : ComputeMainMetrics(client).axis;
    inputs.needleX = MakeValueAxis(block_, axis).ToPixel(block_.currentValue);
    if (IsRecorderStyle()) {
        const RecorderValueText value = PlaceRecorderValueText(block_, client, language);
        inputs.valueText = value.text.toStdU16String();
        inputs.valueLeft = value.left;
        inputs.windowText = windowText_;
    }
    inputs.language = language;
    return inputs;
}

QRegion ScaleWindow::ChangedRegion(const ShownPicture& inputs, const LayoutRect& client) const
{
    // A live value moves only the needle and, on the main scale, the end of the value bar,
    // whose gradient runs across the rows: the columns between the old and the new needle (and
    // the needle's width on either side) change, on the main scale the labels under either
    // needle, and on the recorder scale the value's text in the upper half: from its left edge
    // when that stays, else the whole half, whose name and window text are placed by that edge.
    // Nothing else is drawn again.
    if (!shown_)
        return QRegion(rect());
    ShownPicture sameValue = inputs;
    sameValue.needleX = shown_->needleX;
    sameValue.valueText = shown_->valueText;
    sameValue.valueLeft = shown_->valueLeft;
    if (!(*shown_ == sameValue))
        return QRegion(rect());
    constexpr int kNeedleReach = 8;
    const int left = std::min(shown_->needleX, inputs.needleX) - kNeedleReach;
    const int right = std::max(shown_->needleX, inputs.needleX) + kNeedleReach;
    QRegion changed(QRect(left, 0, right - left + 1, height()));
    if (IsRecorderStyle()) {
        if (shown_->valueText != inputs.valueText) {
            const int left = shown_->valueLeft == inputs.valueLeft
                                 ? inputs.valueLeft - kRecorderValueInkReach
                                 : 0;
            changed += QRect(left, 0, width() - left, ComputeRecorderMetrics(client).h2);
        }
    } else {
        // A label under the old or the new needle is drawn on its plate, or without it.
        const MainMetrics m = ComputeMainMetrics(client);
        for (const int x : {shown_->needleX, inputs.needleX})
            for (const LayoutRect& r : MainLabelsUnderNeedle(block_, m, x))
                changed += QRect(r.left, r.top, r.Width(), r.Height());
    }
    return changed.intersected(rect());
}

Result ScaleWindow::Draw()
{
    if (backBuffer_.isNull())
        return E_HANDLE;
    if (Failed(CheckBlock(block_)))
        return E_UNEXPECTED;
    const LayoutRect client{0, 0, width(), height()};
    const int language = base::GetLanguageIndex();
    const bool recorderStyle = IsRecorderStyle();
    // A live value that moves the needle by less than a pixel (and, in the recorder style,
    // leaves its text) changes nothing that is shown.
    ShownPicture inputs = PictureInputs(client, language);
    if (shown_ && *shown_ == inputs)
        return S_FALSE;
    drawnRegion_ = ChangedRegion(inputs, client);
    const bool part = drawnRegion_ != QRegion(rect());
    Result result = E_FAIL;
    const auto paint = [&] {
        // A system clip, which the renderer's own clip rectangles narrow but never replace.
        QPaintEngine* engine = part ? backBuffer_.paintEngine() : nullptr;
        const qreal ratio = backBuffer_.devicePixelRatio();
        if (engine != nullptr) {
            QRegion device;
            for (const QRect& r : drawnRegion_)
                device +=
                    QRectF(QPointF(r.topLeft()) * ratio, QSizeF(r.size()) * ratio).toAlignedRect();
            engine->setSystemClip(device);
        }
        {
            QPainter painter(&backBuffer_);
            result = recorderStyle
                         ? DrawRecorder(block_, painter, client, windowText_, layout_, language)
                         : DrawMain(block_, painter, client, layout_, language);
        }
        if (engine != nullptr)
            engine->setSystemClip(QRegion());
    };
    // A moving needle's few columns are painted here: the hand-off to a pool worker costs more
    // than they do. A whole picture has fills tall enough for the raster engine to split.
    if (part)
        paint();
    else
        PaintOnPoolWorker(paint);
    if (Succeeded(result)) {
        ++drawCount_;
        shown_ = std::move(inputs);
    } else {
        shown_.reset();
    }
    return result;
}

void ScaleWindow::RequestRepaint()
{
    state_ |= kScaleStateRepaint;
}

void ScaleWindow::ScheduleRepaint()
{
    // The whole picture may change: the next paint draws it and copies all of it.
    state_ |= kScaleStateRepaint;
    update();
}

void ScaleWindow::RepaintNow()
{
    if ((state_ & kScaleStateRepaint) == 0)
        return;
    state_ &= ~kScaleStateRepaint;
    // Drawn here rather than in the paint handler so that the picture (and the layout the mouse
    // handling uses) is current even while the control is hidden; the paint copies it. The copy
    // onto the window is scheduled, never done here: this runs inside other widgets' paint
    // handlers (the recorder's, which shows each drawn value on its scale) and inside the panel
    // timer, and a synchronous repaint there paints the whole window within that paint, ending
    // the backing store's painter under its feet.
    if (Draw() == S_OK)
        update(drawnRegion_);
}

void ScaleWindow::Commit()
{
    RepaintNow();
    if (state_ & kScaleStateChanged) {
        state_ &= ~kScaleStateChanged;
        NotifyParent();
    }
}

void ScaleWindow::MarkChange()
{
    state_ |= kScaleStateRepaint | kScaleStateChanged;
    Commit();
}

void ScaleWindow::NotifyParent()
{
    if (target_ != nullptr)
        (void)target_->ControlMessage(BlockChangedMessage(controlId_ & 0xFFFF), &block_);
}

void ScaleWindow::StoreHit(int point, int part)
{
    grab_.point = point;
    grab_.part = part;
}

void ScaleWindow::FinishSet(Result result, ScaleRedraw redraw)
{
    if (Succeeded(result))
        RequestRepaint();
    if (redraw == ScaleRedraw::Now)
        RepaintNow();
    else if (state_ & kScaleStateRepaint)
        update();
}

Result ScaleWindow::SetChannelBlock(const ChannelParameterBlock& block, ScaleRedraw redraw)
{
    const Result result = CopyBlock(block, block_);
    FinishSet(result, redraw);
    return result;
}

Result ScaleWindow::SetLiveValue(float value, std::optional<uint8_t> switchState,
                                 ScaleRedraw redraw)
{
    const Result result = SetCurrentValue(block_, value);
    if (Succeeded(result) && switchState)
        block_.switchState = *switchState;
    // A value held inside the range is still a change to show.
    FinishSet(S_OK, redraw);
    return result;
}

void ScaleWindow::ShowDefaults()
{
    SetBlockDefaults(block_);
    RedrawNow();
}

void ScaleWindow::RedrawNow()
{
    RequestRepaint();
    RepaintNow();
}

Result ScaleWindow::CopyChannelBlock(ChannelParameterBlock& out) const
{
    return CopyBlock(block_, out);
}

float ScaleWindow::LiveValue() const
{
    return IsValidBlock(block_) ? block_.currentValue : 0.0f;
}

namespace {

// The f32 or block at a message's lParam, which need not be aligned for its type.
template <typename T> T ReadParam(const void* lParam)
{
    T value;
    std::memcpy(&value, lParam, sizeof value);
    return value;
}

} // namespace

Result ScaleWindow::ControlMessage(uint32_t wParam, void* lParam)
{
    const uint32_t operation = ControlOperation(wParam);
    const uint32_t group = ControlGroup(wParam);
    const ScaleRedraw redraw = (ControlOptions(wParam) & kControlOptionRepaintNow)
                                   ? ScaleRedraw::Now
                                   : ScaleRedraw::AtNextPaint;
    const bool blockOperation = operation == kOpBlock || operation == kOpChannelBlock;
    if (operation == kOpDefaults) {
        ShowDefaults();
        return E_FAIL;
    }
    if (operation == kOpRepaint) {
        RedrawNow();
        return E_FAIL;
    }
    if (group == kGroupSet) {
        if (blockOperation)
            return lParam == nullptr
                       ? E_POINTER
                       : SetChannelBlock(ReadParam<ChannelParameterBlock>(lParam), redraw);
        if (operation == kOpValue || operation == kOpLiveValue) {
            if (lParam == nullptr)
                return E_INVALIDARG;
            const std::optional<uint8_t> state = operation == kOpLiveValue
                                                     ? std::optional(LiveValueSwitchState(wParam))
                                                     : std::nullopt;
            return SetLiveValue(ReadParam<float>(lParam), state, redraw);
        }
        return E_NOTIMPL;
    }
    if (group == kGroupNotify)
        return S_OK;
    if (group == kGroupStatus || group == kGroupChannel)
        return E_NOTIMPL;
    if (blockOperation) {
        if (lParam == nullptr)
            return E_POINTER;
        ChannelParameterBlock outgoing;
        const Result result = CopyChannelBlock(outgoing);
        if (Succeeded(result))
            std::memcpy(lParam, &outgoing, sizeof outgoing);
        return result;
    }
    if (operation == kOpValue) {
        if (lParam == nullptr)
            return E_INVALIDARG;
        const float value = LiveValue();
        std::memcpy(lParam, &value, sizeof value);
        return E_NOTIMPL;
    }
    return E_NOTIMPL;
}

Result ScaleWindow::CopyPicture(uint32_t size)
{
    RepaintNow();
    if (backBuffer_.isNull())
        return E_FAIL;
    QImage picture;
    if (size == 0) {
        picture = backBuffer_.copy();
    } else {
        const int w =
            std::clamp(static_cast<int>(size & 0xFFFF), kCopyMinimumSize, kCopyMaximumSize);
        const int h = std::clamp(static_cast<int>(size >> 16), kCopyMinimumSize, kCopyMaximumSize);
        picture = backBuffer_.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (picture.isNull())
        return E_FAIL;
    picture.setDevicePixelRatio(1.0);
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr)
        return E_FAIL;
    clipboard->setImage(picture);
    PlayInformationSound();
    return S_OK;
}

void ScaleWindow::SetWindowText(std::u16string_view text)
{
    windowText_.assign(CutUtf16(text, kWindowTextLimit));
    // The recorder style shows the text: the next paint draws it.
    ScheduleRepaint();
}

void ScaleWindow::paintEvent(QPaintEvent* event)
{
    if (backBuffer_.devicePixelRatio() != devicePixelRatioF() ||
        backBuffer_.size() != (QSizeF(size()) * devicePixelRatioF()).toSize()) {
        // Moved to a screen of another pixel ratio: a new buffer at the new ratio.
        CreateBackBuffer();
        state_ |= kScaleStateRepaint;
    }
    if (state_ & kScaleStateRepaint) {
        state_ &= ~kScaleStateRepaint;
        (void)Draw(); // on failure the previous picture stays
    }
    QPainter painter(this);
    DrawImageInBands(painter, backBuffer_, event->region());
}

void ScaleWindow::resizeEvent(QResizeEvent*)
{
    CreateBackBuffer();
    RequestRepaint();
    RepaintNow();
}

void ScaleWindow::mousePressEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    if (event->button() == Qt::RightButton) {
        (void)OpenParameterMenu(pos);
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    pressX_ = pos.x();
    pressY_ = pos.y();
    setFocus(Qt::MouseFocusReason);
    if (DeselectAll(block_))
        RequestRepaint();
    if (const std::optional<ScaleHit> hit = HitTest(block_, layout_, pos.x(), pos.y())) {
        StoreHit(hit->point, hit->part);
        grabOffsetX_ = hit->offsetX;
        grabOffsetY_ = hit->offsetY;
        const LayoutRect& axis = layout_[kAxisRect];
        dragFraction_ = static_cast<float>(static_cast<double>(pos.x() - axis.left) /
                                           std::max(1, axis.Width()));
        SwitchPoint& sp = block_.switchPoints[hit->point];
        if ((sp.switchFlags & kSwitchSelected) == 0) {
            sp.switchFlags |= kSwitchSelected;
            RequestRepaint();
        }
        grab_.mode = ScaleGrab::Mode::Dragging;
    } else {
        pressWindowFrom_ = block_.windowFrom;
        grab_.mode = ScaleGrab::Mode::Panning;
    }
    RepaintNow();
}

void ScaleWindow::mouseMoveEvent(QMouseEvent* event)
{
    const int x = event->position().toPoint().x();
    if (grab_.mode == ScaleGrab::Mode::Dragging) {
        const int point = grab_.point;
        if (point < static_cast<int>(kSwitchPointCount) &&
            (block_.switchPoints[point].switchFlags & kSwitchSelected) &&
            DragSwitchPoint(block_, point, grab_.part, x, layout_[kAxisRect], dragFraction_)) {
            MarkChange();
            return;
        }
    } else if (grab_.mode == ScaleGrab::Mode::Panning) {
        PanWindow(block_, pressWindowFrom_, pressX_, x, layout_[kAxisRect]);
        MarkChange();
        return;
    }
    Commit();
}

void ScaleWindow::mouseReleaseEvent(QMouseEvent* event)
{
    const Qt::MouseButton button = event->button();
    if (button != Qt::LeftButton && button != Qt::RightButton && button != Qt::MiddleButton)
        return;
    if (grab_.mode == ScaleGrab::Mode::Panning)
        state_ |= kScaleStateChanged;
    grab_.mode = ScaleGrab::Mode::None;
    RequestRepaint();
    Commit();
}

void ScaleWindow::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    ResetWindowToRange(block_);
    MarkChange();
}

void ScaleWindow::wheelEvent(QWheelEvent* event)
{
    event->accept();
    setFocus(Qt::MouseFocusReason);
    // A mouse wheel sends 120 units a notch, one zoom step each; the small deltas of
    // high-resolution wheels and touchpads add up to a notch first.
    const int d = event->angleDelta().y();
    int steps = 0;
    if (std::abs(d) >= kWheelNotch) {
        wheelRemainder_ = 0;
        steps = d;
    } else if (d != 0) {
        wheelRemainder_ += d;
        if (std::abs(wheelRemainder_) >= kWheelNotch) {
            steps = wheelRemainder_;
            wheelRemainder_ = 0;
        }
    }
    if (ZoomWindow(block_, steps))
        MarkChange();
    else
        Commit();
}

void ScaleWindow::focusInEvent(QFocusEvent*)
{
    state_ |= kScaleStateFocus;
    RepaintNow();
}

void ScaleWindow::focusOutEvent(QFocusEvent* event)
{
    // A popup menu (the parameter menu among them) takes the keyboard only while it is open;
    // the control keeps its focus state and selection meanwhile.
    if (event->reason() == Qt::PopupFocusReason)
        return;
    state_ &= ~kScaleStateFocus;
    if (DeselectAll(block_))
        RequestRepaint();
    RepaintNow();
}

void ScaleWindow::keyPressEvent(QKeyEvent* event)
{
    // Keys belong to the control while it has the focus and have no effect.
    event->accept();
}

void ScaleWindow::keyReleaseEvent(QKeyEvent* event)
{
    event->accept();
}

void ScaleWindow::BlinkStep()
{
    state_ ^= kScaleStateBlink;
    if (BlinkSwitchPoints(block_, (state_ & kScaleStateBlink) != 0,
                          (state_ & kScaleStateFocus) != 0))
        RequestRepaint();
    RepaintNow();
}

Result ScaleWindow::OpenEditor(int x, int y, int width, int mode, std::u16string_view initialText)
{
    CloseEditor();
    const LayoutPoint at = ClampEditorPosition(x, y, width, this->width(), height());
    auto* editor = new ScaleEditor(this);
    editor->setGeometry(at.x, at.y, width, kEditorHeight);
    editor->setFont(ScaleFont(20, 9, 600));
    editor->setMaxLength(kEditorTextLimit);
    editor_ = editor;
    editorMode_ = mode;
    if (QWidget::mouseGrabber() == this)
        releaseMouse();
    editor->show();
    editor->setFocus(Qt::OtherFocusReason);
    editor->setText(ToQString(initialText));
    editor->selectAll();
    return S_OK;
}

void ScaleWindow::CloseEditor()
{
    QLineEdit* editor = editor_;
    if (editor == nullptr)
        return;
    editor_ = nullptr;
    editorMode_ = 0;
    editor->hide();
    editor->deleteLater();
}

void ScaleWindow::EditorLostFocus(QLineEdit* editor)
{
    if (editor == editor_)
        CommitEditor();
}

void ScaleWindow::CommitEditor()
{
    if (editor_ == nullptr)
        return;
    const std::u16string text = ToU16(editor_->text().left(kEditorTextLimit));
    const int mode = editorMode_;
    CloseEditor();
    switch (ApplyEditorText(block_, mode, EditorSwitchPoint(grab_.point), text)) {
    case EditOutcome::Changed: MarkChange(); break;
    case EditOutcome::Refused:
        BeepFailure();
        Commit();
        break;
    case EditOutcome::Unchanged: Commit(); break;
    }
}

void ScaleWindow::LeaveEditor(bool apply)
{
    if (apply)
        CommitEditor();
    else
        CloseEditor();
    setFocus(Qt::OtherFocusReason);
}

Result ScaleWindow::OpenParameterMenu(QPoint position)
{
    // Taking the focus commits an open editor; without an active window the focus does not move,
    // so the editor is committed here as well.
    setFocus(Qt::OtherFocusReason);
    CommitEditor();

    std::optional<int> point;
    if (const std::optional<ScaleHit> hit = HitTest(block_, layout_, position.x(), position.y())) {
        point = hit->point;
        StoreHit(hit->point, hit->part);
        grabOffsetX_ = hit->offsetX;
        grabOffsetY_ = hit->offsetY;
        SwitchPoint& sp = block_.switchPoints[hit->point];
        if ((sp.switchFlags & kSwitchSelected) == 0) {
            sp.switchFlags |= kSwitchSelected;
            state_ |= kScaleStateChanged;
            RequestRepaint();
            RepaintNow();
        }
    }

    const int language = base::GetLanguageIndex();
    QMenu menu(this);
    FillMenuFromList(menu, BuildParameterMenu(block_, point, language));
    const int command = TrackPopupAtCursor(&menu, this);

    const ScaleCommandEffect effect = ApplyParameterCommand(block_, command, point);
    if (effect.changed) {
        state_ |= kScaleStateRepaint | kScaleStateChanged;
    }
    if (effect.editorMode != kEditNone) {
        (void)OpenEditor(
            position.x(), position.y(), EditorWidth(effect.editorMode), effect.editorMode,
            EditorInitialText(block_, effect.editorMode, EditorSwitchPoint(grab_.point), language));
    }
    if (effect.copyPicture) {
        QMetaObject::invokeMethod(
            this, [this] { (void)CopyPicture(0); }, Qt::QueuedConnection);
    }
    Commit();
    return S_OK;
}

Result RegisterScaleWindowClass()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr ? S_OK : E_FAIL;
}

void AddScaleWindowClassRegistration()
{
    base::AddControlClassRegistration(&RegisterScaleWindowClass);
}
