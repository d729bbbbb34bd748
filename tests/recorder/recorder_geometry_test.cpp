#include "recorder/recorder_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/day_number.h"
#include "recorder/recorder_menu.h"

namespace {

constexpr double kT0 = 736758.5;

struct StripCase {
    int width, divisions, margin, hole, holeOffset, paperLeft, paperRight;
};

TEST(RecorderGeometry, PaperStripFigures)
{
    const StripCase cases[] = {
        {400, 20, 10, 4, 3, 24, 376},
        {1000, 50, 25, 10, 7, 54, 946},
        {100, 10, 6, 4, 1, 16, 84},       // narrow: divisions halved, margin at its minimum
        {2000, 90, 32, 11, 11, 68, 1932}, // wide: margin and hole at their maximum
    };
    for (const StripCase& c : cases) {
        SCOPED_TRACE(c.width);
        const PaperStripGeometry g = ComputePaperStrip(c.width);
        EXPECT_EQ(g.divisions, c.divisions);
        EXPECT_EQ(g.margin, c.margin);
        EXPECT_EQ(g.holeDiameter, c.hole);
        EXPECT_EQ(g.holeOffset, c.holeOffset);
        EXPECT_EQ(g.paperLeft, c.paperLeft);
        EXPECT_EQ(g.paperRight, c.paperRight);
        EXPECT_LE(g.width / g.divisions, 24);
        ASSERT_FALSE(g.verticalLines.empty());
        EXPECT_EQ(g.verticalLines.front(), c.paperLeft);
        EXPECT_EQ(g.verticalLines.back(), c.paperRight);
    }
    // 400 pixels: columns 17.6 pixels apart, three rows of 21.33 pixels in the 64-pixel tile.
    const PaperStripGeometry g = ComputePaperStrip(400);
    EXPECT_FLOAT_EQ(g.gridSpacing, 17.6f);
    EXPECT_EQ(g.verticalLines[1], 41);
    EXPECT_EQ(g.horizontalLines, (std::vector<int>{0, 21, 43}));
}

// Guards against a division by zero when the control has no width yet.
TEST(RecorderGeometry, PaperStripWithoutWidth)
{
    const PaperStripGeometry g = ComputePaperStrip(0);
    EXPECT_GE(g.divisions, 1);
    const RecorderLayout l = ComputeRecorderLayout(0, 0);
    EXPECT_EQ(RectHeight(l.chart), 0);
}

TEST(RecorderGeometry, VisibleSpanFromPhysicalSize)
{
    // A chart of 100 mm (400 of 1200 pixels on a 300 mm high screen) at 3 mm/s: 33.3 seconds.
    EXPECT_NEAR(VisibleSpanSeconds(400, 300.0, 1200), 33.333, 0.001);
    // No physical size reported: 96 pixels an inch.
    EXPECT_NEAR(VisibleSpanSeconds(96, 0.0, 0), 25.4 / 3.0, 1e-9);
}

TEST(RecorderGeometry, MomentumDecaysUntilBelowFiveMilliseconds)
{
    double m = 1.0 / 86400.0; // one second a tick
    int ticks = 0;
    while (m != 0.0 && ticks < 100) {
        const double before = m;
        m = DecayMomentum(m);
        if (m != 0.0) {
            EXPECT_DOUBLE_EQ(m, before * 0.75);
        }
        ++ticks;
    }
    // 0.75^18 s = 5.6 ms still moves, 0.75^19 s = 4.2 ms stops.
    EXPECT_EQ(ticks, 19);
}

TEST(RecorderGeometry, ZoomRectangleNeedsMoreThanFourPixels)
{
    const RecorderRect paper{24, 80, 376, 480};
    ZoomFractions f{};
    EXPECT_FALSE(ZoomRectangleFractions({100, 100, 104, 200}, paper, f)); // 4 x 100
    EXPECT_FALSE(ZoomRectangleFractions({100, 100, 300, 104}, paper, f)); // 200 x 4
    ASSERT_TRUE(ZoomRectangleFractions({112, 180, 200, 380}, paper, f));
    RecorderView view{kT0, kT0 + 1.0, 0, 1, {0, 0}};
    ZoomViewToFractions(view, f);
    EXPECT_DOUBLE_EQ(view.t0, kT0 + 0.25); // bottom edge 100 pixels above the paper bottom
    EXPECT_DOUBLE_EQ(view.t1, kT0 + 0.75);
    ChannelParameterBlock block = DefaultBlock();
    block.windowFrom = 0.0f;
    block.windowTo = 352.0f;
    ZoomBlockToFractions(block, f);
    EXPECT_FLOAT_EQ(block.windowFrom, 88.0f);
    EXPECT_FLOAT_EQ(block.windowTo, 176.0f);
}

TEST(RecorderGeometry, ScrollKeepsSpanAndMovesPaperPhase)
{
    RecorderView view{kT0, kT0 + 0.001, 0, 1, {0, 0}};
    double phase = 0.0;
    ScrollView(view, kT0 + 0.25, 500, phase);
    EXPECT_DOUBLE_EQ(view.t1, kT0 + 0.25);
    EXPECT_NEAR(view.t1 - view.t0, 0.001, 1e-9);
    // A quarter day past midnight... the fraction of kT0 + 0.25 is 0.75.
    EXPECT_NEAR(phase, -0.75 * 500 / 0.001, 0.1);
    // The tile row stays inside the tile for any phase, negative ones included.
    for (double p : {-1.0, -64.0, -65.5, 0.0, 63.9, 1e12, -1e15}) {
        const int row = PaperPhaseRow(p);
        EXPECT_GE(row, 0);
        EXPECT_LT(row, 64);
    }
    EXPECT_EQ(PaperPhaseRow(-1.0), 63);
}

// Guards against time labels that drift from the traces: a line's label time is drawn at the
// height at which the traces draw that time.
TEST(RecorderGeometry, TimeLinesSitWhereTheirTimeIsDrawn)
{
    const RecorderRect chart{0, 80, 1000, 900};
    const RecorderView view{kT0, kT0 + 120.0 / 86400.0, 0, 1, {0, 0}};
    const TimeLines lines = ComputeTimeLines(chart, view, 10.0);
    ASSERT_GE(lines.lines.size(), 2u);
    EXPECT_EQ(lines.fontHeight, 18); // 1000 / 40 = 25, at most 18
    const RecorderRect e = EnlargeRect(chart);
    const RecorderView ev = EnlargeView(view);
    for (const TimeLine& line : lines.lines) {
        const double t = line.labelTime - 0.5 / 86400.0;
        const double y = e.bottom - (t - ev.t0) / (ev.t1 - ev.t0) * RectHeight(e);
        EXPECT_NEAR(line.y, y, 1.5); // both truncate to whole pixels
    }
    const double gap = lines.lines[1].y - lines.lines[0].y;
    EXPECT_GE(gap, 10 * lines.fontHeight - 1);
    EXPECT_LE(gap, 25 * lines.fontHeight + 1);
    // The interval was adjusted from 10 s to lines 10 to 25 label heights apart and is kept.
    EXPECT_EQ(ComputeTimeLines(chart, view, lines.tickSeconds).tickSeconds, lines.tickSeconds);
    EXPECT_TRUE(ComputeTimeLines({0, 80, 15, 900}, view, 10.0).lines.empty());
}

TEST(RecorderGeometry, TraceStyleFromColourWord)
{
    // Width 2 in the top byte: widening ((2 >> 1) & 7) + 3 = 4 selected, 2 otherwise; dots of 4.
    const TraceStyle selected = TraceStyleOf(0x020000FF, true);
    EXPECT_EQ(selected.lineWidth, 2);
    EXPECT_EQ(selected.widening, 4);
    EXPECT_EQ(selected.dotRadius, 4);
    EXPECT_EQ(selected.lineColour, 0x0000E5u); // 255 x 0.9
    EXPECT_EQ(TraceStyleOf(0x020000FF, false).widening, 2);
    EXPECT_EQ(TraceStyleOf(0x000000FF, false).dotRadius, 2);
    EXPECT_EQ(TraceStyleOf(0x0F0000FF, false).dotRadius, 6);
}

std::array<RecorderBin, kRecorderBinCount> EmptyBins()
{
    std::array<RecorderBin, kRecorderBinCount> bins{};
    return bins;
}

void Fill(std::array<RecorderBin, kRecorderBinCount>& bins, size_t k, double value, double weight)
{
    bins[k] = RecorderBin{kT0, value * weight, value, value, weight, static_cast<int32_t>(k)};
}

TEST(RecorderGeometry, TraceBreaksAtGapsAndKeepsLoneBinsAsDots)
{
    const RecorderRect paper{24, 80, 376, 880}; // 800 high: 16 pixels are 40 bins
    const int gap = GapLimitBins(RectHeight(paper));
    EXPECT_EQ(gap, 40);
    const RecorderRect e = EnlargeRect(paper);
    const RecorderView view{kT0, kT0 + 1, 0.0f, 100.0f, {0, 0}};
    auto bins = EmptyBins();
    for (size_t k = 100; k < 200; ++k)
        Fill(bins, k, 50.0, 1.0);
    for (size_t k = 200 + 40; k < 300; ++k) // a gap of exactly 40 bins does not break
        Fill(bins, k, 60.0, 1.0);
    for (size_t k = 300 + 41; k < 400; ++k) // 41 empty bins break the trace
        Fill(bins, k, 70.0, 1.0);
    Fill(bins, 1000, 20.0, 1.0); // a lone bin
    RecorderDrawing drawing;
    const std::vector<TraceRun> runs = BuildTrace(bins, e, view, gap, drawing);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].mean.size(), 160u);
    EXPECT_EQ(runs[1].mean.size(), 59u);
    EXPECT_EQ(runs[2].mean.size(), 1u);
    EXPECT_EQ(drawing.pointCount, 220);
    EXPECT_EQ(drawing.pointToBin[0], 100);
    EXPECT_EQ(drawing.pointToBin[219], 1000);
    // Value 50 of 0 ... 100 sits in the middle of the paper; later bins higher up.
    EXPECT_EQ(runs[0].mean[0].x, (paper.left + paper.right) / 2);
    EXPECT_GT(runs[0].mean[0].y, runs[0].mean[1].y);
    // A bin of one sample has no band beyond its line.
    EXPECT_EQ(runs[0].low[0].x, runs[0].high[0].x);
}

TEST(RecorderGeometry, HitTestPrefersSlotOrderWithWiderCatchForSelected)
{
    RecorderDrawing a, b;
    a.pointCount = 1;
    a.points[0] = {100, 200};
    a.pointToBin[0] = 5;
    b.pointCount = 1;
    b.points[0] = {110, 200};
    b.pointToBin[0] = 4000; // outside the bins: the channel without a bin
    const std::vector<const RecorderDrawing*> drawings{&a, nullptr, &b};
    // Paper 352 wide: catch 10 for the selected channel, 3 for the others.
    EXPECT_EQ(CatchWidth(352, true), 10);
    EXPECT_EQ(CatchWidth(352, false), 3);
    TraceHit hit = HitTestTraces(drawings, 2, 352, 105, 201);
    EXPECT_EQ(hit.slot, 2);
    EXPECT_EQ(hit.bin, -1);
    hit = HitTestTraces(drawings, 0, 352, 105, 201);
    EXPECT_EQ(hit.slot, 0);
    EXPECT_EQ(hit.bin, 5);
    EXPECT_EQ(HitTestTraces(drawings, 0, 352, 105, 204).slot, -1); // 4 below the point
}

TEST(RecorderGeometry, ReadoutTexts)
{
    ChannelParameterBlock block = DefaultBlock();
    block.rangeFrom = 0.0f;
    block.rangeTo = 100.0f;
    block.valueFormat = 1; // one decimal
    block.scaleStep = 1.0f;
    SetUnitText(block, u"mA");
    const double t = base::DayNumberFromTime(base::CalendarTime{2017, 3, 0, 5, 12, 30, 15, 250});
    struct Case {
        RecorderBin bin;
        std::u16string value;
    };
    const Case cases[] = {
        {{t, 42.0, 42.0, 42.0, 1.0, 0}, u"42.0 mA"},          // one sample: its mean
        {{t, 90.0, 20.0, 40.0, 3.0, 0}, u"20.0 ... 40.0 mA"}, // spread of at least the step
        {{t, 91.5, 30.0, 30.5, 3.0, 0}, u"30.5 mA"},          // spread below the step: mean
        {{t, 0.0, 0.0, 0.0, 0.0, 0}, u""},                    // no data
    };
    for (const Case& c : cases) {
        const ReadoutTexts texts = ReadoutTextsOf(c.bin, block, 1, 0.0);
        EXPECT_EQ(texts.time, u"2017-03-05 / 12:30:15.250");
        EXPECT_EQ(texts.value, c.value);
    }
}

TEST(RecorderGeometry, ReadoutBoxStaysOnThePaper)
{
    const RecorderRect paper{24, 80, 376, 580}; // font (580 - 80) / 50 = 10
    ReadoutBox box = PlaceReadout(100, 300, 120, paper, 80);
    EXPECT_EQ(box.fontHeight, 10);
    EXPECT_FALSE(box.rightAligned);
    EXPECT_EQ(box.anchorX, 120);
    EXPECT_EQ(box.middleY, 280);
    EXPECT_EQ(box.box.left, 116);
    EXPECT_EQ(box.box.right, 244);
    // Near the right edge the box goes to the left; near the top it goes below the point.
    box = PlaceReadout(300, 100, 120, paper, 80);
    EXPECT_TRUE(box.rightAligned);
    EXPECT_EQ(box.anchorX, 280);
    EXPECT_EQ(box.box.left, 156);
    EXPECT_EQ(box.middleY, 120);
}

TEST(RecorderGeometry, CopyPictureSize)
{
    EXPECT_EQ(CopyPictureSize(0, 800, 600).width, 800);
    const PictureSize s = CopyPictureSize((10000u << 16) | 3u, 800, 600);
    EXPECT_EQ(s.width, 16);
    EXPECT_EQ(s.height, 5120);
    const RecorderRect src = CopySourceRect({24, 80, 376, 480});
    EXPECT_EQ(src.top, 96);
    EXPECT_EQ(src.bottom, 464);
}

TEST(RecorderMenu, ItemsWithAndWithoutChannels)
{
    RecorderMenuState state;
    state.paperFeedRunning = true;
    state.resetScalesAllowed = false;
    auto commands = [](const RecorderMenu& menu) {
        std::vector<int> out;
        for (const RecorderMenuItem& item : menu)
            out.push_back(item.kind == RecorderMenuItem::Kind::Separator ? 0
                          : item.kind == RecorderMenuItem::Kind::Submenu ? -2
                                                                         : item.command);
        return out;
    };
    // No channels, no default file: Load, Save as, Reset recorder, Copy only.
    RecorderMenu menu = BuildRecorderMenu(state, 1);
    EXPECT_EQ(commands(menu), (std::vector<int>{3, 5, 0, 6, 0, 10}));
    EXPECT_EQ(menu[0].text, u"Load recording");

    state.paperFeedRunning = false;
    state.resetScalesAllowed = true;
    state.defaultFileExists = true;
    state.channels = {{0, u"Temperature", false}, {2, u"Pressure", true}};
    menu = BuildRecorderMenu(state, 1);
    EXPECT_EQ(commands(menu), (std::vector<int>{1, 2, 0, -2, 0, 3, 4, 5, 0, 6, 0, 10}));
    EXPECT_EQ(menu[0].text, u"Enable paper feed");
    const RecorderMenuItem& sub = menu[3];
    EXPECT_EQ(sub.text, u"Select a channel");
    ASSERT_EQ(sub.items.size(), 2u);
    EXPECT_EQ(sub.items[1].command, 102);
    EXPECT_EQ(sub.items[1].text, u"Pressure");
    EXPECT_TRUE(sub.items[1].marked);
    EXPECT_FALSE(sub.items[0].marked);
}

} // namespace
