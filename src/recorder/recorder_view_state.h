// The line recorder's time window and paper feed as plain state: the view, the feed speed, the
// momentum of a pan, the paper phase, the time-line interval, and what the last rendering showed.
// No Qt: the window owns the timers and events and calls these; tests drive it directly.
//
// Times are DayNumbers, fractions those of recorder_geometry.h (0 at the paper's bottom edge).
// Not thread-safe; the recorder's UI thread owns it.
#pragma once

#include <cstdint>

#include "recorder/recorder_data_store.h"
#include "recorder/recorder_geometry.h"

inline constexpr int kFeedTickMs = 20; // the paper feed's period

class RecorderViewState {
public:
    // The last minute up to now, the time-line interval 10 s; the feed stopped.
    explicit RecorderViewState(double now = 0.0) { ResetView(now); }

    const RecorderView& View() const { return view_; }
    double Speed() const { return speed_; }
    double NominalSpeed() const { return nominalSpeed_; }
    double Momentum() const { return momentum_; }
    double VisibleSpan() const { return visibleSpan_; }
    double Phase() const { return phase_; }
    double TickSeconds() const { return tickSeconds_; }
    bool FeedRunning() const { return speed_ != 0.0; }

    // The last minute up to now; the time-line interval back to 10 s. Speed and momentum stay.
    void ResetView(double now);
    // The chart is chartPixels high and chartMillimetres tall on the screen: the visible span is
    // the time the nominal speed takes to run through it, and the view starts that span before
    // its end (a chart without height keeps the view it has).
    void SetChart(int chartPixels, double chartMillimetres);
    // The speed back to the nominal one: running when there are channels, else stopped.
    void ResetSpeed(bool running);
    void StopFeed() { speed_ = 0.0; }
    void EnableFeed() { speed_ = nominalSpeed_; }

    // Moves the view to end at `end` (span kept) and takes the paper phase of the move. False,
    // with nothing changed, for an end that is not finite.
    bool ScrollTo(double end);
    // The time axis zoomed about the view's centre.
    void ZoomTime(double factor);
    // The zoom to a selection rectangle's fractions; the phase follows the new view.
    void ZoomToFractions(const ZoomFractions& f);

    // One feed tick at `now`: unless the paper is held, the momentum decays and moves the view;
    // then a running feed takes its step towards now. True when the view moved.
    bool FeedTick(double now, bool held);
    // Feed ticks that follow one at `now`, one every kFeedTickMs with `held` as FeedTick takes
    // it, up to the first that leaves the paper on another pixel row than it is on now: their
    // number, or `limit` when none of the first `limit` does. The state itself is left alone.
    int TicksToNextRow(double now, bool held, int limit) const;

    // A button went down at these fractions of the paper: the view is remembered and the
    // momentum dropped. eventMs is the time stamp of the event (for the pan's speed).
    void Hold(double fractionX, double fractionY, uint64_t eventMs);
    double HeldFractionX() const { return heldFractionX_; }
    double HeldFractionY() const { return heldFractionY_; }
    // The view is remembered anew (a drag that starts while the feed runs).
    void RememberView() { viewAtHold_ = view_; }
    // The pointer of a pan is at this vertical fraction: the paper follows it, and the momentum
    // becomes the step since the last pointer event as a step per feed tick.
    void PanTo(double fractionY, uint64_t eventMs);
    // The pan ends; a pointer that rested before the release leaves the paper where it is.
    void EndPan(uint64_t eventMs);

    // Whether a feed tick is to render the picture again: when asked for, when the paper moved
    // by a whole row since the last rendering, or when the stores hold other samples.
    bool RenderDue(bool requested, uint64_t samples) const;
    // A rendering showed this state with `samples` samples held; tickSeconds is the interval
    // it settled on.
    void Rendered(uint64_t samples, double tickSeconds);

private:
    RecorderView view_{};
    RecorderView viewAtHold_{};
    double speed_ = 0.0;
    double nominalSpeed_ = kNominalPaperSpeed;
    double visibleSpan_ = 60.0; // seconds
    double momentum_ = 0.0;     // days per feed tick
    double phase_ = 0.0;
    double tickSeconds_ = 10.0;
    int chartPixels_ = 0;
    double heldFractionX_ = 0.0;
    double heldFractionY_ = 0.0;
    uint64_t panEventMs_ = 0; // time stamp of the pan's last pointer event
    int renderedPhaseRow_ = 0;
    uint64_t renderedSamples_ = 0;
};
