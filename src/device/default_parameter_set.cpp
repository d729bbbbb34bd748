/*
 * Builds a parameter file image in memory from constexpr tables and applies it to device records.
 * BuildDefaultSet writes the file header and then one packed block per table entry, and
 * DefaultParameterSet keeps the result in a static array. ProgramModule lists a span over that
 * array under its type and identifier; LoadDefaultParameters looks it up there, or in the module
 * it is given, and hands it to ApplyParameterImage. Both statics are built on first use, the
 * module's pulling in the image, so no start-up order is needed.
 */
#include "device/default_parameter_set.h"

#include <array>
#include <bit>
#include <cstring>

#include "device/parameter_file.h"
#include "params/channel_parameter_block.h"
#include "platform/byte_order.h"

namespace {

// ---- The default set, field by field -----------------------------------------------------
// Fields not named here are zero.

struct SwitchPointDefinition {
    float lowValue;
    float highValue;
    uint8_t switchFlags;
    uint8_t outputAssignment;
};

// Members ending in Bits hold the raw bit pattern of a float, so the image gets exactly that
// pattern and does not depend on how a decimal literal is rounded. The table below uses designated
// initialisers, which must follow the declaration order here.
struct ChannelDefinition {
    float windowFrom;
    float windowTo;
    uint32_t scaleStepBits;
    uint32_t secondaryValueBits;
    uint32_t currentValueBits;
    uint8_t channelTypeCode;
    uint32_t scaleColour;
    uint32_t featureFlags;
    uint8_t valueFormat;
    uint8_t switchState;
    uint8_t inputKind;
    uint16_t reserved42; // block bytes 42..43
    uint8_t reserved45;  // block byte 45
    uint8_t ioConfig;
    const char16_t* unitText;
    const char16_t* scaleName;
    SwitchPointDefinition switchPoints[kSwitchPointCount];
    float rangeFrom;
    float rangeTo;
    uint32_t deviceFCBits; // device field at block offset 252
};

constexpr char16_t kDefaultTypeName[] = u"Q5-VRKD-UV-P10";
// Family 16, byte 1 = 21, version 1.0.1, 2 channels.
constexpr std::array<uint8_t, kPayloadSize> kDefaultDeviceInfo = {0x10, 0x15, 0x10, 0x10, 0x02};

// The position in the table is the channel number. Switch state 0x33 has bits 0 and 1 set, so by
// the test in PutChannelBlock the first two switch points of channel 0 claim outputs 1 and 2; 0x30
// has them clear and the assignments are 0, so channel 1 competes for none.
constexpr ChannelDefinition kDefaultChannels[] = {
    {
        .windowFrom = 0.0f,
        .windowTo = 10.0f,
        .scaleStepBits = 0x3A83126F,      // 0.001
        .secondaryValueBits = 0x3DA54295, // about 0.0807
        .currentValueBits = 0x3F4E933A,   // about 0.807
        .channelTypeCode = 0x37,
        .scaleColour = 0x02FF0000,
        .featureFlags = 0x68E34708,
        .valueFormat = 3,
        .switchState = 0x33,
        .inputKind = 0x40,
        .reserved42 = 250,
        .reserved45 = 0xFC,
        .ioConfig = 0x11,
        .unitText = u"V",
        .scaleName = u"Voltage",
        .switchPoints = {{3.0f, 3.0f, 0x24, 1}, {4.0f, 4.0f, 0x24, 2}, {5.0f, 5.0f, 0, 0}},
        .rangeFrom = 0.0f,
        .rangeTo = 10.0f,
        .deviceFCBits = 0x3F8CCCCD, // 1.1
    },
    {
        .windowFrom = 0.0f,
        .windowTo = 20.0f,
        .scaleStepBits = 0x3A83126F,      // 0.001
        .secondaryValueBits = 0x3F20413D, // about 0.626
        .currentValueBits = 0x4148518C,   // about 12.52
        .channelTypeCode = 0x33,
        .scaleColour = 0x020000FF,
        .featureFlags = 0x68E34708,
        .valueFormat = 3,
        .switchState = 0x30,
        .inputKind = 0x40,
        .reserved42 = 250,
        .reserved45 = 0xFC,
        .ioConfig = 0x22,
        .unitText = u"mA",
        .scaleName = u"Current",
        .switchPoints = {{6.0f, 6.0f, 0x24, 0}, {8.0f, 8.0f, 0x24, 0}, {10.0f, 10.0f, 0, 0}},
        .rangeFrom = 0.0f,
        .rangeTo = 20.0f,
        .deviceFCBits = 0x3F8CCCCD, // 1.1
    },
};
constexpr size_t kDefaultChannelCount = std::size(kDefaultChannels);
// A third table entry stops the build here; without this check its block would be copied past the
// end of the 768-byte array in BuildDefaultSet.
static_assert(kParameterFileHeaderSize + kDefaultChannelCount * kBlockSize ==
              kDefaultParameterSetSize);

ChannelParameterBlock BuildBlock(const ChannelDefinition& def)
{
    ChannelParameterBlock block = ZeroBlock();
    block.signature = kBlockSignature;
    block.windowFrom = def.windowFrom;
    block.windowTo = def.windowTo;
    // A bit_cast keeps the pattern: 0x3A83126F becomes 0.001, where a numeric conversion would
    // give about 982 million.
    block.scaleStep = std::bit_cast<float>(def.scaleStepBits);
    block.secondaryValue = std::bit_cast<float>(def.secondaryValueBits);
    block.currentValue = std::bit_cast<float>(def.currentValueBits);
    block.channelTypeCode = def.channelTypeCode;
    block.scaleColour = def.scaleColour;
    block.featureFlags = def.featureFlags;
    block.valueFormat = def.valueFormat;
    block.switchState = def.switchState;
    block.inputKind = def.inputKind;
    // Bytes 42, 43 and 45 are written by their offset from the start of the block, so these lines
    // do not follow when a member of the block is moved.
    StoreU16(block.Bytes() + 42, def.reserved42);
    block.Bytes()[45] = def.reserved45;
    block.ioConfig = def.ioConfig;
    SetUnitText(block, def.unitText);
    SetScaleName(block, def.scaleName);
    for (size_t k = 0; k < kSwitchPointCount; ++k) {
        SwitchPoint& point = block.switchPoints[k];
        point.lowValue = def.switchPoints[k].lowValue;
        point.highValue = def.switchPoints[k].highValue;
        point.switchFlags = def.switchPoints[k].switchFlags;
        point.outputAssignment = def.switchPoints[k].outputAssignment;
    }
    block.rangeFrom = def.rangeFrom;
    block.rangeTo = def.rangeTo;
    block.deviceFC = std::bit_cast<float>(def.deviceFCBits);
    return block;
}

std::array<uint8_t, kDefaultParameterSetSize> BuildDefaultSet()
{
    std::array<uint8_t, kDefaultParameterSetSize> bytes{};
    DeviceInfo info;
    info.bytes = kDefaultDeviceInfo;
    WriteParameterFileHeader(bytes, kDefaultTypeName, info, kDefaultChannelCount);
    for (size_t c = 0; c < kDefaultChannelCount; ++c) {
        const ChannelParameterBlock block = BuildBlock(kDefaultChannels[c]);
        // Block c starts c * kBlockSize after the blocks' offset, so the channels follow each
        // other without a gap.
        std::memcpy(bytes.data() + kParameterFileBlocksOffset + c * kBlockSize, block.Bytes(),
                    kBlockSize);
    }
    return bytes;
}

} // namespace

// Searches in table order, so of two entries with the same type and identifier the first wins. The
// span returned refers to the entry's bytes and owns nothing.
std::optional<std::span<const uint8_t>> ResourceModule::FindResource(std::string_view type,
                                                                     int32_t id) const
{
    for (const ProgramResource& resource : resources_) {
        if (resource.type == type && resource.id == id)
            return resource.data;
    }
    return std::nullopt;
}

std::span<const uint8_t> DefaultParameterSet()
{
    // The language runs this initialiser once even when several threads arrive together, and the
    // static storage keeps the returned span valid.
    static const std::array<uint8_t, kDefaultParameterSetSize> bytes = BuildDefaultSet();
    return bytes;
}

const ResourceModule& ProgramModule()
{
    static const ResourceModule module({
        {kDefaultParameterSetType, kDefaultParameterSetId, DefaultParameterSet()},
    });
    return module;
}

Result LoadDefaultParameters(DeviceRecord& record, const ResourceModule& module)
{
    if (!record.Manager())
        return E_HANDLE;
    const auto resource = module.FindResource(kDefaultParameterSetType, kDefaultParameterSetId);
    // Only a missing entry ends here; an entry with no bytes is passed on and judged by
    // ApplyParameterImage.
    if (!resource)
        return E_FAIL;
    // The defaults go onto a device of any type (the bytes are copied).
    return ApplyParameterImage(record, *resource, nullptr, SetType::AnyType);
}
