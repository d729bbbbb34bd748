// The line recorder's geometry as pure functions: the layout of the control, the chart paper
// pattern with its holes and grid, the time lines and their labels, the trace points and runs
// of a channel, the hit test of traces, the hover readout's box, and the moves of the time
// window (paper feed, momentum, panning, zooming). No Qt: the drawing (recorder_render.h) only
// paints what these compute, and tests call them without a widget.
//
// Coordinates are the control's logical pixels; time runs vertically with the newest time (the
// view's end) at the top edge of the paper, values horizontally. Times are DayNumbers.
// All functions may be called from any thread on data the caller owns.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "params/channel_parameter_block.h"
#include "recorder/recorder_data_store.h"

inline constexpr int kScaleStripHeight = 80;      // the embedded scale along the top edge
inline constexpr int kPaperStripHeight = 64;      // the paper pattern repeats every 64 pixels
inline constexpr double kNominalPaperSpeed = 3.0; // mm/s
inline constexpr double kSecondsPerDay = 86400.0;
inline constexpr double kDaySecond = 1.0 / kSecondsPerDay;
inline constexpr double kMomentumDecay = 0.75;
inline constexpr double kMomentumStop = 5.787037037037037e-8; // 5 ms in days
inline constexpr double kEnlargement = 1.2; // traces and time lines reach 10 % beyond the paper
inline constexpr int kTimeLinesMinimumSize = 16;

inline int RectWidth(const RecorderRect& r)
{
    return r.right - r.left;
}
inline int RectHeight(const RecorderRect& r)
{
    return r.bottom - r.top;
}
inline bool RectContains(const RecorderRect& r, int x, int y)
{
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// The paper pattern of a control `width` pixels wide (one tile of width x 64 pixels).
struct PaperStripGeometry {
    int width = 0;
    int divisions = 20; // grid columns across the paper
    int margin = 6;     // width of each of the four side bands
    int holeDiameter = 4;
    int holeOffset = 1; // of a hole inside its inner band
    int paperLeft = 0;  // the paper: 2m + 4 ... width - (2m + 4)
    int paperRight = 0;
    float gridSpacing = 1.0f;
    std::vector<int> verticalLines;   // x of the grid columns, the paper's right edge last
    std::vector<int> horizontalLines; // y of the grid rows inside the tile
};
PaperStripGeometry ComputePaperStrip(int width);

// The control's rectangles for a client of width x height pixels.
struct RecorderLayout {
    RecorderRect client{};
    RecorderRect scaleStrip{}; // (0, 0, W, 80)
    RecorderRect chart{};      // (0, 80, W, H): everything below the scale
    RecorderRect paper{};      // where traces are drawn: the paper's columns, the chart's rows
    PaperStripGeometry strip;
};
RecorderLayout ComputeRecorderLayout(int width, int height);

// Seconds of time the chart shows when the paper runs at `speed` mm/s: the chart's physical
// height from the screen's physical height and pixel height. A screen that reports no physical
// size counts as 96 pixels per inch.
double VisibleSpanSeconds(int chartPixels, double screenMillimetres, int screenPixels,
                          double speed = kNominalPaperSpeed);

// The rectangle and view moved apart by 20 % about their centres (edges at centre +/- 1.2 x
// half-size; the view's times and values alike).
RecorderRect EnlargeRect(const RecorderRect& r);
RecorderView EnlargeView(const RecorderView& v);

// Fractions of a point on the paper: 0 at the left (bottom) edge, 1 at the right (top) edge.
// 0 for a paper without width (height).
double HorizontalFraction(const RecorderRect& paper, int x);
double VerticalFraction(const RecorderRect& paper, int y);

// --- The time window ------------------------------------------------------------------------

// The vertical offset of the paper pattern for a view ending at `end`: -(fraction of the day of
// end) x chart height / span (days).
double PaperPhase(double end, double spanDays, int chartHeight);
// The tile row at the chart's top edge: trunc(phase) AND 63.
int PaperPhaseRow(double phase);
// Moves the view to end at `end` with its span kept; `phase` becomes the paper phase of the move
// (computed with the span before it).
void ScrollView(RecorderView& view, double end, int chartHeight, double& phase);
// One paper feed step towards `now`: the end becomes 0.9 x end + 0.1 x now.
double FeedStepEnd(const RecorderView& view, double now);
// The time axis zoomed about the view's centre by `factor` (half-span at least 1 ms).
void ZoomTime(RecorderView& view, double factor);
// One momentum tick: the momentum decays by 0.75 and is dropped below 5 ms. Answers the decayed
// momentum (0 when it stopped).
double DecayMomentum(double momentum);
// The end time of a pan: view-at-down end + its span x (fraction at down - current fraction).
double PanEnd(const RecorderView& atDown, double downFraction, double currentFraction);
// The pan's momentum (days per feed tick) from its step between two pointer events elapsedMs
// apart: the step itself when they came within a tick, else its share of one tick.
double PanMomentum(double step, uint64_t elapsedMs, int tickMs);
// A pointer at rest this long before the release ends the pan without coasting.
inline constexpr int kPanRestMs = 100;

// The zoom to a selection rectangle: nothing for a rectangle 4 pixels wide or high or less.
// Otherwise the value fractions fx1 ... fx2 of its left and right edges and the time window
// t0 + span x fy2 ... t0 + span x fy1 (fy1 of the top edge).
struct ZoomFractions {
    double fx1, fy1, fx2, fy2;
};
bool ZoomRectangleFractions(const RecorderRect& selection, const RecorderRect& paper,
                            ZoomFractions& out);
void ZoomViewToFractions(RecorderView& view, const ZoomFractions& f);
// The block's scale window becomes L + (H - L) x fx1 ... L + (H - L) x fx2.
void ZoomBlockToFractions(ChannelParameterBlock& block, const ZoomFractions& f);

// The rectangle between two points, normalised and clipped to `clip`.
RecorderRect SelectionRectangle(int x1, int y1, int x2, int y2, const RecorderRect& clip);

// --- Time lines -------------------------------------------------------------------------------

struct TimeLine {
    int y;
    double labelTime; // DayNumber (UTC) of the label
};
struct TimeLines {
    int fontHeight = 11;
    int fontWidth = 4;
    double tickSeconds = 10.0; // the interval after the adjustment
    std::vector<TimeLine> lines;
};
// The dotted time lines of the chart for the view, with the tick interval `tickSeconds` (kept
// between drawings) halved or doubled until the lines lie 10 to 25 label heights apart. Nothing
// for a chart smaller than 16 pixels either way. A line's y is where the traces draw its time.
TimeLines ComputeTimeLines(const RecorderRect& chart, const RecorderView& view, double tickSeconds);

// --- Traces -------------------------------------------------------------------------------------

// What the block's colour word (byte 28) makes of a trace.
struct TraceStyle {
    uint32_t bandColour; // brighten(lighten(c), 1.5)
    uint32_t lineColour; // brighten(c, 0.9)
    int lineWidth;       // e AND 15 (0: the thinnest line)
    int widening;        // ((e >> 1) AND 7) + 3 selected, + 1 otherwise
    int dotRadius;       // 2 for width 0, 2 x width for 1..3, 6 above
};
TraceStyle TraceStyleOf(uint32_t colourWord, bool selected);

// The view of one channel: the window's times with the block's scale window as values (an empty
// or unusable scale window becomes 0 ... 1).
RecorderView ChannelView(const RecorderView& window, const ChannelParameterBlock& block);

// Empty bins in a row beyond which the trace breaks: those of 16 pixels of paper height.
int GapLimitBins(int paperHeight);

// One unbroken piece of a trace: its mean points, and at the same heights the smallest and
// largest values.
struct TraceRun {
    std::vector<RecorderPoint> mean;
    std::vector<RecorderPoint> low;
    std::vector<RecorderPoint> high;
};
// The trace of the bins over the enlarged paper `enlarged` (R') for the enlarged channel view
// (view'), with the runs broken at more than `gapLimit` empty bins. Fills the drawing's points,
// point-to-bin table, count and rectangle, as the hit test uses them.
std::vector<TraceRun> BuildTrace(const std::array<RecorderBin, kRecorderBinCount>& bins,
                                 const RecorderRect& enlarged, const RecorderView& enlargedView,
                                 int gapLimit, RecorderDrawing& drawing);

// --- Hit test ---------------------------------------------------------------------------------

// Half-width of the catch rectangle around a trace point.
int CatchWidth(int paperWidth, bool selected);
struct TraceHit {
    int slot = -1;
    int point = -1; // index into the drawing's points
    int bin = -1;   // -1: the channel without a bin
};
// The first trace point (slot order, then point order) whose rectangle (x - w, y - 3, x + w,
// y + 3) holds (x, y). drawings[slot] is null for an empty slot.
TraceHit HitTestTraces(const std::vector<const RecorderDrawing*>& drawings, int selectedSlot,
                       int paperWidth, int x, int y);

// --- Hover readout --------------------------------------------------------------------------

// The readout's two texts: the bin's first sample time (date and time with milliseconds), and
// for a bin with data "smallest ... largest unit" when it holds several samples spread by at
// least the block's step, else "mean unit".
struct ReadoutTexts {
    std::u16string time;
    std::u16string value;
};
ReadoutTexts ReadoutTextsOf(const RecorderBin& bin, const ChannelParameterBlock& block,
                            int languageIndex, double localOffset);

// Where the readout box goes for the point (x, y) with a first text `textWidth` pixels wide.
struct ReadoutBox {
    int fontHeight;
    int fontWidth;
    int anchorX;       // the texts start (left aligned) or end (right aligned) here
    int middleY;       // the first text stands on it, the second hangs below it
    bool rightAligned; // the box extends to the left of the point
    RecorderRect box;  // the rounded rectangle
    int farX;          // the far end of the first text
};
ReadoutBox PlaceReadout(int x, int y, int textWidth, const RecorderRect& paper, int chartTop);

// --- Clipboard --------------------------------------------------------------------------------

// The picture size of a copy: the client size for 0, else width = low word, height = high word,
// each limited to 16 ... 5120.
struct PictureSize {
    int width;
    int height;
};
PictureSize CopyPictureSize(uint32_t size, int clientWidth, int clientHeight);
// The part of the back buffer a copy takes: the paper without 16 pixels at top and bottom.
RecorderRect CopySourceRect(const RecorderRect& paper);
