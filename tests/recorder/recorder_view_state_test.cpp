#include "recorder/recorder_view_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kT = 736758.5;
constexpr int kChartPixels = 600;

RecorderViewState StateAt(double now, double chartMillimetres = 180.0)
{
    RecorderViewState state(now);
    state.SetChart(kChartPixels, chartMillimetres);
    return state;
}

double Span(const RecorderView& v)
{
    return v.t1 - v.t0;
}

TEST(RecorderViewState, ChartSetsTheVisibleSpan)
{
    RecorderViewState state = StateAt(kT, 180.0);
    EXPECT_DOUBLE_EQ(state.VisibleSpan(), 60.0) << "180 mm at 3 mm/s";
    EXPECT_EQ(state.View().t1, kT);
    EXPECT_NEAR(Span(state.View()), 60.0 * kDaySecond, 1e-9);

    // A chart without height (not laid out yet) keeps the view.
    const RecorderView before = state.View();
    state.SetChart(0, 0.0);
    EXPECT_EQ(state.View().t0, before.t0);

    state.ZoomTime(2.0);
    state.ResetView(kT + 1.0);
    EXPECT_EQ(state.View().t1, kT + 1.0);
    EXPECT_NEAR(Span(state.View()), 60.0 * kDaySecond, 1e-9);
    EXPECT_EQ(state.TickSeconds(), 10.0);
}

TEST(RecorderViewState, FeedStepsTowardsNowAndMomentumCoasts)
{
    RecorderViewState state = StateAt(kT);
    EXPECT_FALSE(state.FeedRunning());
    EXPECT_FALSE(state.FeedTick(kT + kDaySecond, false)) << "a stopped feed leaves the view";

    state.ResetSpeed(true);
    EXPECT_EQ(state.Speed(), kNominalPaperSpeed);
    const double now = kT + 10 * kDaySecond;
    ASSERT_TRUE(state.FeedTick(now, false));
    EXPECT_DOUBLE_EQ(state.View().t1, 0.9 * kT + 0.1 * now);
    EXPECT_NEAR(Span(state.View()), 60.0 * kDaySecond, 1e-9) << "the span is kept";
    EXPECT_EQ(state.Phase(), PaperPhase(state.View().t1, Span(state.View()), kChartPixels));

    // A pan leaves momentum; held, it does not decay; released, it decays by 0.75 a tick and
    // stops below 5 ms.
    state.StopFeed();
    state.Hold(0.5, 0.5, 1000);
    state.PanTo(0.25, 1010); // a quarter of the paper down: a quarter of the span later
    const double step = 0.25 * Span(state.View());
    EXPECT_NEAR(state.Momentum(), step, 1e-9);
    EXPECT_FALSE(state.FeedTick(now, true));
    EXPECT_NEAR(state.Momentum(), step, 1e-9);
    const double end = state.View().t1;
    ASSERT_TRUE(state.FeedTick(now, false));
    EXPECT_NEAR(state.Momentum(), 0.75 * step, 1e-9);
    EXPECT_DOUBLE_EQ(state.View().t1, end + 0.75 * step);
    int ticks = 0;
    while (state.Momentum() != 0.0 && ticks < 200) {
        (void)state.FeedTick(now, false);
        ++ticks;
    }
    EXPECT_LT(ticks, 200);
    EXPECT_EQ(state.Momentum(), 0.0);
}

TEST(RecorderViewState, PanSpeedFollowsThePointer)
{
    struct Case {
        uint64_t moveMs, releaseMs;
        double momentumShare; // of the pan's step, after the release
    };
    const Case cases[] = {
        {1010, 1020, 1.0}, // events within a tick: the step itself
        {1040, 1050, 0.5}, // events two ticks apart: half the step per tick
        {1010, 1111, 0.0}, // the pointer rested longer than 100 ms before the release
        {1010, 1110, 1.0}, // exactly 100 ms: still coasting
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moveMs);
        RecorderViewState state = StateAt(kT);
        state.Hold(0.0, 0.8, 1000);
        const RecorderView atHold = state.View();
        state.PanTo(0.6, c.moveMs);
        const double step = 0.2 * Span(atHold);
        EXPECT_NEAR(state.View().t1, atHold.t1 + step, 1e-9);
        state.EndPan(c.releaseMs);
        EXPECT_NEAR(state.Momentum(), c.momentumShare * step, 1e-9);
    }
}

TEST(RecorderViewState, RenderDueOnRequestRowOrSamples)
{
    RecorderViewState state = StateAt(kT);
    state.Rendered(100, 20.0);
    EXPECT_EQ(state.TickSeconds(), 20.0);
    EXPECT_FALSE(state.RenderDue(false, 100));
    EXPECT_TRUE(state.RenderDue(true, 100));
    EXPECT_TRUE(state.RenderDue(false, 101)) << "new samples";

    // 60 s over 600 rows: 0.1 s a row. A hundredth of a row leaves the picture (the view ends
    // at the middle of a day, on a row's edge); a row and a half asks for it again.
    const double row = Span(state.View()) / kChartPixels;
    ASSERT_TRUE(state.ScrollTo(state.View().t1 + 0.01 * row));
    EXPECT_FALSE(state.RenderDue(false, 100));
    ASSERT_TRUE(state.ScrollTo(state.View().t1 + 1.5 * row));
    EXPECT_TRUE(state.RenderDue(false, 100));

    const RecorderView kept = state.View();
    EXPECT_FALSE(state.ScrollTo(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(state.ScrollTo(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(state.View().t1, kept.t1);
}

TEST(RecorderViewState, ZoomToSelectionTakesItsPhase)
{
    RecorderViewState state = StateAt(kT);
    const RecorderView before = state.View();
    state.ZoomToFractions(ZoomFractions{0.1, 0.75, 0.9, 0.25});
    EXPECT_NEAR(state.View().t0, before.t0 + 0.25 * Span(before), 1e-9);
    EXPECT_NEAR(state.View().t1, before.t0 + 0.75 * Span(before), 1e-9);
    EXPECT_EQ(state.Phase(), PaperPhase(state.View().t1, Span(state.View()), kChartPixels));
}

} // namespace
