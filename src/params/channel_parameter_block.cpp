#include "params/channel_parameter_block.h"

#include <cstring>

#include "platform/text_codec.h"

namespace {

void StoreText(char* field, size_t size, std::u16string_view text)
{
    std::memset(field, 0, size);
    const std::string encoded = EncodeWindows1252(text, size - 1);
    std::memcpy(field, encoded.data(), encoded.size());
}

std::u16string LoadText(const char* field, size_t size)
{
    return DecodeWindows1252(reinterpret_cast<const uint8_t*>(field), size - 1);
}

} // namespace

ChannelParameterBlock ZeroBlock()
{
    ChannelParameterBlock block;
    std::memset(&block, 0, sizeof block);
    return block;
}

void SetBlockDefaults(ChannelParameterBlock& block)
{
    block = ZeroBlock();
    block.signature = kBlockSignature;
    block.windowFrom = 0.0f;
    block.windowTo = 1.0f;
    block.scaleStep = 0.01f;
    block.channelTypeCode = 0x44;
    block.scaleColour = 0x200000FF;
    block.featureFlags = 0x20004708;
    block.valueFormat = 3;
    SetUnitText(block, u"x");
    SetScaleName(block, u"Norm");
    for (size_t i = 0; i < kSwitchPointCount; ++i) {
        SwitchPoint& point = block.switchPoints[i];
        point.lowValue = point.highValue = static_cast<float>(i) * 0.25f;
        point.switchFlags = kSwitchAdjustable;
        point.outputAssignment = 1;
    }
    block.rangeFrom = 0.0f;
    block.rangeTo = 1.0f;
    block.deviceF8 = 0.0f;
    block.deviceFC = 1.0f;
}

ChannelParameterBlock DefaultBlock()
{
    ChannelParameterBlock block;
    SetBlockDefaults(block);
    return block;
}

void ClearBlock(ChannelParameterBlock& block)
{
    block = ZeroBlock();
    block.signature = kBlockSignature;
}

Result CheckBlock(const ChannelParameterBlock& block)
{
    return IsValidBlock(block) ? S_OK : E_FAIL;
}

Result CopyBlock(const ChannelParameterBlock& source, ChannelParameterBlock& destination)
{
    if (!IsValidBlock(source))
        return E_INVALIDARG;
    std::memcpy(&destination, &source, sizeof destination);
    return S_OK;
}

float GetWindowSpan(const ChannelParameterBlock& block)
{
    return block.windowTo - block.windowFrom;
}
float GetRangeSpan(const ChannelParameterBlock& block)
{
    return block.rangeTo - block.rangeFrom;
}
float GetCurrentValue(const ChannelParameterBlock& block)
{
    return block.currentValue;
}

Result SetCurrentValue(ChannelParameterBlock& block, float x)
{
    float stored = x;
    if (stored > block.rangeTo)
        stored = block.rangeTo;
    if (stored < block.rangeFrom)
        stored = block.rangeFrom;
    block.currentValue = stored;
    // A NaN compares unequal to itself: it was stored unchanged all the same.
    return (stored == x || (stored != stored && x != x)) ? S_FALSE : S_OK;
}

void ResetWindowToRange(ChannelParameterBlock& block)
{
    block.windowFrom = block.rangeFrom;
    block.windowTo = block.rangeTo;
}

std::u16string GetUnitText(const ChannelParameterBlock& block)
{
    return LoadText(block.unitText, kUnitTextSize);
}
std::u16string GetScaleName(const ChannelParameterBlock& block)
{
    return LoadText(block.scaleName, kScaleNameSize);
}
void SetUnitText(ChannelParameterBlock& block, std::u16string_view text)
{
    StoreText(block.unitText, kUnitTextSize, text);
}
void SetScaleName(ChannelParameterBlock& block, std::u16string_view text)
{
    StoreText(block.scaleName, kScaleNameSize, text);
}

uint8_t GetAssignedOutputs(const ChannelParameterBlock& block)
{
    uint8_t outputs = 0;
    for (size_t k = 0; k < kSwitchPointCount; ++k) {
        if (block.switchState & (1u << k))
            outputs |= block.switchPoints[k].outputAssignment & 3;
    }
    return outputs;
}
