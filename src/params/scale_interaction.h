// What the user's actions on a scale do to the channel's block: the hit test of the switch point
// parts, dragging a band or a window edge (with snapping and the window pushes), panning and
// zooming the shown window, the blink step of the selection, and the inline editor's initial
// texts and the clamps of its ten modes. Pure functions of the block, the last drawing's layout
// and the pointer position, without Qt; the scale control calls them from its event handlers.
// Any thread may call them on a block it owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "params/channel_parameter_block.h"
#include "params/scale_geometry.h"

// The part of a switch point under the pointer: for i = 0, 1, 2 whose switchFlags has 0x20
// (adjustable) and whose enable bit is set in switchState, parts j = 0..4 in that order; each
// recorded rectangle grown by 4 pixels on every side; the first hit wins. Empty rectangles (parts
// not drawn) are never hit.
struct ScaleHit {
    int point = 0;
    int part = 0;
    int offsetX = 0; // pointer minus the rectangle's left
    int offsetY = 0; // pointer minus the rectangle's top
};
std::optional<ScaleHit> HitTest(const ChannelParameterBlock& block, const ScaleLayout& layout,
                                int x, int y);

// Clears the selected and highlight bits of every switch point; true when one was set.
bool DeselectAll(ChannelParameterBlock& block);

// The value rounded to the nearest multiple of the step, halves away from zero:
// int((v + step/2) / step) * step for v >= 0, int((v - step/2) / step) * step below. A step that
// is not positive and finite leaves the value as it is.
double SnapToStep(double value, double step);

// Position of the pointer along the axis: (x - left) / max(1, width), clamped to [0, 1].
double AxisFraction(const LayoutRect& axis, int x);

// One pointer move while dragging part `part` of switch point `point` to x:
// - the band moves both values by (f - dragFraction) * span, unsnapped, kept inside the window;
//   nothing while that is less than one step (dragFraction is then kept);
// - a low-edge handle (1, 3) and a high-edge handle (2, 4) set the snapped value; outside window
//   mode both values, in window mode the edge, pushing the other edge so that the window stays
//   at least one step wide and inside the shown window.
// When a value changed, the switch point's highlight bit is set and the answer is true.
bool DragSwitchPoint(ChannelParameterBlock& block, int point, int part, int x,
                     const LayoutRect& axis, float& dragFraction);

// One pointer move while panning: the window, its span kept, starts at
// pressWindowFrom + span * (pressX - x) / width and is held inside the range.
void PanWindow(ChannelParameterBlock& block, float pressWindowFrom, int pressX, int x,
               const LayoutRect& axis);

// One wheel event of `delta` units: any positive delta zooms in by 1.05 (the span divided), any
// negative one out, about the middle; the window ends are then held inside the range, and an end
// that comes within 1/100000 of the range's span of the range's end is put on it exactly. False
// (nothing changed) for a delta of 0.
bool ZoomWindow(ChannelParameterBlock& block, int delta);

// The blink step for the new blink phase. For each enabled switch point: a selected one's
// highlight follows the phase while the control has the focus, and without focus the selection
// and highlight are cleared; an unselected but highlighted one loses its highlight. True when a
// bit changed (a repaint is due).
bool BlinkSwitchPoints(ChannelParameterBlock& block, bool phase, bool focused);

// The switch point's values pulled into the window (after its enable bit was toggled):
// lowValue = max(windowFrom, min(lowValue, windowTo - step)), highValue = windowFrom + step when
// min(highValue, windowTo) < windowFrom + step, else min(highValue, windowTo).
void PullSwitchPointIntoWindow(ChannelParameterBlock& block, int point);

// The inline editor.
enum EditorMode : int {
    kEditNone = 0,
    kEditHysteresis = 1,
    kEditOnDelay = 2,
    kEditOffDelay = 3,
    kEditScaleName = 4,
    kEditUnit = 5,
    kEditWindowFrom = 6,
    kEditWindowTo = 7,
    kEditRangeFrom = 8,
    kEditRangeTo = 9,
    kEditScaleStep = 10,
};
inline constexpr int kEditorHeight = 24;
inline constexpr int kEditorControlId = 1001;
inline constexpr int kEditorTextLimit = 254; // characters read back from the editor
inline constexpr int32_t kMaxDelayMs = 86400000;

// 256 for the scale name, 64 for the unit, 128 for every other mode.
int EditorWidth(int mode);

// The editor's top-left corner: x raised to 0, then set to clientWidth - width when the editor
// would pass the right edge; y likewise with the editor's height of 24.
LayoutPoint ClampEditorPosition(int x, int y, int width, int clientWidth, int clientHeight);

// The text the editor opens with: values as FormatValue (cut to 31 characters) with one space and
// the unit, the delays as "%ld ms", the name and the unit as they are. `point` is the switch
// point of modes 1-3 (the selected one).
std::u16string EditorInitialText(const ChannelParameterBlock& block, int mode, int point,
                                 int languageIndex);

// The switch point the editor of modes 1-3 works on: the selected index, 3 taken as 2.
int EditorSwitchPoint(int selectedIndex);

enum class EditOutcome {
    Unchanged, // the result equals what was stored (or the mode is unknown): only a commit
    Changed,   // the block changed: mark a change
    Refused,   // the input would break the block (see modes 8 and 9): nothing changed
};

// Applies the editor's text, read with ParseValueText, by mode:
// 1 hysteresis = min(v, span / 4), 0 when negative; 2, 3 the delay = v truncated to a 32-bit
// integer, anything that read as unsigned exceeds 86 400 000 (negative inputs included) becomes
// 86 400 000; 4, 5 the name or unit (always a change); 6 windowFrom = min(v, windowTo - step), at
// least rangeFrom; 7 windowTo = max(v, windowFrom + step), at most rangeTo; 8 (9) rangeFrom
// (rangeTo) and windowFrom (windowTo) = v, every switch point's values then held inside the
// range; 10 scaleStep = min(v, span / 2), at least span / 10000.
// Modes 8 and 9 refuse a value that is not finite or would leave the range empty or inverted
// (rangeFrom >= rangeTo); when the window end they move passes the other window end, the other
// end becomes the range's end, so the window is never inverted.
EditOutcome ApplyEditorText(ChannelParameterBlock& block, int mode, int point,
                            std::u16string_view text);
