#include "params/scale_interaction.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "params/value_format.h"
#include "platform/text_codec.h"

namespace {

constexpr size_t kValueTextLimit = 31;

bool IsEnabled(const ChannelParameterBlock& block, int point)
{
    return (block.switchState & (1u << point)) != 0;
}

bool IsWindowMode(const SwitchPoint& point)
{
    return (point.switchFlags & kSwitchWindowMode) != 0;
}

std::u16string Cut(std::u16string_view text, size_t limit)
{
    return std::u16string(CutUtf16(text, limit));
}

std::u16string ValueAndUnit(const ChannelParameterBlock& block, float value, int languageIndex)
{
    return Cut(FormatValue(block, block.valueFormat, value, languageIndex), kValueTextLimit) +
           u" " + GetUnitText(block);
}

std::u16string DelayText(int32_t delayMs)
{
    const std::string digits = std::to_string(delayMs) + " ms";
    return std::u16string(digits.begin(), digits.end());
}

// The value truncated toward zero to a 32-bit integer; beyond the type's range it saturates and
// a NaN gives 0, where the conversion would otherwise be undefined.
int32_t TruncateToInt32(double v)
{
    if (std::isnan(v))
        return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<int32_t>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(std::clamp(std::trunc(v), lo, hi));
}

EditOutcome Store(float& field, double value)
{
    const float stored = static_cast<float>(value);
    if (stored == field)
        return EditOutcome::Unchanged;
    field = stored;
    return EditOutcome::Changed;
}

void ClampSwitchPointsToRange(ChannelParameterBlock& block)
{
    for (SwitchPoint& sp : block.switchPoints) {
        for (float* value : {&sp.lowValue, &sp.highValue}) {
            float v = std::min(*value, block.rangeTo);
            if (v < block.rangeFrom)
                v = block.rangeFrom;
            *value = v;
        }
    }
}

} // namespace

std::optional<ScaleHit> HitTest(const ChannelParameterBlock& block, const ScaleLayout& layout,
                                int x, int y)
{
    for (int i = 0; i < static_cast<int>(kSwitchPointCount); ++i) {
        if ((block.switchPoints[i].switchFlags & kSwitchAdjustable) == 0 || !IsEnabled(block, i))
            continue;
        for (int j = 0; j < kSwitchPartCount; ++j) {
            const LayoutRect& rect = layout[SwitchPartRect(i, j)];
            if (rect.IsEmpty() || !rect.Grown(4).Contains(x, y))
                continue;
            return ScaleHit{i, j, x - rect.left, y - rect.top};
        }
    }
    return std::nullopt;
}

bool DeselectAll(ChannelParameterBlock& block)
{
    bool changed = false;
    for (SwitchPoint& sp : block.switchPoints) {
        if (sp.switchFlags & (kSwitchSelected | kSwitchHighlight))
            changed = true;
        sp.switchFlags &= static_cast<uint8_t>(~(kSwitchSelected | kSwitchHighlight));
    }
    return changed;
}

double SnapToStep(double value, double step)
{
    if (!(step > 0.0) || !std::isfinite(step) || !std::isfinite(value))
        return value;
    const double half = step / 2.0;
    const double n =
        value >= 0.0 ? std::trunc((value + half) / step) : std::trunc((value - half) / step);
    return n * step;
}

double AxisFraction(const LayoutRect& axis, int x)
{
    const double width = std::max(1, axis.Width());
    return std::clamp((x - axis.left) / width, 0.0, 1.0);
}

bool DragSwitchPoint(ChannelParameterBlock& block, int point, int part, int x,
                     const LayoutRect& axis, float& dragFraction)
{
    if (point < 0 || point >= static_cast<int>(kSwitchPointCount))
        return false;
    SwitchPoint& sp = block.switchPoints[point];
    const float oldLow = sp.lowValue;
    const float oldHigh = sp.highValue;
    const double from = block.windowFrom;
    const double to = block.windowTo;
    const double span = to - from;
    const double step = block.scaleStep;
    const double f = AxisFraction(axis, x);
    const double v = from + f * span;
    const double snapped = SnapToStep(v, step);

    if (part == kPartBand) {
        double delta = (f - dragFraction) * span;
        if (std::fabs(delta) < step)
            return false;
        if (sp.lowValue + delta < from)
            delta = from - sp.lowValue;
        if (sp.highValue + delta > to)
            delta = to - sp.highValue;
        dragFraction = static_cast<float>(f);
        sp.lowValue = static_cast<float>(sp.lowValue + delta);
        sp.highValue = static_cast<float>(sp.highValue + delta);
    } else if (part == kPartUpperLeft || part == kPartLowerLeft) {
        if (!IsWindowMode(sp)) {
            sp.lowValue = sp.highValue = static_cast<float>(snapped);
        } else if (snapped <= sp.highValue - step) {
            sp.lowValue = static_cast<float>(snapped);
        } else {
            // The low edge pushes the high edge ahead of it, one step apart, up to the window end.
            const double high = std::min(snapped + step, to);
            sp.highValue = static_cast<float>(high);
            sp.lowValue = static_cast<float>(snapped >= high - step ? high - step : snapped);
        }
    } else if (part == kPartUpperRight || part == kPartLowerRight) {
        if (!IsWindowMode(sp)) {
            sp.lowValue = sp.highValue = static_cast<float>(snapped);
        } else if (snapped >= sp.lowValue + step) {
            sp.highValue = static_cast<float>(snapped);
        } else {
            const double low = std::max(snapped - step, from);
            sp.lowValue = static_cast<float>(low);
            sp.highValue = static_cast<float>(snapped < low + step ? low + step : snapped);
        }
    } else {
        return false;
    }
    if (sp.lowValue == oldLow && sp.highValue == oldHigh)
        return false;
    sp.switchFlags |= kSwitchHighlight;
    return true;
}

void PanWindow(ChannelParameterBlock& block, float pressWindowFrom, int pressX, int x,
               const LayoutRect& axis)
{
    const double span = static_cast<double>(block.windowTo) - block.windowFrom;
    const double width = axis.Width() > 0 ? axis.Width() : 1;
    const double from = pressWindowFrom + span * (pressX - x) / width;
    double windowFrom = from;
    double windowTo = from + span;
    if (block.rangeFrom > from) {
        windowFrom = block.rangeFrom;
        windowTo = windowFrom + span;
    }
    if (block.rangeTo < windowTo) {
        windowFrom = block.rangeTo - span;
        windowTo = block.rangeTo;
    }
    block.windowFrom = static_cast<float>(windowFrom);
    block.windowTo = static_cast<float>(windowTo);
}

bool ZoomWindow(ChannelParameterBlock& block, int delta)
{
    if (delta == 0)
        return false;
    const double span = static_cast<double>(block.windowTo) - block.windowFrom;
    const double newSpan = delta > 0 ? span / 1.05 : span * 1.05;
    const double g = (newSpan - span) / 2.0;
    double from = block.windowFrom - g;
    double to = block.windowTo + g;
    // The window ends are single floats: zooming back out by as many steps as went in lands a
    // rounding error away from the range's ends (7.45e-9 for 0), which would be written to the
    // device as the window. An end that close to the range's end is the range's end.
    const double close = (static_cast<double>(block.rangeTo) - block.rangeFrom) * 1e-5;
    if (from < block.rangeFrom + close)
        from = block.rangeFrom;
    if (to > block.rangeTo - close)
        to = block.rangeTo;
    block.windowFrom = static_cast<float>(from);
    block.windowTo = static_cast<float>(to);
    return true;
}

bool BlinkSwitchPoints(ChannelParameterBlock& block, bool phase, bool focused)
{
    bool changed = false;
    for (int i = 0; i < static_cast<int>(kSwitchPointCount); ++i) {
        if (!IsEnabled(block, i))
            continue;
        uint8_t& flags = block.switchPoints[i].switchFlags;
        const uint8_t before = flags;
        if (flags & kSwitchSelected) {
            if (!focused)
                flags &= static_cast<uint8_t>(~(kSwitchSelected | kSwitchHighlight));
            else if (phase)
                flags |= kSwitchHighlight;
            else
                flags &= static_cast<uint8_t>(~kSwitchHighlight);
        } else {
            flags &= static_cast<uint8_t>(~kSwitchHighlight);
        }
        changed = changed || flags != before;
    }
    return changed;
}

void PullSwitchPointIntoWindow(ChannelParameterBlock& block, int point)
{
    if (point < 0 || point >= static_cast<int>(kSwitchPointCount))
        return;
    SwitchPoint& sp = block.switchPoints[point];
    const float from = block.windowFrom;
    const float to = block.windowTo;
    const float step = block.scaleStep;
    sp.lowValue = std::max(from, std::min(sp.lowValue, to - step));
    const float high = std::min(sp.highValue, to);
    sp.highValue = high < from + step ? from + step : high;
}

int EditorWidth(int mode)
{
    switch (mode) {
    case kEditScaleName: return 256;
    case kEditUnit: return 64;
    default: return 128;
    }
}

LayoutPoint ClampEditorPosition(int x, int y, int width, int clientWidth, int clientHeight)
{
    x = std::max(x, 0);
    if (x + width > clientWidth)
        x = clientWidth - width;
    y = std::max(y, 0);
    if (y + kEditorHeight > clientHeight)
        y = clientHeight - kEditorHeight;
    return {x, y};
}

int EditorSwitchPoint(int selectedIndex)
{
    return std::clamp(selectedIndex, 0, static_cast<int>(kSwitchPointCount) - 1);
}

std::u16string EditorInitialText(const ChannelParameterBlock& block, int mode, int point,
                                 int languageIndex)
{
    const SwitchPoint& sp = block.switchPoints[EditorSwitchPoint(point)];
    switch (mode) {
    case kEditHysteresis: return ValueAndUnit(block, sp.hysteresis, languageIndex);
    case kEditOnDelay: return DelayText(sp.onDelayMs);
    case kEditOffDelay: return DelayText(sp.offDelayMs);
    case kEditScaleName: return GetScaleName(block);
    case kEditUnit: return GetUnitText(block);
    case kEditWindowFrom: return ValueAndUnit(block, block.windowFrom, languageIndex);
    case kEditWindowTo: return ValueAndUnit(block, block.windowTo, languageIndex);
    case kEditRangeFrom: return ValueAndUnit(block, block.rangeFrom, languageIndex);
    case kEditRangeTo: return ValueAndUnit(block, block.rangeTo, languageIndex);
    case kEditScaleStep: return ValueAndUnit(block, block.scaleStep, languageIndex);
    default: return {};
    }
}

EditOutcome ApplyEditorText(ChannelParameterBlock& block, int mode, int point,
                            std::u16string_view text)
{
    SwitchPoint& sp = block.switchPoints[EditorSwitchPoint(point)];
    const double v = ParseValueText(text);
    const double span = static_cast<double>(block.windowTo) - block.windowFrom;
    const double step = block.scaleStep;
    switch (mode) {
    case kEditHysteresis: {
        const double limited = std::min(v, span / 4.0);
        return Store(sp.hysteresis, limited < 0.0 ? 0.0 : limited);
    }
    case kEditOnDelay:
    case kEditOffDelay: {
        int32_t n = TruncateToInt32(v);
        if (static_cast<uint32_t>(n) > static_cast<uint32_t>(kMaxDelayMs))
            n = kMaxDelayMs;
        int32_t& field = mode == kEditOnDelay ? sp.onDelayMs : sp.offDelayMs;
        if (field == n)
            return EditOutcome::Unchanged;
        field = n;
        return EditOutcome::Changed;
    }
    case kEditScaleName: SetScaleName(block, text); return EditOutcome::Changed;
    case kEditUnit: SetUnitText(block, text); return EditOutcome::Changed;
    case kEditWindowFrom: {
        double from = std::min(v, block.windowTo - step);
        if (from < block.rangeFrom)
            from = block.rangeFrom;
        return Store(block.windowFrom, from);
    }
    case kEditWindowTo: {
        double to = std::max(v, block.windowFrom + step);
        if (to > block.rangeTo)
            to = block.rangeTo;
        return Store(block.windowTo, to);
    }
    case kEditRangeFrom:
    case kEditRangeTo: {
        const float value = static_cast<float>(v);
        const bool isFrom = mode == kEditRangeFrom;
        if (value == (isFrom ? block.rangeFrom : block.rangeTo))
            return EditOutcome::Unchanged;
        if (!std::isfinite(value) || (isFrom ? value >= block.rangeTo : value <= block.rangeFrom))
            return EditOutcome::Refused;
        if (isFrom) {
            block.rangeFrom = block.windowFrom = value;
            if (block.windowTo <= block.windowFrom)
                block.windowTo = block.rangeTo;
        } else {
            block.rangeTo = block.windowTo = value;
            if (block.windowFrom >= block.windowTo)
                block.windowFrom = block.rangeFrom;
        }
        ClampSwitchPointsToRange(block);
        return EditOutcome::Changed;
    }
    case kEditScaleStep: {
        double s = std::min(v, span / 2.0);
        if (s < span / 10000.0)
            s = span / 10000.0;
        return Store(block.scaleStep, s);
    }
    default: return EditOutcome::Unchanged;
    }
}
