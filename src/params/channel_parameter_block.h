// The 256-byte parameter set of one measuring channel. It travels byte for byte between the
// device, device records, scale controls, parameter files and recording files, so the struct
// maps the wire layout exactly (little-endian, IEEE singles); reserved bytes are carried unchanged.
// A plain value: copy it whole. No lock of its own; its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/result.h"

inline constexpr uint32_t kBlockSignature = 0x27092004;
inline constexpr size_t kBlockSize = 256;
inline constexpr size_t kSwitchPointCount = 3;
inline constexpr size_t kUnitTextSize = 8;   // 7 characters and the terminator
inline constexpr size_t kScaleNameSize = 32; // 31 characters and the terminator

// switchFlags bits of a switch point.
inline constexpr uint8_t kSwitchWindowMode = 0x02;
inline constexpr uint8_t kSwitchInvert = 0x04;
inline constexpr uint8_t kSwitchAdjustable = 0x20;
inline constexpr uint8_t kSwitchHighlight = 0x40;
inline constexpr uint8_t kSwitchSelected = 0x80;

// featureFlags bits.
inline constexpr uint32_t kFeatureSwitchPoints = 0x00000100;
inline constexpr uint32_t kFeatureTicks = 0x00000200;
inline constexpr uint32_t kFeatureRecorderText = 0x00000400;
inline constexpr uint32_t kFeatureSwitchPoint1 = 0x00010000; // << k for switch point k
inline constexpr uint32_t kFeaturePeakFilter = 0x00200000;
inline constexpr uint32_t kFeatureAttenuationFilter = 0x00400000;
inline constexpr uint32_t kFeatureCalibration = 0x00800000;
inline constexpr uint32_t kFeatureInputConfig = 0x01000000;
inline constexpr uint32_t kFeatureOutputConfig = 0x02000000;
inline constexpr uint32_t kFeatureThermocouple = 0x04000000;
inline constexpr uint32_t kFeatureFilterSwitches = 0x08000000;
inline constexpr uint32_t kFeatureCurrentValue = 0x20000000;
inline constexpr uint32_t kFeatureOutputIndicator = 0x40000000;

// valueFormat bits.
inline constexpr uint8_t kFormatDecimalsMask = 0x07;
inline constexpr uint8_t kFormatFewerDecimals = 0x08;
inline constexpr uint8_t kFormatBudgetIgnoresDecimals = 0x10;
inline constexpr uint8_t kFormatPlusSign = 0x20;
inline constexpr uint8_t kFormatAlternativeTicks = 0x40;

// switchState bits: 0..2 switch point enabled, 4 and 5 switching outputs on (from the device).
inline constexpr uint8_t kSwitchStateEnabledMask = 0x07;
inline constexpr uint8_t kSwitchStateOutput1 = 0x10;
inline constexpr uint8_t kSwitchStateOutput2 = 0x20;

// ioConfig bits.
inline constexpr uint8_t kIoInputMask = 0x07;
inline constexpr uint8_t kIoInvertInput = 0x08;
inline constexpr uint8_t kIoAnalogOutputMask = 0x70;
inline constexpr uint8_t kIoInvertOutput = 0x80;

// inputKind of a thermocouple input.
inline constexpr uint8_t kInputKindThermocouple = 16;

struct SwitchPoint {
    float lowValue;           // 0x00: the switch point, or the lower window edge
    float highValue;          // 0x04: upper window edge; equal to lowValue outside window mode
    float hysteresis;         // 0x08: band width in scale units; 0 = off
    int32_t onDelayMs;        // 0x0C
    int32_t offDelayMs;       // 0x10
    uint8_t switchFlags;      // 0x14
    uint8_t outputAssignment; // 0x15: bit 0 output #1, bit 1 output #2
    uint8_t reserved16[2];
    float reserved18;
    uint8_t reserved1C[4];
};
static_assert(sizeof(SwitchPoint) == 32);

struct ChannelParameterBlock {
    uint32_t signature;                          // 0x00
    float windowFrom;                            // 0x04
    float windowTo;                              // 0x08
    float scaleStep;                             // 0x0C
    float secondaryValue;                        // 0x10
    float currentValue;                          // 0x14
    uint8_t thermocoupleType;                    // 0x18: 'B','E','J','K','N','R','S','T' or 0
    uint8_t reserved19[2];                       // 0x19
    uint8_t channelTypeCode;                     // 0x1B
    uint32_t scaleColour;                        // 0x1C: 0x00BBGGRR in the low 24 bits
    uint32_t featureFlags;                       // 0x20
    uint8_t valueFormat;                         // 0x24
    uint8_t reserved25;                          // 0x25
    uint8_t switchState;                         // 0x26
    uint8_t reserved27;                          // 0x27
    uint8_t inputKind;                           // 0x28
    uint8_t reserved29[3];                       // 0x29
    uint8_t thermocoupleChangeCount;             // 0x2C
    uint8_t reserved2D;                          // 0x2D
    uint8_t ioConfig;                            // 0x2E
    uint8_t reserved2F[41];                      // 0x2F
    char unitText[kUnitTextSize];                // 0x58: Windows-1252, zero-terminated
    char scaleName[kScaleNameSize];              // 0x60: Windows-1252, zero-terminated
    SwitchPoint switchPoints[kSwitchPointCount]; // 0x80
    uint8_t reservedE0[8];                       // 0xE0
    float rangeFrom;                             // 0xE8
    float rangeTo;                               // 0xEC
    uint32_t deviceF0; // 0xF0..0xFF: device fields, kept by the device on loads
    uint32_t deviceF4;
    float deviceF8;
    float deviceFC;

    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this); }
    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this); }
};
static_assert(sizeof(ChannelParameterBlock) == kBlockSize);
static_assert(std::is_trivially_copyable_v<ChannelParameterBlock>);
static_assert(offsetof(ChannelParameterBlock, currentValue) == 0x14);
static_assert(offsetof(ChannelParameterBlock, channelTypeCode) == 0x1B);
static_assert(offsetof(ChannelParameterBlock, scaleColour) == 0x1C);
static_assert(offsetof(ChannelParameterBlock, valueFormat) == 0x24);
static_assert(offsetof(ChannelParameterBlock, switchState) == 0x26);
static_assert(offsetof(ChannelParameterBlock, inputKind) == 0x28);
static_assert(offsetof(ChannelParameterBlock, thermocoupleChangeCount) == 0x2C);
static_assert(offsetof(ChannelParameterBlock, ioConfig) == 0x2E);
static_assert(offsetof(ChannelParameterBlock, unitText) == 0x58);
static_assert(offsetof(ChannelParameterBlock, scaleName) == 0x60);
static_assert(offsetof(ChannelParameterBlock, switchPoints) == 0x80);
static_assert(offsetof(ChannelParameterBlock, rangeFrom) == 0xE8);
static_assert(offsetof(ChannelParameterBlock, deviceF0) == 0xF0);

// A zero-filled block (no signature: not valid).
ChannelParameterBlock ZeroBlock();

// Zeroes the block, then writes the defaults (window and range 0..1, step 0.01, red, switch
// points at 0, 0.25, 0.5, unit "x", name "Norm", ...).
void SetBlockDefaults(ChannelParameterBlock& block);
ChannelParameterBlock DefaultBlock();
// Zeroes the block and writes only the signature.
void ClearBlock(ChannelParameterBlock& block);
// S_OK when the block carries the signature, E_FAIL otherwise.
Result CheckBlock(const ChannelParameterBlock& block);
inline bool IsValidBlock(const ChannelParameterBlock& block)
{
    return block.signature == kBlockSignature;
}
// E_INVALIDARG (destination untouched) when the source has no signature, else copies all bytes.
Result CopyBlock(const ChannelParameterBlock& source, ChannelParameterBlock& destination);

float GetWindowSpan(const ChannelParameterBlock& block);
float GetRangeSpan(const ChannelParameterBlock& block);
float GetCurrentValue(const ChannelParameterBlock& block);
// Stores x clamped to [rangeFrom, rangeTo] (above rangeTo becomes rangeTo, then below rangeFrom
// becomes rangeFrom). Answers 1 when x was stored unchanged, 0 when it was clamped.
Result SetCurrentValue(ChannelParameterBlock& block, float x);
void ResetWindowToRange(ChannelParameterBlock& block);

// The texts of the block, decoded from Windows-1252 (at most 7 and 31 characters).
std::u16string GetUnitText(const ChannelParameterBlock& block);
std::u16string GetScaleName(const ChannelParameterBlock& block);
// Clears the field, then stores the text in Windows-1252, cut to 7 (31) bytes so that the
// terminator remains; characters the code page lacks become '?'.
void SetUnitText(ChannelParameterBlock& block, std::u16string_view text);
void SetScaleName(ChannelParameterBlock& block, std::u16string_view text);

// The OR of outputAssignment & 3 over the enabled switch points.
uint8_t GetAssignedOutputs(const ChannelParameterBlock& block);
