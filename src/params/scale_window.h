// The scale control: one channel's ChannelParameterBlock shown as a horizontal scale with its
// switch points and live value, edited by dragging, panning, the wheel, an inline editor and the
// parameter menu. The widget owns a private copy of the block; its owner pushes blocks and live
// values in with ControlMessage and is told of every change the user makes through the
// ControlMessageTarget given at construction (by default the parent widget, when it is one), with
// (control id << 16) | 0x1003 and the address of the block, synchronously.
//
// Two looks: the main style (the main window's two scales) and the recorder style (style bits
// 0-2 = 1, the scale inside the line recorder, with a text line in its upper half).
//
// The picture is drawn into a back buffer at the screen's device pixel ratio, and only when the
// repaint bit is set; the layout (value axis, switch point rectangles) stays in logical pixels.
// UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QWidget>

#include "params/channel_parameter_block.h"
#include "params/control_message.h"
#include "params/scale_geometry.h"
#include "platform/result.h"

class QLineEdit;
class QTimer;

// State bits of the control.
inline constexpr uint32_t kScaleStateRepaint = 1u << 0; // draw the picture before the next paint
inline constexpr uint32_t kScaleStateBlink = 1u << 1;   // blink phase, toggled every 500 ms
inline constexpr uint32_t kScaleStateFocus = 1u << 2;   // the control has the keyboard focus
inline constexpr uint32_t kScaleStateChanged = 1u << 3; // the parent is to be notified

// What the left button holds: a switch point being dragged or the window being panned, and the
// switch point (and its part) last hit, which stays the selected point after the release.
struct ScaleGrab {
    enum class Mode { None, Dragging, Panning };
    Mode mode = Mode::None;
    int point = 0; // 0 .. kSwitchPointCount - 1
    int part = 0;  // SwitchPart
};

// When a typed setter draws the picture: into the back buffer before it returns (picture and
// layout current at once), or at the next paint.
enum class ScaleRedraw { Now, AtNextPaint };

inline constexpr uint32_t kScaleRecorderStyle = 1; // style bits 0-2
inline constexpr int kBlinkPeriodMs = 500;
inline constexpr int kCopyMinimumSize = 16;
inline constexpr int kCopyMaximumSize = 5120;
inline constexpr size_t kWindowTextLimit = 1022;

class ScaleWindow : public QWidget, public ControlMessageTarget {
public:
    // `style` bits 0-2 = 1 selects the recorder style. Change notifications go to `target`, or,
    // without one, to the parent when it implements ControlMessageTarget. Starts with the default
    // block and the blink timer running.
    ScaleWindow(QWidget* parent, int32_t controlId, uint32_t style = 0,
                ControlMessageTarget* target = nullptr);
    ~ScaleWindow() override;
    ScaleWindow(const ScaleWindow&) = delete;
    ScaleWindow& operator=(const ScaleWindow&) = delete;

    // Shows a copy of `block` (its live value held inside the range). E_INVALIDARG for a block
    // without its signature, which leaves the shown block as it was.
    Result SetChannelBlock(const ChannelParameterBlock& block,
                           ScaleRedraw redraw = ScaleRedraw::Now);
    // The live value, held inside the range (the code of SetCurrentValue); with a switch state
    // the lamps and switch points show it as well (taken only when the value was).
    Result SetLiveValue(float value, std::optional<uint8_t> switchState = std::nullopt,
                        ScaleRedraw redraw = ScaleRedraw::Now);
    // The default block, drawn now.
    void ShowDefaults();
    // Draws the picture again into the back buffer now.
    void RedrawNow();
    // A copy of the shown block (the code of CopyBlock).
    Result CopyChannelBlock(ChannelParameterBlock& out) const;
    // The live value shown; 0 for an invalid block.
    float LiveValue() const;

    // The message form of the calls above, for the owners that speak it. wParam: operation in
    // bits 0-7, options in 8-11 (0x800 repaint now), group in 12-15, argument in 16-31.
    // - kOpDefaults (any group): ShowDefaults; E_FAIL. kOpRepaint: RedrawNow; E_FAIL.
    // - kGroupSet: kOpBlock, kOpChannelBlock: SetChannelBlock from lParam (E_POINTER for a null
    //   lParam); kOpValue: SetLiveValue from the f32 at lParam (E_INVALIDARG for a null lParam);
    //   kOpLiveValue: as kOpValue with the switch state from bits 24-31; others E_NOTIMPL.
    // - kGroupNotify: S_OK (the control exists). kGroupStatus and kGroupChannel: E_NOTIMPL.
    // - any other group: kOpBlock, kOpChannelBlock: CopyChannelBlock to lParam (E_POINTER for a
    //   null lParam); kOpValue: LiveValue as f32 to lParam, answering E_NOTIMPL (E_INVALIDARG
    //   for a null lParam); others E_NOTIMPL.
    // With option 0x800 a requested repaint is drawn into the back buffer before the call returns;
    // without it, at the next paint. The copy onto the screen follows with the next paint, never
    // synchronously, so every call is safe inside any paint handler.
    Result ControlMessage(uint32_t wParam, void* lParam) override;

    // The picture to the clipboard. `size` 0: the back buffer as it is (the client size at the
    // screen's pixel ratio); otherwise width = low word and height = high word, each held to
    // 16 ... 5120 pixels, the picture stretched to fit. Plays the information sound; S_OK, or
    // E_FAIL when no picture could be made.
    Result CopyPicture(uint32_t size);

    // The control's text (shown in the recorder style), at most 1022 characters.
    void SetWindowText(std::u16string_view text);
    const std::u16string& WindowText() const { return windowText_; }

    // Opens the inline editor (closing an open one without applying it) at x, y held inside the
    // client, `width` x 24 pixels, with the initial text selected. It applies its text when it
    // loses the focus or on Enter; Escape closes it without applying. S_OK.
    Result OpenEditor(int x, int y, int width, int mode, std::u16string_view initialText);
    // Closes the editor without applying its text.
    void CloseEditor();

    // The parameter menu at `position` (client coordinates), as a right click opens it.
    Result OpenParameterMenu(QPoint position);

    // One step of the blink timer.
    void BlinkStep();

    // Observers (for the owner and for tests).
    const ChannelParameterBlock& Block() const { return block_; }
    uint32_t State() const { return state_; }
    const ScaleGrab& Grab() const { return grab_; }
    const ScaleLayout& Layout() const { return layout_; }
    const QImage& BackBuffer() const { return backBuffer_; }
    QLineEdit* Editor() const { return editor_; }
    int EditorMode() const { return editorMode_; }
    int32_t ControlId() const { return controlId_; }
    // How many times the picture was drawn into the back buffer (each paint only copies it). A
    // request whose picture would be the one shown draws nothing.
    int DrawCount() const { return drawCount_; }
    bool IsRecorderStyle() const { return (style_ & 7u) == kScaleRecorderStyle; }
    void SetNotificationTarget(ControlMessageTarget* target) { target_ = target; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    friend class ScaleEditor;

    // What the back buffer shows: the inputs of its last drawing, the live value as the needle's
    // pixel (and, in the recorder style, as its text). A drawing with the same inputs is skipped.
    struct ShownPicture {
        ChannelParameterBlock block; // currentValue zeroed
        int needleX = 0;
        std::u16string valueText; // the recorder style's "value unit"
        int valueLeft = 0;        // where the value text starts
        std::u16string windowText;
        int language = 0;
        bool operator==(const ShownPicture& other) const;
    };

    void CreateBackBuffer();
    ShownPicture PictureInputs(const LayoutRect& client, int language) const;
    // What drawing `inputs` over the shown picture changes (client coordinates).
    QRegion ChangedRegion(const ShownPicture& inputs, const LayoutRect& client) const;
    // S_OK when drawn, S_FALSE when the picture is already shown, else the renderer's failure.
    Result Draw();
    // Marks the picture to be drawn by the next RepaintNow (which copies only what changed onto
    // the screen) or, failing that, by the next paint.
    void RequestRepaint();
    // As RequestRepaint, with a paint of the whole control scheduled.
    void ScheduleRepaint();
    void RepaintNow();
    void Commit();
    void MarkChange();
    void NotifyParent();
    void StoreHit(int point, int part);
    void FinishSet(Result result, ScaleRedraw redraw);
    void EditorLostFocus(QLineEdit* editor);
    void CommitEditor();
    void LeaveEditor(bool apply);

    ControlMessageTarget* target_ = nullptr;
    uint32_t style_ = 0;
    int32_t controlId_ = 0;
    uint32_t state_ = 0;
    ScaleGrab grab_;
    int grabOffsetX_ = 0;
    int grabOffsetY_ = 0;
    int pressX_ = 0;
    int pressY_ = 0;
    float pressWindowFrom_ = 0.0f;
    float dragFraction_ = 0.0f;
    int wheelRemainder_ = 0;
    int drawCount_ = 0;
    std::optional<ShownPicture> shown_;
    QRegion drawnRegion_; // what the last drawing changed (client coordinates)
    QImage backBuffer_;
    std::u16string windowText_;
    QLineEdit* editor_ = nullptr;
    int editorMode_ = 0;
    ChannelParameterBlock block_;
    ScaleLayout layout_{};
    QTimer* blinkTimer_ = nullptr;
};

// The class registration of the start-up hook: S_OK when widgets can be created (a QApplication
// exists), else E_FAIL. AddScaleWindowClassRegistration adds it to the application context's
// list (before the context is created).
Result RegisterScaleWindowClass();
void AddScaleWindowClassRegistration();
