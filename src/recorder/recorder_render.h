// The line recorder's drawing with QPainter: the paper pattern, the paper copied into the back
// buffer at the feed's phase, the dotted time lines with their date and time labels, the shaded
// edges, one trace per channel (min/max band and mean line, dots for lone bins), the hover
// readout and the zoom rectangle. Positions come from recorder_geometry.h; these functions only
// paint them, in logical pixels (a back buffer with a device pixel ratio above 1 gets the same
// picture, sharper). Call from the thread that owns the images and stores (the UI thread).
#pragma once

#include <optional>
#include <vector>

#include <QImage>

#include "params/channel_parameter_block.h"
#include "platform/result.h"
#include "recorder/recorder_data_store.h"
#include "recorder/recorder_geometry.h"

class QPainter;

// A polyline of one-pixel, non-antialiased, flat-capped lines through logical points scaled by
// `ratio`, set in `clip` (device pixels, within the buffer) of `buffer` (32 bits a pixel) in the
// opaque `colour`: the pixels QPainter::drawPolyline sets there with a solid cosmetic pen of
// width 1 and a world transform scaling by `ratio`, clipped to `clip`, but without its stroker.
void DrawThinPolyline(QImage& buffer, const QPoint* points, int count, qreal ratio,
                      const QRect& clip, QRgb colour);

// The inside of a polygon through logical points scaled by `ratio`, under the odd-even rule, set
// in `clip` (device pixels, within the buffer) of `buffer` (32 bits a pixel) in the opaque
// `colour`: the pixels QPainter::drawPolygon sets there with a solid brush, no pen, no
// antialiasing and a world transform scaling by `ratio`, clipped to `clip`.
void FillPolygonSpans(QImage& buffer, const QPoint* points, int count, qreal ratio,
                      const QRect& clip, QRgb colour);

// The grey levels of the recorder's pens: 0 for pen 0, 16k - 1 for pen k = 1 ... 15.
int GreyPenLevel(int k);

// The paper tile (width x 64 logical pixels) of the strip geometry, at the pixel ratio.
QImage BuildPaperStrip(const PaperStripGeometry& strip, qreal devicePixelRatio = 1.0);

struct RecorderChannelToDraw {
    RecorderDataStore* store = nullptr;
    ChannelParameterBlock block{}; // a copy taken for this drawing
    bool selected = false;
};

struct RecorderHover {
    RecorderBin bin{};
    RecorderPoint point{};
    ChannelParameterBlock block{}; // of the selected channel: unit, format, step
};

struct RecorderScene {
    RecorderLayout layout;
    const QImage* paperStrip = nullptr;
    double paperPhase = 0.0;
    RecorderView view{};
    double tickSeconds = 10.0;
    std::vector<RecorderChannelToDraw> channels; // in drawing order: the selected one last
    std::optional<RecorderHover> hover;
    std::optional<RecorderRect> zoomRectangle;
    int languageIndex = 0;
    double localOffset = 0.0;
};

struct RecorderRenderResult {
    double tickSeconds = 10.0; // the interval to keep for the next drawing
    bool hoverDrawn = false;
};

// Renders the scene below the scale strip into `buffer` (32 bits a pixel), as drawing the paper
// and then each channel in turn with DrawChannel would; the channels' bins are built and their
// traces painted on a few pool workers while the calling thread waits. E_HANDLE for a null
// buffer, one of another depth or a missing paper tile; S_OK otherwise (a channel whose bins
// cannot be built is left out).
Result RenderRecorder(QImage& buffer, const RecorderScene& scene, RecorderRenderResult& result);

// The chart's shaded top and bottom edges, XORed into `buffer` (32 bits a pixel) at its pixel
// ratio: the eight rows at either edge, between the paper margins, with the greys of pens 15, 13,
// ... 1 from the edge inwards, as one-pixel raster-op lines at those rows would leave them.
void ShadeRecorderEdges(QImage& buffer, const RecorderLayout& layout);

// One channel's trace over `paper` (within the painter's clip) for the window's view: aggregates
// the store's bins over the enlarged view and records the trace points in the store's drawing.
// The result of BuildBins (negative: nothing drawn).
Result DrawChannel(QPainter& painter, RecorderDataStore& store, const ChannelParameterBlock& block,
                   const RecorderView& window, const RecorderRect& paper, bool selected);
