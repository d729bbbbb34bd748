// The line recorder control: a strip-chart recorder whose paper runs downwards with the newest
// time at the top, one trace per channel with the value across. It owns the channel stores
// (RecorderChannels) and the recording thread that samples them every 100 ms, embeds a recorder-
// style ScaleWindow (child id 1001) in the 80-pixel strip along its top edge for the selected
// channel, and keeps its recording in a recording file (loaded at creation from the path its
// owner stored, saved back at destruction when that file exists).
//
// The owner drives it with ControlMessage (the same wParam layout as the scale control):
//   code 0 (any group)  reset the recorder                      -> result of the reset
//   code 1 (any group)  redraw                                   -> E_FAIL
//   0x1003 (group 1)    replace the selected channel's block (the embedded scale's change
//                       notification; a block without signature is ignored) -> S_OK
//   group 2             -> E_NOTIMPL
//   0x4005              announce a channel (RecorderChannelDescription) -> its slot, or -1
//   0x8002 / 0x8003     set the block of the slot in bits 16-23 and select it -> E_NOTIMPL;
//                       E_INVALIDARG for an unknown slot or a block without signature
//   0x8004 / 0x8005     live value (f32 at lParam) for the slot; 0x8005 also sets the switch
//                       state from bits 24-31 -> result of setting the current value
//   group 8, others     -> E_NOTIMPL
//   group 0, code 2/3   copy the selected channel's block out; code 4 its current value (f32)
//                       -> result of the copy / E_NOTIMPL
//   anything else       -> E_NOTIMPL
// For group 8 a slot at or beyond the channel count means the selected channel. A null lParam
// where data is needed answers E_POINTER. With the option 0x800 a needed redraw is requested.
//
// When the user changes the selected channel's block (in the embedded scale, or by a zoom) the
// parent is told, after the next redraw request, with (control id << 16) | 0x1003 and the
// block, whose byte 47 then carries the selected slot.
//
// UI thread only; the recording thread touches only the stores, under their locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QImage>
#include <QWidget>

#include "base/file_dialog_helper.h"
#include "params/channel_parameter_block.h"
#include "params/control_message.h"
#include "platform/result.h"
#include "recorder/recorder_channels.h"
#include "recorder/recorder_geometry.h"
#include "recorder/recorder_menu.h"
#include "recorder/recorder_view_state.h"
#include "recorder/recovery_file.h"

class QPainter;
class QTimer;
class ScaleWindow;
struct RecordingLoadReport;

// State flags.
inline constexpr uint32_t kRecorderRefresh = 0x01;    // copy the back buffer to the window
inline constexpr uint32_t kRecorderRender = 0x02;     // render the back buffer again
inline constexpr uint32_t kRecorderFocus = 0x04;      // the control has the keyboard focus
inline constexpr uint32_t kRecorderPanning = 0x08;    // left-button drag
inline constexpr uint32_t kRecorderZooming = 0x10;    // right-button drag (zoom rectangle)
inline constexpr uint32_t kRecorderHoverValid = 0x20; // the hover readout is valid
inline constexpr uint32_t kRecorderNotify = 0x40;     // the parent is to be told of a change
inline constexpr uint32_t kRecorderHoverDrawn = 0x80; // the hover readout is drawn

inline constexpr int32_t kRecorderScaleId = 1001;
inline constexpr uint32_t kControlAnnounce = 0x4005;
inline constexpr int kFeedResumeMs = 30000;
inline constexpr int kMenuHoldMs = 250;
inline constexpr int kRecorderSamplingMs = 100;
inline constexpr int kFeedSleepTicks = 5; // the longest the paper feed's timer sleeps, in ticks

// Where the default recording's path is kept between runs: the owner's store (the program's
// settings). `load` replaces the path by the stored one and answers S_OK when one was read;
// `save` keeps the path of a recording the user loaded or saved. Either may be empty: nothing is
// then read or kept. Both are called on the UI thread.
struct RecorderPathStore {
    std::function<Result(base::FileDialogHelper&)> load;
    std::function<void(const base::FileDialogHelper&)> save;
};

struct LineRecorderOptions {
    // The clock of the paper feed, the views and the recording thread (null: the time base's Now).
    double (*clock)() = nullptr;
    bool startRecordingThread = true;
    // Load the recording whose path `defaultPath` holds at creation and save into the default
    // recording file at destruction.
    bool useDefaultRecording = true;
    RecorderPathStore defaultPath;
    // The screen's physical height in mm and its pixel height (the visible span); taken from the
    // widget's screen when not given.
    std::optional<double> screenHeightMm;
    std::optional<int> screenHeightPixels;
    // How often the recovery file of the default recording is written (a crash loses at most
    // twice this). The owner may shorten it; never make it longer than kRecoveryMaxLoss / 2.
    std::chrono::milliseconds recoveryFlush = kRecoveryMaxLoss / 2;
};

class LineRecorderWindow : public QWidget, public ControlMessageTarget {
public:
    // `style` bit 0 enables the scale's editing and the menu's "Reset scales". Notifications go
    // to `target`, or, without one, to the parent when it implements ControlMessageTarget.
    LineRecorderWindow(QWidget* parent, int32_t controlId, uint32_t style = 1,
                       ControlMessageTarget* target = nullptr, LineRecorderOptions options = {});
    // Stops the recording thread, saves into the default recording file when it exists, then
    // destroys the stores.
    ~LineRecorderWindow() override;
    LineRecorderWindow(const LineRecorderWindow&) = delete;
    LineRecorderWindow& operator=(const LineRecorderWindow&) = delete;

    Result ControlMessage(uint32_t wParam, void* lParam) override;

    // What the control messages do, with typed arguments (ControlMessage unpacks into these).
    // The embedded scale's edit: the selected channel's block (or the default block without
    // one) becomes `block`, and the parent is told after the next redraw request. A block
    // without signature is ignored. S_OK.
    Result ApplyScaleEdit(const ChannelParameterBlock& block);
    // Announces a channel: its slot (a new channel is selected), -1 when there is no room.
    int AnnounceChannel(const RecorderChannelDescription& description);
    // The block of `slot` (a slot at or beyond the count: the selected one), which becomes the
    // selected channel: E_NOTIMPL when done, E_INVALIDARG for a slot without a store or a block
    // without signature.
    Result SetChannelBlock(int slot, const ChannelParameterBlock& block);
    // A live value for `slot` (at or beyond the count: the selected one; a slot Reset recorder
    // emptied gets its channel back); switchState 0..255 also sets the switch state. The result
    // of setting the current value (1 unchanged, 0 limited), E_INVALIDARG without a channel.
    Result SetLiveValue(int slot, float value, int switchState = -1);
    // Renders the picture again.
    void Redraw();

    // Commands (the menu, the keys and the control messages reach them).
    Result ShowRecorderMenu();
    Result ExecuteCommand(int command);
    void EnablePaperFeed();
    Result ResetScales();
    // S_OK, S_FALSE when already selected, E_INVALIDARG for a slot without a store.
    Result SelectChannel(int slot);
    Result LoadRecordingCommand();
    Result SaveRecordingCommand(bool ask);
    // Empties the recorder: every store goes and the view and scales are reset. A channel that
    // was recorded comes back, empty and in its slot, with the next live value its owner sends
    // for that slot, and the paper feed runs again; the owner need not announce it anew.
    Result ResetRecorder();
    // The paper area to the clipboard (see CopyPictureSize); the information sound on success.
    Result CopyPicture(uint32_t size = 0);
    // The menu the right button would open now.
    RecorderMenu CurrentMenu() const;

    // The timers' work, callable directly.
    void FeedTick();     // one feed tick: momentum, then the paper feed step
    void FeedWake();     // timer 1: the feed ticks it slept through, up to now
    void ResumeFeed();   // timer 2
    void MenuHoldTick(); // timer 3

    // Renders the back buffer when it is due (as the next paint would). The result of rendering.
    Result RenderIfNeeded();

    // Observers.
    uint32_t State() const { return state_; }
    const RecorderViewState& ViewState() const { return viewState_; }
    const RecorderView& View() const { return viewState_.View(); }
    double PaperFeedSpeed() const { return viewState_.Speed(); }
    double NominalSpeed() const { return viewState_.NominalSpeed(); }
    double Momentum() const { return viewState_.Momentum(); }
    double VisibleSpan() const { return viewState_.VisibleSpan(); }
    double PaperPhase() const { return viewState_.Phase(); }
    double TickSeconds() const { return viewState_.TickSeconds(); }
    int ChannelCount() const { return channels_.ChannelCount(); }
    int SelectedChannel() const { return selected_; }
    RecorderChannels& Channels() { return channels_; }
    ChannelParameterBlock CurrentBlock() const;
    ScaleWindow* Scale() const { return scale_; }
    const QImage& BackBuffer() const { return backBuffer_; }
    const RecorderLayout& Layout() const { return layout_; }
    const RecorderRect& Selection() const { return selection_; }
    const RecorderBin& HoveredBin() const { return hoverBin_; }
    const base::FileDialogHelper& DefaultRecordingPath() const { return defaultPath_; }
    bool IsResumePending() const;
    bool IsMenuPending() const;
    int RenderCount() const { return renderCount_; }
    // The feed ticks from the last one to the feed timer's next wake.
    int FeedTicksAhead() const { return feedTicksAhead_; }
    const std::u16string& WindowText() const { return windowText_; }
    // What the window tells the user over the chart (dropped chunks of a load, samples that found
    // no memory), empty for nothing.
    const QString& Notice() const { return notice_; }
    const RecoveryJournal* Recovery() const { return journal_.get(); }
    void SetWindowText(std::u16string_view text);

    QSize sizeHint() const override { return QSize(1200, 600); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    double NowTime() const;
    Result HandleControlMessage(uint32_t wParam, void* lParam);
    void ComputeLayout();
    void StopFeed();
    void ScrollTo(double end);
    // The view moved: render again, and the readout is no longer valid.
    void ViewMoved();
    void ZoomTimeAxis(double factor);
    void ZoomToSelection();
    void RedrawRequest();
    void NotifyParent();
    void ShowSelectedBlock();
    void RememberDown(int x, int y, uint64_t eventMs);
    TraceHit HitTest(int x, int y) const;
    void SetHover(const TraceHit& hit, int x, int y);
    bool DefaultFileExists() const;
    // A channel Reset recorder removed from slot comes back there; false when none was.
    bool BringBackResetChannel(int slot);
    uint64_t TotalSampleCount() const;
    // The paper feed's timer does not wake at every tick: it wakes at the tick that moves the
    // paper to another pixel row or the first tick after a sample is due (at least every
    // kFeedSleepTicks), and runs the ticks it slept through there, as they would have run.
    struct FeedBasis {
        double t0 = 0.0, t1 = 0.0, speed = 0.0, momentum = 0.0;
        bool held = false;
        int channels = 0;
        bool operator==(const FeedBasis&) const = default;
    };
    FeedBasis CurrentFeedBasis() const;
    void FeedTicks(int ticks); // the last one now, each kFeedTickMs after the one before
    void RunFeedTicks(int ticks, double last); // the same, the last at `last`, not rescheduled
    // Whole feed ticks since the last one, at most the ticks the timer wakes for.
    int FeedTicksPassed() const;
    void CatchUpFeed();
    void ScheduleFeed(double now);
    int TicksToNextSample(double now) const;
    // What the feed's schedule was computed from changed, or a rendering waits for a tick: the
    // timer wakes at the next tick instead.
    void WakeFeedIfChanged();
    // Edits the current block: the selected store's, or the default block.
    template <class Edit> void EditCurrentBlock(Edit&& edit);
    RecorderDataStore* SelectedStore() const { return channels_.Store(selected_); }
    // Says what a load dropped (with the failure tone); starts the recovery file of the default
    // recording when there is none yet; shows what the memory and the recovery file report.
    void NoteLoad(const RecordingLoadReport& report);
    void StartRecovery();
    // Hands the default recording's path to the owner's store.
    void KeepDefaultPath();
    void CheckRecordingHealth();
    void PaintNotice(QPainter& painter) const;

    ControlMessageTarget* target_ = nullptr;
    uint32_t style_ = 0;
    int32_t controlId_ = 0;
    LineRecorderOptions options_;
    uint32_t state_ = 0;
    RecorderRect selection_{};
    int downX_ = 0;
    int downY_ = 0;
    // The channels a Reset recorder removed, by slot, until a live value brings one back or a
    // channel announcement gives the owner its slots anew.
    std::vector<std::pair<int, RecorderChannelDescription>> resetChannels_;
    int modifier_ = 0; // 0, 16 Shift or 17 Control
    RecorderViewState viewState_;
    RecorderLayout layout_;
    QImage paperStrip_;
    QImage backBuffer_;
    std::u16string windowText_;
    int selected_ = -1;
    ChannelParameterBlock defaultBlock_{};
    RecorderBin hoverBin_{};
    RecorderPoint hoverPoint_{};
    base::FileDialogHelper defaultPath_;
    int renderCount_ = 0;

    RecorderChannels channels_;
    std::unique_ptr<RecoveryJournal> journal_; // outlives the recording thread that writes it
    std::unique_ptr<RecordingThread> recording_;
    QString notice_;
    uint64_t unheldShown_ = 0;
    bool writeFailureShown_ = false;
    ScaleWindow* scale_ = nullptr;
    QTimer* feedTimer_ = nullptr;
    FeedBasis feedBasis_;
    double feedTickedAt_ = 0.0; // the time (NowTime) of the last feed tick
    int feedTicksAhead_ = 1;    // the ticks the timer wakes for
    QTimer* resumeTimer_ = nullptr;
    QTimer* menuTimer_ = nullptr;
};

// The class registration of the start-up hook: S_OK when widgets can be created, else E_FAIL.
Result RegisterLineRecorderWindowClass();
void AddLineRecorderWindowClassRegistration();
