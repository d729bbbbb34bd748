#include "params/block_fields.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/text_codec.h"

namespace {

void Add(std::vector<BlockField>& fields, std::string name, size_t offset, size_t size,
         BlockFieldKind kind, bool live = false)
{
    fields.push_back(
        {std::move(name), static_cast<uint16_t>(offset), static_cast<uint16_t>(size), kind, live});
}

std::vector<BlockField> MakeFields()
{
    using K = BlockFieldKind;
    using B = ChannelParameterBlock;
    std::vector<BlockField> f;
    Add(f, "signature", offsetof(B, signature), 4, K::Signature);
    Add(f, "windowFrom", offsetof(B, windowFrom), 4, K::Real);
    Add(f, "windowTo", offsetof(B, windowTo), 4, K::Real);
    Add(f, "scaleStep", offsetof(B, scaleStep), 4, K::Real);
    Add(f, "secondaryValue", offsetof(B, secondaryValue), 4, K::Real, true);
    Add(f, "currentValue", offsetof(B, currentValue), 4, K::Real, true);
    Add(f, "thermocoupleType", offsetof(B, thermocoupleType), 1, K::Letter);
    Add(f, "reserved19", offsetof(B, reserved19), 2, K::Bytes);
    Add(f, "channelTypeCode", offsetof(B, channelTypeCode), 1, K::Hex8);
    Add(f, "scaleColour", offsetof(B, scaleColour), 4, K::Hex32);
    Add(f, "featureFlags", offsetof(B, featureFlags), 4, K::Hex32);
    Add(f, "valueFormat", offsetof(B, valueFormat), 1, K::Hex8);
    Add(f, "reserved25", offsetof(B, reserved25), 1, K::Hex8);
    Add(f, "switchState", offsetof(B, switchState), 1, K::Hex8);
    Add(f, "reserved27", offsetof(B, reserved27), 1, K::Hex8);
    Add(f, "inputKind", offsetof(B, inputKind), 1, K::Hex8);
    Add(f, "reserved29", offsetof(B, reserved29), 3, K::Bytes);
    Add(f, "thermocoupleChangeCount", offsetof(B, thermocoupleChangeCount), 1, K::Count);
    Add(f, "reserved2D", offsetof(B, reserved2D), 1, K::Hex8);
    Add(f, "ioConfig", offsetof(B, ioConfig), 1, K::Hex8);
    Add(f, "reserved2F", offsetof(B, reserved2F), sizeof(B::reserved2F), K::Bytes);
    Add(f, "unitText", offsetof(B, unitText), kUnitTextSize, K::Text);
    Add(f, "scaleName", offsetof(B, scaleName), kScaleNameSize, K::Text);
    for (size_t k = 0; k < kSwitchPointCount; ++k) {
        const size_t base = offsetof(B, switchPoints) + k * sizeof(SwitchPoint);
        const std::string prefix = "switchPoints[" + std::to_string(k) + "].";
        Add(f, prefix + "lowValue", base + offsetof(SwitchPoint, lowValue), 4, K::Real);
        Add(f, prefix + "highValue", base + offsetof(SwitchPoint, highValue), 4, K::Real);
        Add(f, prefix + "hysteresis", base + offsetof(SwitchPoint, hysteresis), 4, K::Real);
        Add(f, prefix + "onDelayMs", base + offsetof(SwitchPoint, onDelayMs), 4, K::Integer);
        Add(f, prefix + "offDelayMs", base + offsetof(SwitchPoint, offDelayMs), 4, K::Integer);
        Add(f, prefix + "switchFlags", base + offsetof(SwitchPoint, switchFlags), 1, K::Hex8);
        Add(f, prefix + "outputAssignment", base + offsetof(SwitchPoint, outputAssignment), 1,
            K::Hex8);
        Add(f, prefix + "reserved16", base + offsetof(SwitchPoint, reserved16), 2, K::Bytes);
        Add(f, prefix + "reserved18", base + offsetof(SwitchPoint, reserved18), 4, K::Real);
        Add(f, prefix + "reserved1C", base + offsetof(SwitchPoint, reserved1C), 4, K::Bytes);
    }
    Add(f, "reservedE0", offsetof(B, reservedE0), sizeof(B::reservedE0), K::Bytes);
    Add(f, "rangeFrom", offsetof(B, rangeFrom), 4, K::Real);
    Add(f, "rangeTo", offsetof(B, rangeTo), 4, K::Real);
    // The device's own fields: the device keeps them on loads, so they are not parameters.
    Add(f, "deviceF0", offsetof(B, deviceF0), 4, K::Hex32, true);
    Add(f, "deviceF4", offsetof(B, deviceF4), 4, K::Hex32, true);
    Add(f, "deviceF8", offsetof(B, deviceF8), 4, K::Real, true);
    Add(f, "deviceFC", offsetof(B, deviceFC), 4, K::Real, true);
    return f;
}

template <typename T> T Load(const uint8_t* bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

constexpr char kDigits[] = "0123456789ABCDEF";

// "0x" and `digits` (at most 8) upper-case hexadecimal digits, appended to out.
void AppendHex(std::string& out, uint32_t value, int digits)
{
    char text[10] = {'0', 'x'};
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[2 + i] = kDigits[value & 0xF];
    out.append(text, static_cast<size_t>(2 + digits));
}

void AppendHexPairs(std::string& out, const uint8_t* bytes, size_t size)
{
    if (size == 0)
        return;
    const size_t at = out.size();
    out.resize(at + 3 * size - 1, ' ');
    for (size_t i = 0; i < size; ++i) {
        out[at + 3 * i] = kDigits[bytes[i] >> 4];
        out[at + 3 * i + 1] = kDigits[bytes[i] & 0xF];
    }
}

template <typename T> void AppendNumber(std::string& out, T value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value);
    out.append(text, end.ptr);
}

// A zero-terminated Windows-1252 text of at most `size` bytes, in quotes.
void AppendQuoted(std::string& out, const uint8_t* bytes, size_t size)
{
    const size_t length = std::find(bytes, bytes + size, uint8_t{0}) - bytes;
    out += '"';
    // Windows-1252 is ASCII below 0x80, as most units and names are.
    if (std::all_of(bytes, bytes + length, [](uint8_t b) { return b < 0x80; }))
        out.append(reinterpret_cast<const char*>(bytes), length);
    else
        out += ToUtf8(DecodeWindows1252(bytes, length));
    out += '"';
}

void AppendFieldText(std::string& out, const uint8_t* bytes, const BlockField& field)
{
    switch (field.kind) {
    case BlockFieldKind::Signature: return AppendHex(out, Load<uint32_t>(bytes), 8);
    case BlockFieldKind::Real: return AppendNumber(out, Load<float>(bytes));
    case BlockFieldKind::Integer: return AppendNumber(out, Load<int32_t>(bytes));
    case BlockFieldKind::Count: return AppendNumber(out, int{bytes[0]});
    case BlockFieldKind::Hex8: return AppendHex(out, bytes[0], 2);
    case BlockFieldKind::Hex32: return AppendHex(out, Load<uint32_t>(bytes), 8);
    case BlockFieldKind::Letter:
        if (bytes[0] >= 0x21 && bytes[0] < 0x7F)
            out += static_cast<char>(bytes[0]);
        else
            AppendHex(out, bytes[0], 2);
        return;
    case BlockFieldKind::Text:
        return AppendQuoted(out, bytes, field.size - 1u); // the last byte is the terminator's place
    case BlockFieldKind::Bytes: break;
    }
    AppendHexPairs(out, bytes, field.size);
}

// The part of a field that a piece covers only in part, its `size` bytes at `bytes`: the part
// of a text as text in quotes, anything else as hexadecimal pairs.
void AppendPartText(std::string& out, const uint8_t* bytes, size_t size, const BlockField& field)
{
    if (field.kind == BlockFieldKind::Text)
        AppendQuoted(out, bytes, size);
    else
        AppendHexPairs(out, bytes, size);
}

// The bits of switchState that are parameters; the others are the outputs' live states.
bool SameParameterBytes(const BlockField& field, const uint8_t* a, const uint8_t* b)
{
    if (field.offset == offsetof(ChannelParameterBlock, switchState))
        return ((a[0] ^ b[0]) & kSwitchStateEnabledMask) == 0;
    return std::memcmp(a, b, field.size) == 0;
}

} // namespace

const std::vector<BlockField>& BlockFields()
{
    static const std::vector<BlockField> fields = MakeFields();
    return fields;
}

std::string BlockFieldText(const ChannelParameterBlock& block, const BlockField& field)
{
    std::string text;
    AppendFieldText(text, block.Bytes() + field.offset, field);
    return text;
}

std::vector<FieldDifference> CompareBlocks(const ChannelParameterBlock& from,
                                           const ChannelParameterBlock& to)
{
    std::vector<FieldDifference> differences;
    for (const BlockField& field : BlockFields()) {
        if (field.live)
            continue;
        if (SameParameterBytes(field, from.Bytes() + field.offset, to.Bytes() + field.offset))
            continue;
        differences.push_back({field.name, BlockFieldText(from, field), BlockFieldText(to, field)});
    }
    return differences;
}

void DescribePiece(size_t offset, std::span<const uint8_t> before, std::span<const uint8_t> after,
                   FieldSink& sink)
{
    const size_t size = std::min(before.size(), after.size());
    if (offset >= kBlockSize || size == 0)
        return;
    const size_t end = std::min(kBlockSize, offset + size);
    // A long history describes a piece for every row: its words are put together in buffers
    // kept from call to call.
    thread_local std::string name, from, to;
    // The fields are in layout order: the piece's are a run of them.
    const std::vector<BlockField>& fields = BlockFields();
    const auto first = std::partition_point(fields.begin(), fields.end(), [&](const BlockField& f) {
        return static_cast<size_t>(f.offset) + f.size <= offset;
    });
    for (auto it = first; it != fields.end() && it->offset < end; ++it) {
        const BlockField& field = *it;
        const size_t fieldEnd = field.offset + field.size;
        const size_t partBegin = std::max<size_t>(offset, field.offset);
        const size_t partSize = std::min(end, fieldEnd) - partBegin;
        const uint8_t* a = before.data() + (partBegin - offset);
        const uint8_t* b = after.data() + (partBegin - offset);
        if (std::memcmp(a, b, partSize) == 0)
            continue;
        from.clear();
        to.clear();
        if (partSize == field.size) {
            AppendFieldText(from, a, field);
            AppendFieldText(to, b, field);
            sink.Field(field.name, from, to);
            continue;
        }
        // Only the covered part is shown: the bytes outside the piece are not known.
        name = field.name;
        name += '[';
        AppendNumber(name, partBegin - field.offset);
        name += "..";
        AppendNumber(name, partBegin - field.offset + partSize - 1);
        name += ']';
        AppendPartText(from, a, partSize, field);
        AppendPartText(to, b, partSize, field);
        sink.Field(name, from, to);
    }
}

std::vector<FieldDifference> DescribePiece(size_t offset, std::span<const uint8_t> before,
                                           std::span<const uint8_t> after)
{
    FieldList list;
    DescribePiece(offset, before, after, list);
    return std::move(list.fields);
}

void FieldList::Field(std::string_view name, std::string_view from, std::string_view to)
{
    fields.push_back({std::string(name), std::string(from), std::string(to)});
}
