// Drawing of one channel block as a horizontal scale with QPainter: background, switch points
// with hysteresis bands and window fills, ticks and labels, name and unit, the value bar and the
// needle, the switching output lamps, and in the recorder style the text line. The positions
// come from scale_geometry.h; these functions only paint them. Drawing happens in logical pixels,
// so a back buffer with a device pixel ratio above 1 gets a sharp picture of the same layout.
// Fonts ask for "Arial Unicode MS" first, with metric-compatible fallbacks.
// Call from the thread that owns the painter (normally the UI thread).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <QFont>
#include <QString>

#include "params/channel_parameter_block.h"
#include "params/scale_geometry.h"
#include "platform/result.h"

class QPainter;

// Colours of the scale (0x00BBGGRR).
inline constexpr uint32_t kScaleBackgroundGrey = 0xDFDFDF;
inline constexpr uint32_t kScaleWhite = 0xFFFFFF;
inline constexpr uint32_t kLampBackgroundDark = 0xCBCBCB;
inline constexpr uint32_t kMinorTickGrey = 0x7F7F7F;
inline constexpr uint32_t kUnassignedLampGrey = 0x9F9F9F;
inline constexpr uint32_t kSwitchPointColours[kSwitchPointCount] = {0x7B6FFF, 0x5FB2BF, 0xFF8F0F};

// The fill colour of the channel (scaleColour without its top byte).
uint32_t ChannelColour(const ChannelParameterBlock& block);

// A font of the scale: `height` is the cell height in pixels (ascent plus descent), `width` the
// average character width (0: the face's own), `weight` 100..900.
QFont ScaleFont(int height, int width, int weight);

// Main style into `client`; the layout gets the axis and the switch point rectangles.
// E_POINTER for a block without its signature, E_INVALIDARG for an inactive painter or an empty
// client rectangle; nothing is drawn then and the layout is left as it was.
Result DrawMain(const ChannelParameterBlock& block, QPainter& painter, const LayoutRect& client,
                ScaleLayout& layout, int languageIndex);

// Recorder style: the upper half carries the text line (value, name and `windowText`), the lower
// half the scale. Same answers as DrawMain.
Result DrawRecorder(const ChannelParameterBlock& block, QPainter& painter, const LayoutRect& client,
                    std::u16string_view windowText, ScaleLayout& layout, int languageIndex);

// The recorder style's value text ("value unit") and the left edge it is drawn from, at the
// right end of the text line; the name and the window text are placed by that edge.
struct RecorderValueText {
    QString text;
    int left = 0;
};
RecorderValueText PlaceRecorderValueText(const ChannelParameterBlock& block,
                                         const LayoutRect& client, int languageIndex);
// How far left of its edge the value text's marks may reach (the name is cut this far left of
// the value).
inline constexpr int kRecorderValueInkReach = 8;

// Where the lamps and their labels go for the lamp area `area` and labels `labelWidth` pixels
// wide: the discs of ComputeLampGeometry, each label beside its disc on the lamp background and
// never on a disc. Side by side the labels sit left of their discs ("S1 ●  S2 ●", lamp 2 at the
// area's right end and lamp 1 moved left to make room); stacked, right of them. The background
// covers the area and the labels.
struct LampPlacement {
    LayoutRect background;
    std::array<LayoutRect, 2> discs{};  // bounding squares
    std::array<LayoutRect, 2> labels{}; // empty when there is no room for a disc
    int diameter = 0;
    bool sideBySide = true;
};
LampPlacement PlaceLamps(const LayoutRect& area, int labelWidth);

// The two switching output lamps in `area` (see PlaceLamps): lamp k is on when bit k-1
// of `mask` and bit 3+k of `switchState` are set, assigned but off when only the mask bit is set,
// and grey when not assigned; each is labelled S1 or S2. Drawn from a picture the calling thread
// keeps per area, pixel ratio, colour and lamp state where the lamps' background lies on whole
// device pixels (their pixels are then those of DrawLampsAnew), else drawn anew.
void DrawLamps(const ChannelParameterBlock& block, QPainter& painter, const LayoutRect& area,
               uint8_t mask, uint8_t switchState);
// The same lamps rasterised from their shapes and texts, without a kept picture.
void DrawLampsAnew(const ChannelParameterBlock& block, QPainter& painter, const LayoutRect& area,
                   uint8_t mask, uint8_t switchState);
