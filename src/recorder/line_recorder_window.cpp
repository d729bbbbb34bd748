/*
 * Shows recorded channels as a scrolling paper chart with an embedded scale, and lets the user
 * pan, zoom, select, save and load. The flags in state_ tie it together: handlers mark the back
 * buffer stale with kRecorderRender or ask for a repaint with kRecorderRefresh, RedrawRequest
 * turns either into update(), and paintEvent renders through RenderIfNeeded before it paints. One
 * timer feeds the paper and may sleep for several ticks, so widget events and control messages are
 * bracketed by CatchUpFeed and WakeFeedIfChanged. The recording thread works on the same channels_
 * and has to stop before they are saved at close or destroyed.
 */
#include "recorder/line_recorder_window.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>

#include "base/app_context.h"
#include "base/day_number.h"
#include "params/scale_window.h"
#include "recorder/recorder_render.h"
#include "recorder/recording_file.h"
#include "ui/drawing_helpers.h"
#include "ui/file_dialog.h"
#include "ui/qt_text.h"

namespace {

constexpr double kZoomOut = 1.15;
constexpr double kZoomIn = 0.85;

QString DialogTitle(int entry)
{
    return ToQString(RecorderMenuText(entry, base::GetLanguageIndex()));
}

// The right and bottom edges are exclusive: left 10 and right 110 make a width of 100.
QRect ToQRect(const RecorderRect& r)
{
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

} // namespace

LineRecorderWindow::LineRecorderWindow(QWidget* parent, int32_t controlId, uint32_t style,
                                       ControlMessageTarget* target, LineRecorderOptions options)
    : QWidget(parent), target_(target), style_(style), controlId_(controlId),
      options_(std::move(options))
{
    // Without an explicit target the parent serves if it implements the interface. Otherwise
    // target_ stays null and NotifyParent sends nothing.
    if (target_ == nullptr)
        target_ = dynamic_cast<ControlMessageTarget*>(parent);
    setFocusPolicy(Qt::StrongFocus);
    // Qt no longer clears the background, so paintEvent has to cover the exposed region from the
    // back buffer.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, moves arrive only while a button is down, and the readout under a free
    // pointer would not work.
    setMouseTracking(true);
    setCursor(Qt::ArrowCursor);

    // Needed before ShowSelectedBlock below, because CurrentBlock falls back to this block while
    // no channel is selected.
    SetBlockDefaults(defaultBlock_);
    viewState_.ResetView(NowTime());
    // Runs while scale_ is still null, which ComputeLayout allows for; the scale gets its geometry
    // once it exists.
    ComputeLayout();

    if (options_.startRecordingThread) {
        // The thread is given channels_ itself, so once it has started, the load further down runs
        // beside it.
        recording_ = std::make_unique<RecordingThread>(
            channels_, std::chrono::milliseconds(kRecorderSamplingMs), options_.clock);
        (void)recording_->Start();
    }

    feedTimer_ = new QTimer(this);
    // Single-shot because ScheduleFeed picks a new interval after every wake.
    feedTimer_->setSingleShot(true);
    feedTimer_->setTimerType(Qt::PreciseTimer); // it wakes on the ticks' times
    QObject::connect(feedTimer_, &QTimer::timeout, this, [this] { FeedWake(); });
    resumeTimer_ = new QTimer(this);
    resumeTimer_->setSingleShot(true);
    QObject::connect(resumeTimer_, &QTimer::timeout, this, [this] { ResumeFeed(); });
    menuTimer_ = new QTimer(this);
    menuTimer_->setSingleShot(true);
    QObject::connect(menuTimer_, &QTimer::timeout, this, [this] { MenuHoldTick(); });

    scale_ = new ScaleWindow(this, kRecorderScaleId, kScaleRecorderStyle, this);
    scale_->setEnabled((style_ & 1u) != 0);
    scale_->setGeometry(ToQRect(layout_.scaleStrip));
    ShowSelectedBlock();

    feedTickedAt_ = NowTime();
    feedTimer_->start(kFeedTickMs);

    // 0 names today's date straight from the system clock (see DefaultRecordingPath).
    defaultPath_ = ::DefaultRecordingPath(base::DocumentsFolder(),
                                          options_.clock != nullptr ? options_.clock() : 0.0,
                                          base::GetLocalTimeOffset());
    if (options_.useDefaultRecording) {
        base::FileDialogHelper stored;
        // The stored path counts only when the callback answers exactly S_OK and names a file.
        // Otherwise the dated default stays, nothing is loaded, and recovery waits for the first
        // successful load or save.
        if (options_.defaultPath.load && options_.defaultPath.load(stored) == S_OK &&
            !stored.fullPath.empty()) {
            defaultPath_ = stored;
            (void)base::SetExtension(defaultPath_, kRecordingExtension);
            RecordingLoadReport report;
            if (Succeeded(LoadRecording(channels_, defaultPath_, &report)))
                NoteLoad(report);
            // Called even after a failed load, and always after it, so that the replay works on
            // the loaded channels.
            StartRecovery();
        }
    }
    state_ |= kRecorderRender;
}

LineRecorderWindow::~LineRecorderWindow()
{
    // The thread ends first, so the save below sees the last samples and nothing changes the
    // stores meanwhile.
    if (recording_)
        recording_->Stop();
    // Closing updates a recording file that already exists but does not create one. If that save
    // fails, the recovery file is kept.
    if (options_.useDefaultRecording && DefaultFileExists() &&
        Succeeded(SaveRecording(channels_, defaultPath_)) && journal_)
        (void)journal_->Remove(); // a clean close: the recording holds everything
    // The stores go with channels_, after the thread has ended.
}

double LineRecorderWindow::NowTime() const
{
    return options_.clock != nullptr ? options_.clock() : base::Now();
}

ChannelParameterBlock LineRecorderWindow::CurrentBlock() const
{
    if (const RecorderDataStore* store = SelectedStore())
        return store->Block();
    return defaultBlock_;
}

// Lets callers change "the current block" without asking whether a channel is selected: the edit
// goes through the store's EditBlock, or straight to the default block if there is none.
template <class Edit> void LineRecorderWindow::EditCurrentBlock(Edit&& edit)
{
    if (RecorderDataStore* store = SelectedStore())
        store->EditBlock(edit);
    else
        edit(defaultBlock_);
}

void LineRecorderWindow::SetWindowText(std::u16string_view text)
{
    windowText_.assign(text.substr(0, std::min<size_t>(text.size(), 1023)));
}

bool LineRecorderWindow::IsResumePending() const
{
    return resumeTimer_->isActive();
}

bool LineRecorderWindow::IsMenuPending() const
{
    return menuTimer_->isActive();
}

void LineRecorderWindow::ComputeLayout()
{
    layout_ = ComputeRecorderLayout(width(), height());
    const qreal ratio = devicePixelRatioF();
    // The buffer is measured in device pixels: 400 x 300 at a ratio of 1.5 makes 600 x 450.
    // paintEvent repeats this formula to detect a stale buffer, so the two must stay the same.
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (pixels.isEmpty()) {
        // RenderIfNeeded recognises a window without area by this null image and returns E_HANDLE.
        backBuffer_ = QImage();
    } else {
        backBuffer_ = QImage(pixels, QImage::Format_RGB32);
        backBuffer_.setDevicePixelRatio(ratio);
        backBuffer_.fill(Qt::white);
    }
    paperStrip_ = BuildPaperStrip(layout_.strip, ratio);

    double heightMm = 0.0;
    int heightPixels = 0;
    if (const QScreen* s = screen()) {
        heightMm = s->physicalSize().height();
        heightPixels = s->geometry().height();
    }
    // The options override what the screen reports, each value on its own; with no screen and no
    // option the zeros above are passed on.
    if (options_.screenHeightMm)
        heightMm = *options_.screenHeightMm;
    if (options_.screenHeightPixels)
        heightPixels = *options_.screenHeightPixels;
    const int chartPixels = RectHeight(layout_.chart);
    viewState_.SetChart(chartPixels, VisibleSpanSeconds(chartPixels, heightMm, heightPixels, 1.0));
    if (scale_ != nullptr)
        scale_->setGeometry(ToQRect(layout_.scaleStrip));
    // The hover point was taken in the old layout, and the new buffer is blank until it is
    // rendered.
    state_ = (state_ & ~kRecorderHoverValid) | kRecorderRender;
}

// A pause rather than a stop: every call restarts the resume timer, so the paper runs again
// kFeedResumeMs after the last interaction.
void LineRecorderWindow::StopFeed()
{
    viewState_.StopFeed();
    resumeTimer_->start(kFeedResumeMs);
}

void LineRecorderWindow::EnablePaperFeed()
{
    // The timers' slots do not pass through event(), so the bracket is made here. Ticks already
    // due run under the old feed state, and WakeFeedIfChanged then shortens a sleep planned for a
    // resting paper.
    CatchUpFeed();
    resumeTimer_->stop();
    viewState_.EnableFeed();
    WakeFeedIfChanged();
}

void LineRecorderWindow::ResumeFeed()
{
    EnablePaperFeed();
}

void LineRecorderWindow::ScrollTo(double end)
{
    if (viewState_.ScrollTo(end))
        ViewMoved();
}

void LineRecorderWindow::ViewMoved()
{
    // The readout's pixel belongs to the old view.
    state_ = (state_ & ~kRecorderHoverValid) | kRecorderRender;
}

void LineRecorderWindow::ZoomTimeAxis(double factor)
{
    viewState_.ZoomTime(factor);
    ViewMoved();
}

void LineRecorderWindow::FeedTick()
{
    FeedTicks(1);
}

void LineRecorderWindow::FeedWake()
{
    // The ticks slept through run now; a loop held up longer (a modal dialog) does not make up
    // for the ticks it missed, as a periodic timer would not either.
    FeedTicks(feedTicksAhead_);
}

void LineRecorderWindow::FeedTicks(int ticks)
{
    // The time is read once, so the ticks and the new schedule share the same base.
    const double now = NowTime();
    RunFeedTicks(ticks, now);
    ScheduleFeed(now);
}

void LineRecorderWindow::RunFeedTicks(int ticks, double last)
{
    // Checked here because the feed keeps waking even when no event reaches the window.
    CheckRecordingHealth();
    const bool requested = (state_ & kRecorderRender) != 0;
    const bool held = (state_ & kRecorderPanning) != 0;
    bool moved = false;
    // Replays the ticks oldest first, each at its own time: three ticks ending at T run for T
    // minus two ticks, T minus one, and T.
    for (int k = ticks - 1; k >= 0; --k)
        moved = viewState_.FeedTick(last - k * kFeedTickMs * kDayMillisecond, held) || moved;
    if (moved)
        state_ &= ~kRecorderHoverValid;
    // RenderDue gets the pending request and its answer replaces the flag, so a request can be
    // cleared here as well as raised.
    if (viewState_.RenderDue(requested, TotalSampleCount()))
        state_ |= kRecorderRender;
    else
        state_ &= ~kRecorderRender;
    RedrawRequest();
    // The time of the last tick run; FeedTicksPassed and WakeFeedIfChanged count from it.
    feedTickedAt_ = last;
}

int LineRecorderWindow::FeedTicksPassed() const
{
    const double passed = std::floor((NowTime() - feedTickedAt_) / (kFeedTickMs * kDayMillisecond));
    // Written as a negation so that NaN is caught too; a clock that was set back gives a negative
    // number and also counts as no tick.
    if (!(passed > 0.0))
        return 0;
    // Compared as a double before the cast, since a long standstill could give a number no int can
    // hold.
    return passed < feedTicksAhead_ ? static_cast<int>(passed) : feedTicksAhead_;
}

void LineRecorderWindow::CatchUpFeed()
{
    // The ticks whose time has come before the timer's wake run now (the last one stays the
    // timer's), so that what an event reads or changes is where those ticks put it.
    const int due = std::min(FeedTicksPassed(), feedTicksAhead_ - 1);
    // With five ticks ahead and seven periods gone, FeedTicksPassed is capped at five and four run
    // here. With one tick ahead the result is always zero.
    if (due <= 0)
        return;
    RunFeedTicks(due, feedTickedAt_ + due * kFeedTickMs * kDayMillisecond);
    // The timer itself is left running, so its wake time holds and FeedWake runs exactly the ticks
    // that remain.
    feedTicksAhead_ -= due;
    // Without this, WakeFeedIfChanged would take the movement made by these ticks for an outside
    // change and cut the sleep short.
    feedBasis_ = CurrentFeedBasis(); // the ticks the schedule foresaw
}

// Gathers what the length of a sleep depends on. As long as it compares equal to feedBasis_, the
// planned wake is still right; a new influence on TicksToNextRow belongs in here too.
LineRecorderWindow::FeedBasis LineRecorderWindow::CurrentFeedBasis() const
{
    return {viewState_.View().t0,
            viewState_.View().t1,
            viewState_.Speed(),
            viewState_.Momentum(),
            (state_ & kRecorderPanning) != 0,
            channels_.ChannelCount()};
}

void LineRecorderWindow::ScheduleFeed(double now)
{
    feedBasis_ = CurrentFeedBasis();
    // The count and the timer's interval have to agree, because FeedWake runs feedTicksAhead_
    // ticks without looking at the clock.
    feedTicksAhead_ = viewState_.TicksToNextRow(now, feedBasis_.held, TicksToNextSample(now));
    feedTimer_->start(feedTicksAhead_ * kFeedTickMs);
}

int LineRecorderWindow::TicksToNextSample(double now) const
{
    // With no channel there is no sample to wait for, so the sample side allows the longest sleep.
    if (channels_.ChannelCount() == 0)
        return kFeedSleepTicks;
    double last = -std::numeric_limits<double>::infinity();
    for (int slot = 0; slot < channels_.ChannelCount(); ++slot) {
        if (const RecorderDataStore* store = channels_.Store(slot))
            last = std::max(last, store->LastSampleTime());
    }
    if (!std::isfinite(last))
        return 1; // the first sample may come at any tick
    // The recording thread keeps its rhythm: the next cycle is due a period after the last
    // sample. One that is late is looked for at every tick for a period; after that the rhythm
    // is taken to go on without it (a channel without samples).
    constexpr double period = kRecorderSamplingMs * kDayMillisecond;
    constexpr double tick = kFeedTickMs * kDayMillisecond;
    double due = last + period;
    // At 1.5 periods after the last sample, the next one is late and is looked for at every tick.
    // At 2.5 periods, now - due is 1.5, rounded up to 2, which moves due to three periods after
    // the last sample.
    if (now >= due) {
        if (now < due + period)
            return 1;
        due += std::ceil((now - due) / period) * period;
    }
    const double ticks = std::ceil((due - now) / tick);
    // At least one tick, because now can fall exactly on due and a zero interval would wake the
    // feed without pause.
    return ticks < kFeedSleepTicks ? std::max(1, static_cast<int>(ticks)) : kFeedSleepTicks;
}

// Brings the next wake forward and never puts it off: a change that would allow a longer sleep
// takes effect at the next ScheduleFeed.
void LineRecorderWindow::WakeFeedIfChanged()
{
    if ((state_ & kRecorderRender) == 0 && CurrentFeedBasis() == feedBasis_)
        return;
    if (feedTicksAhead_ <= 1 || !feedTimer_->isActive())
        return;
    // The next tick of the same rhythm.
    const int ticks = FeedTicksPassed() + 1;
    // With two ticks passed and six planned, the feed now wakes at the third; if the planned wake
    // is just as near, the timer stays untouched.
    if (ticks >= feedTicksAhead_)
        return;
    feedTicksAhead_ = ticks;
    // Measured from the last tick and not from now, which keeps the rhythm; rounding up stops the
    // timer from firing before the tick's time.
    const double left =
        (feedTickedAt_ + ticks * kFeedTickMs * kDayMillisecond - NowTime()) / kDayMillisecond;
    feedTimer_->start(std::max(0, static_cast<int>(std::ceil(left))));
}

// The handlers below are reached through here, so they see a view whose elapsed ticks have run and
// need no bracket of their own.
bool LineRecorderWindow::event(QEvent* event)
{
    CatchUpFeed();
    const bool handled = QWidget::event(event);
    WakeFeedIfChanged();
    return handled;
}

// A single number by which RenderDue can tell that samples have arrived since the count given to
// Rendered.
uint64_t LineRecorderWindow::TotalSampleCount() const
{
    uint64_t total = 0;
    for (int slot = 0; slot < channels_.ChannelCount(); ++slot) {
        if (const RecorderDataStore* store = channels_.Store(slot))
            total += static_cast<uint64_t>(store->SampleCount());
    }
    return total;
}

// Fires kMenuHoldMs after a right press, whether or not the button is still down; the release does
// not stop the timer, but a zoom drag does.
void LineRecorderWindow::MenuHoldTick()
{
    menuTimer_->stop();
    CatchUpFeed();
    (void)ShowRecorderMenu();
    WakeFeedIfChanged();
}

void LineRecorderWindow::RedrawRequest()
{
    // The flags stay set here; RenderIfNeeded and paintEvent clear them when the work is done.
    if (state_ & (kRecorderRefresh | kRecorderRender))
        update(ToQRect(layout_.chart));
    if (state_ & kRecorderNotify) {
        // Cleared before the call, so a target that sends a message back from inside its handler
        // does not set off a second notification.
        state_ &= ~kRecorderNotify;
        NotifyParent();
    }
}

void LineRecorderWindow::NotifyParent()
{
    // The low byte of the slot is written into the block for the receiver; with no selection, -1
    // becomes 0xFF.
    EditCurrentBlock([slot = selected_](ChannelParameterBlock& block) {
        block.reserved2F[0] = static_cast<uint8_t>(slot & 0xFF);
    });
    if (target_ == nullptr)
        return;
    // The target gets the address of a local copy, valid during the call; what it writes there
    // does not reach the store.
    ChannelParameterBlock block = CurrentBlock();
    (void)target_->ControlMessage(BlockChangedMessage(controlId_ & 0xFFFF), &block);
}

void LineRecorderWindow::ShowSelectedBlock()
{
    if (scale_ == nullptr)
        return;
    (void)scale_->SetChannelBlock(CurrentBlock());
}

Result LineRecorderWindow::SelectChannel(int slot)
{
    // An empty slot leaves the selection alone. S_FALSE below means "already selected", which
    // SetChannelBlock uses to know that the scale was not updated.
    if (channels_.Store(slot) == nullptr)
        return E_INVALIDARG;
    if (slot == selected_)
        return S_FALSE;
    selected_ = slot;
    // A readout belongs to the channel it was taken from.
    state_ &= ~kRecorderHoverValid;
    ShowSelectedBlock();
    state_ |= kRecorderRender;
    return S_OK;
}

Result LineRecorderWindow::ResetScales()
{
    viewState_.ResetSpeed(channels_.ChannelCount() > 0);
    // If the feed rests after the speed reset, a pending resume would start it again.
    if (!viewState_.FeedRunning())
        resumeTimer_->stop();
    // Matters when nothing is selected, as it then resets the default block; the loop covers the
    // stores.
    EditCurrentBlock([](ChannelParameterBlock& block) { ResetWindowToRange(block); });
    for (int slot = 0; slot < channels_.ChannelCount(); ++slot) {
        if (RecorderDataStore* store = channels_.Store(slot))
            store->EditBlock([](ChannelParameterBlock& block) { ResetWindowToRange(block); });
    }
    viewState_.ResetView(NowTime());
    ShowSelectedBlock();
    state_ = (state_ & ~kRecorderHoverValid) | kRecorderRender;
    RedrawRequest();
    return S_OK;
}

Result LineRecorderWindow::ResetRecorder()
{
    // The descriptions have to be taken before channels_.Reset() destroys the stores. SetLiveValue
    // later rebuilds a channel from them.
    resetChannels_.clear();
    for (int slot = 0; slot < channels_.ChannelCount(); ++slot) {
        if (const RecorderDataStore* store = channels_.Store(slot))
            resetChannels_.emplace_back(slot, DescriptionFromStore(*store));
    }
    selected_ = -1;
    state_ &= ~(kRecorderHoverValid | kRecorderHoverDrawn);
    hoverBin_ = RecorderBin{};
    // The count goes to 0 and the slots are emptied under the table lock before any store is
    // destroyed, so the recording thread never meets a destroyed store.
    channels_.Reset();
    if (journal_) // what was reset is not to come back after a crash
        journal_->Saved(RecoveryJournal::TakeMarks(channels_), RecoveryPathFor(defaultPath_));
    notice_.clear();
    // With selected_ at -1 this puts the default block on the scale.
    ShowSelectedBlock();
    (void)ResetScales();
    state_ |= kRecorderRender;
    RedrawRequest();
    return S_OK;
}

Result LineRecorderWindow::SetChannelBlock(int slot, const ChannelParameterBlock& block)
{
    const int count = channels_.ChannelCount();
    // A slot beyond the count means the selected channel; with none selected that is -1 and ends
    // in E_INVALIDARG.
    if (slot >= count)
        slot = selected_;
    RecorderDataStore* store = slot >= 0 && slot < count ? channels_.Store(slot) : nullptr;
    if (store == nullptr || !IsValidBlock(block))
        return E_INVALIDARG;
    (void)store->SetChannelBlock(block);
    if (SelectChannel(slot) == S_FALSE)
        ShowSelectedBlock(); // the shown block was replaced
    state_ |= kRecorderRender;
    // Returned after the block has been taken over; a refusal is E_INVALIDARG.
    return E_NOTIMPL;
}

bool LineRecorderWindow::BringBackResetChannel(int slot)
{
    const auto it = std::find_if(resetChannels_.begin(), resetChannels_.end(),
                                 [slot](const auto& entry) { return entry.first == slot; });
    if (it == resetChannels_.end())
        return false;
    std::unique_ptr<RecorderDataStore> store = StoreFromDescription(&it->second);
    // The entry goes whether or not the channel can be placed, so there is one attempt per slot.
    // It has to outlive StoreFromDescription, which reads it through a pointer.
    resetChannels_.erase(it);
    if (!store || Failed(channels_.Place(slot, std::move(store))))
        return false;
    if (selected_ < 0)
        (void)SelectChannel(slot);
    // The feed stopped with the last channel; it runs again with the first one back, unless the
    // user paused it since.
    if (!viewState_.FeedRunning() && !resumeTimer_->isActive())
        EnablePaperFeed();
    state_ |= kRecorderRender;
    return true;
}

Result LineRecorderWindow::SetLiveValue(int slot, float value, int switchState)
{
    const int count = channels_.ChannelCount();
    // The repeated call reads the channel count anew, as Place may have raised it. It cannot
    // recurse further, because BringBackResetChannel has already removed the slot's entry.
    if (channels_.Store(slot) == nullptr && BringBackResetChannel(slot))
        return SetLiveValue(slot, value, switchState);
    if (slot >= count)
        slot = selected_;
    RecorderDataStore* store = slot >= 0 && slot < count ? channels_.Store(slot) : nullptr;
    if (store == nullptr)
        return E_INVALIDARG;
    const Result result = store->ApplyLiveValue(value, switchState, NowTime());
    // The traces show samples, which the recording thread makes; the value itself appears on
    // the embedded scale when it is the selected channel's.
    if (slot == selected_ && scale_ != nullptr) {
        // Read back from the store, so the scale shows what the store holds after the update and
        // not the raw arguments.
        const ChannelParameterBlock block = store->Block();
        (void)scale_->SetLiveValue(block.currentValue, block.switchState);
    }
    return result;
}

Result LineRecorderWindow::ApplyScaleEdit(const ChannelParameterBlock& block)
{
    // An invalid block is ignored without an error to the scale.
    if (!IsValidBlock(block))
        return S_OK;
    EditCurrentBlock([&](ChannelParameterBlock& b) { b = block; });
    // Whichever RedrawRequest runs next uses up kRecorderNotify, so the queued call sends nothing
    // if another came first.
    state_ |= kRecorderRender | kRecorderNotify;
    // The parent hears of it once the scale's own notification has returned.
    QMetaObject::invokeMethod(
        this, [this] { RedrawRequest(); }, Qt::QueuedConnection);
    return S_OK;
}

int LineRecorderWindow::AnnounceChannel(const RecorderChannelDescription& description)
{
    resetChannels_.clear(); // the owner learns its slots anew
    bool created = false;
    const int slot = channels_.AnnounceChannel(description, &created);
    if (slot < 0)
        return -1;
    // A description that matched an existing channel leaves the selection as it is, but the scales
    // are reset in both cases.
    if (created)
        (void)SelectChannel(slot);
    (void)ResetScales();
    return slot;
}

void LineRecorderWindow::Redraw()
{
    state_ |= kRecorderRender;
    RedrawRequest();
}

namespace {

// The data a message points to, copied out (lParam need not be aligned).
template <class T> T Unpack(const void* lParam)
{
    // A bytewise copy, so T has to be trivially copyable.
    T value;
    std::memcpy(&value, lParam, sizeof value);
    return value;
}

template <class T> void Pack(void* lParam, const T& value)
{
    std::memcpy(lParam, &value, sizeof value);
}

// Must name every operation that HandleControlMessage unpacks from or packs into lParam, as this
// is its one null check. The range tests rely on the numeric order of the operation constants.
bool NeedsData(uint32_t operation, uint32_t group)
{
    switch (group) {
    case kRecorderGroupScaleEdit: return operation == kRecorderOpBlockShown;
    case kRecorderGroupAnnounce: return operation == kRecorderOpAnnounce;
    case kRecorderGroupChannel:
        return operation >= kRecorderOpBlock && operation <= kRecorderOpValueWithState;
    case kRecorderGroupQuery: return operation >= kRecorderOpBlock && operation <= kRecorderOpValue;
    default: return false;
    }
}

} // namespace

Result LineRecorderWindow::ControlMessage(uint32_t wParam, void* lParam)
{
    // A target calls this directly and not through Qt's event delivery, so the bracket from
    // event() is repeated.
    CatchUpFeed();
    const Result result = HandleControlMessage(wParam, lParam);
    WakeFeedIfChanged();
    return result;
}

Result LineRecorderWindow::HandleControlMessage(uint32_t wParam, void* lParam)
{
    const uint32_t operation = ControlOperation(wParam);
    const uint32_t group = ControlGroup(wParam);
    const int slot = static_cast<int>(ControlArgument(wParam) & 0xFF);
    Result result = E_NOTIMPL;
    // Reset and redraw are tested before the group and therefore work in any group.
    if (operation == kRecorderOpReset) {
        result = ResetRecorder();
    } else if (operation == kRecorderOpRedraw) {
        Redraw();
        result = E_FAIL;
    } else if (NeedsData(operation, group) && lParam == nullptr) {
        result = E_POINTER;
    } else if (group == kRecorderGroupScaleEdit && operation == kRecorderOpBlockShown) {
        result = ApplyScaleEdit(Unpack<ChannelParameterBlock>(lParam));
    } else if (group == kRecorderGroupAnnounce && operation == kRecorderOpAnnounce) {
        // Returns the slot number, or -1, in place of a Result code, and skips the repaint option
        // below.
        return AnnounceChannel(Unpack<RecorderChannelDescription>(lParam));
    } else if (group == kRecorderGroupChannel) {
        if (operation == kRecorderOpBlock || operation == kRecorderOpBlockShown)
            result = SetChannelBlock(slot, Unpack<ChannelParameterBlock>(lParam));
        else if (operation == kRecorderOpValue)
            result = SetLiveValue(slot, Unpack<float>(lParam));
        else if (operation == kRecorderOpValueWithState)
            result = SetLiveValue(slot, Unpack<float>(lParam), static_cast<int>(wParam >> 24));
    } else if (group == kRecorderGroupQuery) {
        // Queries answer for the selected channel, or the default block; the slot in the message
        // is not used.
        if (operation == kRecorderOpBlock || operation == kRecorderOpBlockShown) {
            ChannelParameterBlock out;
            result = CopyBlock(CurrentBlock(), out);
            // The caller's memory is written only after CopyBlock succeeded.
            if (Succeeded(result))
                Pack(lParam, out);
        } else if (operation == kRecorderOpValue) {
            Pack(lParam, CurrentBlock().currentValue);
            result = E_NOTIMPL;
        }
    }
    if ((ControlOptions(wParam) & kControlOptionRepaintNow) &&
        (state_ & (kRecorderRefresh | kRecorderRender)))
        RedrawRequest();
    return result;
}

Result LineRecorderWindow::RenderIfNeeded()
{
    if ((state_ & kRecorderRender) == 0)
        return S_FALSE;
    // Cleared before the work, so a failed rendering is not repeated at every paint; the next
    // change asks again.
    state_ &= ~kRecorderRender;
    if (backBuffer_.isNull())
        return E_HANDLE;

    RecorderScene scene;
    scene.layout = layout_;
    scene.paperStrip = &paperStrip_;
    scene.paperPhase = viewState_.Phase();
    scene.view = viewState_.View();
    scene.tickSeconds = viewState_.TickSeconds();
    scene.languageIndex = base::GetLanguageIndex();
    scene.localOffset = base::GetLocalTimeOffset();
    const int count = channels_.ChannelCount();
    for (int slot = 0; slot < count; ++slot) {
        // The selected channel is left out here and appended last, marked as selected.
        if (slot == selected_)
            continue;
        if (RecorderDataStore* store = channels_.Store(slot))
            scene.channels.push_back({store, store->Block(), false});
    }
    if (RecorderDataStore* store = SelectedStore()) {
        const ChannelParameterBlock block = store->Block();
        scene.channels.push_back({store, block, true});
        // The scale follows the store's value; SetLiveValue has usually given it already.
        if (scale_ != nullptr && (scale_->Block().currentValue != block.currentValue ||
                                  scale_->Block().switchState != block.switchState))
            (void)scale_->SetLiveValue(block.currentValue, block.switchState);
    }
    // The readout appears only while the paper rests. Rendering it restarts the resume timer,
    // which gives the user the full pause to read it.
    if ((state_ & kRecorderHoverValid) && !viewState_.FeedRunning()) {
        StopFeed();
        scene.hover = RecorderHover{hoverBin_, hoverPoint_, CurrentBlock()};
    }
    if (state_ & kRecorderZooming)
        scene.zoomRectangle = selection_;

    // Counted before rendering, so samples that arrive meanwhile still count as new at the next
    // tick.
    const uint64_t samples = TotalSampleCount();
    RecorderRenderResult out;
    const Result result = RenderRecorder(backBuffer_, scene, out);
    viewState_.Rendered(samples, out.tickSeconds);
    // Tells mouseMoveEvent that the buffer contains a readout which a move has to render away.
    if (out.hoverDrawn)
        state_ |= kRecorderHoverDrawn;
    else
        state_ &= ~kRecorderHoverDrawn;
    ++renderCount_;
    return result;
}

void LineRecorderWindow::paintEvent(QPaintEvent* event)
{
    if (backBuffer_.devicePixelRatio() != devicePixelRatioF() ||
        backBuffer_.size() != (QSizeF(size()) * devicePixelRatioF()).toSize())
        ComputeLayout();    // moved to a screen of another pixel ratio
    (void)RenderIfNeeded(); // on failure the previous picture stays
    state_ &= ~kRecorderRefresh;
    QPainter painter(this);
    DrawImageInBands(painter, backBuffer_, event->region());
    PaintNotice(painter);
}

void LineRecorderWindow::resizeEvent(QResizeEvent*)
{
    ComputeLayout();
    RedrawRequest();
}

void LineRecorderWindow::RememberDown(int x, int y, uint64_t eventMs)
{
    downX_ = x;
    downY_ = y;
    // The view state gets the point as fractions of the paper for panning; the pixels above are
    // the fixed corner of the zoom rectangle.
    viewState_.Hold(HorizontalFraction(layout_.paper, x), VerticalFraction(layout_.paper, y),
                    eventMs);
}

TraceHit LineRecorderWindow::HitTest(int x, int y) const
{
    std::vector<const RecorderDrawing*> drawings;
    const int count = channels_.ChannelCount();
    drawings.reserve(static_cast<size_t>(count));
    for (int slot = 0; slot < count; ++slot) {
        const RecorderDataStore* store = channels_.Store(slot);
        // Empty slots get a null entry so that the index in the list remains the slot number.
        drawings.push_back(store != nullptr ? &store->Drawing() : nullptr);
    }
    return HitTestTraces(drawings, selected_, RectWidth(layout_.paper), x, y);
}

void LineRecorderWindow::SetHover(const TraceHit& hit, int, int)
{
    const RecorderDataStore* store = channels_.Store(hit.slot);
    if (store == nullptr || hit.bin < 0 || hit.point < 0)
        return;
    // Bin and point are copied, so the readout survives later changes to the store. The indexes
    // fit only the drawing just tested, so call this right after HitTest.
    hoverBin_ = store->Bins()[static_cast<size_t>(hit.bin)];
    hoverPoint_ = store->Drawing().points[static_cast<size_t>(hit.point)];
    if (hoverBin_.weight != 0.0)
        state_ |= kRecorderHoverValid | kRecorderRender;
}

void LineRecorderWindow::mousePressEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    if (event->button() == Qt::LeftButton) {
        RememberDown(pos.x(), pos.y(), event->timestamp());
        StopFeed();
        setFocus(Qt::MouseFocusReason);
        const TraceHit hit = HitTest(pos.x(), pos.y());
        if (hit.slot >= 0) {
            // Selecting clears the hover flag, so SetHover has to come afterwards.
            if (hit.slot != selected_)
                (void)SelectChannel(hit.slot);
            SetHover(hit, pos.x(), pos.y());
        }
        state_ |= kRecorderPanning;
        RedrawRequest();
    } else if (event->button() == Qt::RightButton) {
        // The feed keeps running for now: a right press may just open the menu, and mouseMoveEvent
        // pauses the feed once it becomes a drag.
        RememberDown(pos.x(), pos.y(), event->timestamp());
        setFocus(Qt::MouseFocusReason);
        menuTimer_->start(kMenuHoldMs);
        RedrawRequest();
    }
}

void LineRecorderWindow::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    if (state_ & kRecorderPanning) {
        // Each move restarts the resume timer, so the paper does not start running under the hand.
        StopFeed();
        viewState_.PanTo(VerticalFraction(layout_.paper, pos.y()), event->timestamp());
        ViewMoved();
        RedrawRequest();
        return;
    }
    if (state_ & kRecorderHoverDrawn)
        state_ |= kRecorderRender;
    if (event->buttons() & Qt::RightButton) {
        state_ |= kRecorderZooming;
        // Skipped while the feed is already paused, so the remembered view is not overwritten by
        // every move of the drag.
        if (viewState_.FeedRunning()) {
            viewState_.RememberView();
            StopFeed();
        }
        menuTimer_->stop();
        const RecorderRect selection =
            SelectionRectangle(downX_, downY_, pos.x(), pos.y(), layout_.paper);
        if (std::memcmp(&selection, &selection_, sizeof selection) != 0) {
            selection_ = selection;
            // The rectangle is drawn into the back buffer: it follows the mouse only when the
            // buffer is rendered again.
            state_ |= kRecorderRender;
        }
        state_ |= kRecorderRefresh;
    } else {
        const TraceHit hit = HitTest(pos.x(), pos.y());
        // Moving over a trace reads out the selected channel only; another one has to be clicked
        // first.
        if (hit.slot >= 0 && hit.slot == selected_)
            SetHover(hit, pos.x(), pos.y());
    }
    RedrawRequest();
}

void LineRecorderWindow::ZoomToSelection()
{
    ZoomFractions f{};
    // A selection that yields no fractions changes nothing, neither scales nor time axis.
    if (!ZoomRectangleFractions(selection_, layout_.paper, f))
        return;
    // All channels get the same fractions of their own windows, so the traces keep their places
    // relative to each other.
    for (int slot = 0; slot < channels_.ChannelCount(); ++slot) {
        if (RecorderDataStore* store = channels_.Store(slot))
            store->EditBlock([&](ChannelParameterBlock& block) { ZoomBlockToFractions(block, f); });
    }
    if (SelectedStore() == nullptr)
        ZoomBlockToFractions(defaultBlock_, f);
    viewState_.ZoomToFractions(f);
    ShowSelectedBlock();
    state_ = (state_ & ~kRecorderHoverValid) | kRecorderRender;
}

void LineRecorderWindow::mouseReleaseEvent(QMouseEvent* event)
{
    const Qt::MouseButton button = event->button();
    if (button != Qt::LeftButton && button != Qt::RightButton && button != Qt::MiddleButton)
        return;
    if (state_ & kRecorderPanning)
        viewState_.EndPan(event->timestamp());
    // Releasing any of the three buttons ends both a pan and a zoom drag, whichever button began
    // it.
    state_ &= ~kRecorderPanning;
    if (state_ & kRecorderZooming) {
        // Cleared first so that the next scene is built without the rectangle.
        state_ &= ~kRecorderZooming;
        ZoomToSelection();
        state_ |= kRecorderRender; // the rectangle goes
    }
    state_ |= kRecorderRefresh;
    RedrawRequest();
}

void LineRecorderWindow::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends a double click in place of the second press; passing it on lets a quick second
    // right click start the menu timer too.
    if (event->button() != Qt::LeftButton) {
        mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    (void)ResetScales();
    state_ |= kRecorderRender;
    RedrawRequest();
}

void LineRecorderWindow::wheelEvent(QWheelEvent* event)
{
    event->accept();
    setFocus(Qt::MouseFocusReason);
    const int d = event->angleDelta().y();
    // A purely horizontal wheel movement has d == 0 and zooms nothing. The step does not depend on
    // how large d is.
    if (d != 0)
        ZoomTimeAxis(d < 0 ? kZoomOut : kZoomIn);
    RedrawRequest();
}

void LineRecorderWindow::keyPressEvent(QKeyEvent* event)
{
    event->accept();
    const RecorderView& view = viewState_.View();
    const double span = view.t1 - view.t0;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: EnablePaperFeed(); break;
    case Qt::Key_Shift: modifier_ = 16; break;
    case Qt::Key_Control: modifier_ = 17; break;
    case Qt::Key_Space: {
        const int count = channels_.ChannelCount();
        int next = -1;
        // Tries the slots after the selected one and wraps around: with slot 2 of three selected,
        // 0 comes first, then 1. With no selection it starts at slot 0, and with fewer than two
        // channels it ends in the beep.
        for (int i = 1; i <= count && count >= 2; ++i) {
            const int slot = (std::max(selected_, -1) + i) % count;
            if (channels_.Store(slot) != nullptr && slot != selected_) {
                next = slot;
                break;
            }
        }
        if (next < 0 || !IsValidBlock(CurrentBlock()))
            (void)BeepFailure();
        else
            (void)SelectChannel(next);
        break;
    }
    case Qt::Key_Home: (void)ResetScales(); break;
    case Qt::Key_Left: ZoomTimeAxis(kZoomOut); break;
    case Qt::Key_Right: ZoomTimeAxis(kZoomIn); break;
    case Qt::Key_Up:
        StopFeed();
        // The view moves by a tenth of the visible span, so the step follows the zoom.
        ScrollTo(view.t1 - span / 10.0);
        break;
    case Qt::Key_Down:
        StopFeed();
        ScrollTo(view.t1 + span / 10.0);
        break;
    case Qt::Key_S:
        if (modifier_ == 17 || (event->modifiers() & Qt::ControlModifier))
            (void)SaveRecordingCommand(false);
        break;
    default: break;
    }
    RedrawRequest();
}

void LineRecorderWindow::keyReleaseEvent(QKeyEvent* event)
{
    event->accept();
    if (event->key() == Qt::Key_Shift || event->key() == Qt::Key_Control)
        modifier_ = 0;
}

void LineRecorderWindow::focusInEvent(QFocusEvent*)
{
    state_ |= kRecorderFocus | kRecorderRefresh;
    RedrawRequest();
}

void LineRecorderWindow::focusOutEvent(QFocusEvent*)
{
    state_ = (state_ & ~kRecorderFocus) | kRecorderRefresh;
    // A key released while another window has the focus is not reported here, and a remembered
    // Ctrl would turn a later plain S into a save.
    modifier_ = 0;
    RedrawRequest();
}

bool LineRecorderWindow::DefaultFileExists() const
{
    if (defaultPath_.fullPath.empty())
        return false;
    // With the error code the test does not throw; a path that cannot be examined counts as no
    // file.
    std::error_code error;
    const std::filesystem::path path(ToQString(defaultPath_.fullPath).toStdString());
    return std::filesystem::is_regular_file(path, error);
}

RecorderMenu LineRecorderWindow::CurrentMenu() const
{
    RecorderMenuState state;
    state.paperFeedRunning = viewState_.FeedRunning();
    state.resetScalesAllowed = (style_ & 1u) != 0;
    state.defaultFileExists = DefaultFileExists();
    // Empty slots are left out, so an entry's position can differ from its slot, which it
    // therefore carries itself.
    for (int slot = 0; slot < channels_.ChannelCount(); ++slot) {
        if (const RecorderDataStore* store = channels_.Store(slot))
            state.channels.push_back({slot, GetScaleName(store->Block()), slot == selected_});
    }
    return BuildRecorderMenu(state, base::GetLanguageIndex());
}

Result LineRecorderWindow::ShowRecorderMenu()
{
    // A zoom drag ends here, so a release that arrives after the menu does not zoom.
    state_ &= ~kRecorderZooming;
    QMenu menu(this);
    FillMenuFromList(menu, CurrentMenu());
    const int command = TrackPopupAtCursor(&menu, this);
    return ExecuteCommand(command);
}

Result LineRecorderWindow::ExecuteCommand(int command)
{
    Result result = S_FALSE;
    switch (command) {
    case kRecorderCommandEnablePaperFeed:
        EnablePaperFeed();
        result = S_OK;
        break;
    case kRecorderCommandResetScales: result = ResetScales(); break;
    case kRecorderCommandLoad: result = LoadRecordingCommand(); break;
    case kRecorderCommandSave: result = SaveRecordingCommand(false); break;
    case kRecorderCommandSaveAs: result = SaveRecordingCommand(true); break;
    case kRecorderCommandResetRecorder: result = ResetRecorder(); break;
    case kRecorderCommandCopyBitmap:
        // Queued so that the picture is taken after this call has returned; S_OK here means
        // requested, not copied.
        QMetaObject::invokeMethod(
            this, [this] { (void)CopyPicture(0); }, Qt::QueuedConnection);
        result = S_OK;
        break;
    default:
        // The slot is the distance from the first select command: base + 3 selects slot 3. Other
        // numbers, such as that of a dismissed menu, leave S_FALSE.
        if (command >= kRecorderCommandSelectChannel &&
            command < kRecorderCommandSelectChannel + kRecorderSlotCount)
            result = SelectChannel(command - kRecorderCommandSelectChannel);
        break;
    }
    state_ |= kRecorderRefresh;
    RedrawRequest();
    return result;
}

Result LineRecorderWindow::SaveRecordingCommand(bool ask)
{
    base::FileDialogHelper path = defaultPath_;
    if (ask && Failed(RunFileDialog(path, this, kSaveFile, DialogTitle(kRecorderTitleSave))))
        return E_ABORT;
    (void)base::AddExtension(path, kRecordingExtension);
    RecordingSaveOptions options;
    options.backup = true;
    // Taken before the save, so samples the thread adds while the file is being written are not
    // reported to the journal as saved.
    const RecoveryJournal::Marks marks = RecoveryJournal::TakeMarks(channels_);
    const Result result = SaveRecording(channels_, path, options);
    if (Failed(result)) {
        (void)BeepFailure();
        return result;
    }
    // The new path is adopted only now; a cancelled dialog or a failed save leaves the old one in
    // use.
    defaultPath_ = path;
    KeepDefaultPath();
    if (journal_)
        journal_->Saved(marks, RecoveryPathFor(defaultPath_));
    else
        StartRecovery();
    return result;
}

void LineRecorderWindow::KeepDefaultPath()
{
    if (options_.defaultPath.save)
        options_.defaultPath.save(defaultPath_);
}

Result LineRecorderWindow::LoadRecordingCommand()
{
    base::FileDialogHelper path = defaultPath_;
    if (Failed(RunFileDialog(path, this, kOpenExistingFile, DialogTitle(kRecorderTitleLoad))))
        return E_ABORT;
    (void)base::AddExtension(path, kRecordingExtension);
    RecordingLoadReport report;
    const Result result = LoadRecording(channels_, path, &report);
    // A failed load keeps the notice, the path and the journal as they were.
    if (Failed(result)) {
        (void)BeepFailure();
        return result;
    }
    // NoteLoad leaves the notice alone after a complete load, so an old text has to go first.
    notice_.clear();
    NoteLoad(report);
    defaultPath_ = path;
    KeepDefaultPath();
    if (journal_)
        journal_->Loaded(RecoveryJournal::TakeMarks(channels_), RecoveryPathFor(defaultPath_));
    else
        StartRecovery();
    state_ |= kRecorderRender;
    RedrawRequest();
    return result;
}

Result LineRecorderWindow::CopyPicture(uint32_t size)
{
    (void)RenderIfNeeded();
    // A failed rendering does not stop the copy: the buffer's present picture is used, and only a
    // missing buffer is an error.
    if (backBuffer_.isNull())
        return E_FAIL;
    const PictureSize target = CopyPictureSize(size, width(), height());
    const RecorderRect source = CopySourceRect(layout_.paper);
    const qreal ratio = backBuffer_.devicePixelRatio();
    // From logical to device pixels: a paper at x = 10 and 200 wide is cut at 20 and 400 wide when
    // the ratio is 2.
    const QRect pixels(QPointF(source.left * ratio, source.top * ratio).toPoint(),
                       QSizeF(RectWidth(source) * ratio, RectHeight(source) * ratio).toSize());
    if (pixels.isEmpty() || target.width <= 0 || target.height <= 0)
        return E_FAIL;
    QImage picture = backBuffer_.copy(pixels).scaled(
        target.width, target.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (picture.isNull())
        return E_FAIL;
    // The cut-out carries the buffer's ratio; resetting it makes the picture's size equal its
    // pixel count for the receiver.
    picture.setDevicePixelRatio(1.0);
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr)
        return E_FAIL;
    clipboard->setImage(picture);
    (void)PlayInformationSound();
    return S_OK;
}

Result RegisterLineRecorderWindowClass()
{
    // Qt needs no window class, so this only checks that widgets can exist: a plain
    // QCoreApplication is not enough.
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr ? S_OK : E_FAIL;
}

void AddLineRecorderWindowClassRegistration()
{
    base::AddControlClassRegistration(&RegisterLineRecorderWindowClass);
}
