#include "recorder/recorder_view_state.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kResetSpanSeconds = 60.0;

} // namespace

void RecorderViewState::ResetView(double now)
{
    tickSeconds_ = 10.0;
    view_ = RecorderView{now - kResetSpanSeconds * kDaySecond, now, 0.0f, 1.0f, {0, 0}};
}

void RecorderViewState::SetChart(int chartPixels, double chartMillimetres)
{
    chartPixels_ = chartPixels;
    visibleSpan_ = chartMillimetres / nominalSpeed_;
    if (visibleSpan_ * kDaySecond >= kDayMillisecond)
        view_.t0 = view_.t1 - visibleSpan_ * kDaySecond;
}

void RecorderViewState::ResetSpeed(bool running)
{
    nominalSpeed_ = kNominalPaperSpeed;
    speed_ = running ? nominalSpeed_ : 0.0;
}

bool RecorderViewState::ScrollTo(double end)
{
    if (!std::isfinite(end))
        return false;
    ScrollView(view_, end, chartPixels_, phase_);
    return true;
}

void RecorderViewState::ZoomTime(double factor)
{
    ::ZoomTime(view_, factor);
}

void RecorderViewState::ZoomToFractions(const ZoomFractions& f)
{
    ZoomViewToFractions(view_, f);
    phase_ = PaperPhase(view_.t1, view_.t1 - view_.t0, chartPixels_);
}

bool RecorderViewState::FeedTick(double now, bool held)
{
    bool moved = false;
    // While the paper is held it goes where the pointer puts it: the momentum is only the pan's
    // speed, for the coasting after the release.
    if (momentum_ != 0.0 && !held) {
        momentum_ = DecayMomentum(momentum_);
        if (momentum_ != 0.0)
            moved = ScrollTo(view_.t1 + momentum_);
    }
    if (speed_ != 0.0)
        moved = ScrollTo(FeedStepEnd(view_, now)) || moved;
    return moved;
}

int RecorderViewState::TicksToNextRow(double now, bool held, int limit) const
{
    RecorderViewState ahead = *this;
    const int row = PaperPhaseRow(phase_);
    for (int ticks = 1; ticks < limit; ++ticks) {
        (void)ahead.FeedTick(now + ticks * kFeedTickMs * kDayMillisecond, held);
        if (PaperPhaseRow(ahead.phase_) != row)
            return ticks;
    }
    return std::max(limit, 1);
}

void RecorderViewState::Hold(double fractionX, double fractionY, uint64_t eventMs)
{
    heldFractionX_ = fractionX;
    heldFractionY_ = fractionY;
    momentum_ = 0.0;
    viewAtHold_ = view_;
    panEventMs_ = eventMs;
}

void RecorderViewState::PanTo(double fractionY, uint64_t eventMs)
{
    const double end = PanEnd(viewAtHold_, heldFractionY_, fractionY);
    // A slow pan whose events come further apart than a tick gets its real, smaller speed.
    const uint64_t elapsed = eventMs > panEventMs_ ? eventMs - panEventMs_ : 0;
    panEventMs_ = eventMs;
    momentum_ = PanMomentum(end - view_.t1, elapsed, kFeedTickMs);
    (void)ScrollTo(end);
}

void RecorderViewState::EndPan(uint64_t eventMs)
{
    if (eventMs > panEventMs_ && eventMs - panEventMs_ > static_cast<uint64_t>(kPanRestMs))
        momentum_ = 0.0;
}

bool RecorderViewState::RenderDue(bool requested, uint64_t samples) const
{
    // The feed moves the paper by a fraction of a pixel a tick: the picture changes once the
    // paper has moved by a whole pixel or new samples came in, not at every tick.
    return requested || samples != renderedSamples_ || PaperPhaseRow(phase_) != renderedPhaseRow_;
}

void RecorderViewState::Rendered(uint64_t samples, double tickSeconds)
{
    renderedPhaseRow_ = PaperPhaseRow(phase_);
    renderedSamples_ = samples;
    tickSeconds_ = tickSeconds;
}
