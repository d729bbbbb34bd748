// The named fields of a channel parameter block, in layout order, and their values in words:
// what a history line, a comparison of two blocks and a listing of a block show.
// Pure functions over the block; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "params/channel_parameter_block.h"

// How a field's bytes are read and shown.
enum class BlockFieldKind {
    Signature, // 32-bit hexadecimal
    Real,      // IEEE single, shortest text that reads back the same
    Integer,   // signed 32-bit decimal
    Count,     // unsigned 8-bit decimal
    Hex8,      // unsigned 8-bit hexadecimal
    Hex32,     // unsigned 32-bit hexadecimal
    Letter,    // an 8-bit character code, shown as the character when printable
    Text,      // a zero-terminated Windows-1252 text of the field's size
    Bytes,     // reserved bytes, shown as hexadecimal pairs
};

struct BlockField {
    std::string name; // "windowFrom", "switchPoints[1].lowValue", ...
    uint16_t offset;  // first byte in the block
    uint16_t size;    // bytes
    BlockFieldKind kind;
    bool live; // a measured value or device state, never a parameter (not compared)
};

// Every field of the block, in layout order; together they cover all 256 bytes once.
const std::vector<BlockField>& BlockFields();

// The field's value in words (a text field in double quotes, decoded from Windows-1252).
std::string BlockFieldText(const ChannelParameterBlock& block, const BlockField& field);

struct FieldDifference {
    std::string name;
    std::string from; // the value in the first block
    std::string to;   // the value in the second block
};

// Every parameter field whose bytes differ between the two blocks, in layout order; live fields
// (measured values, output states) are left out.
std::vector<FieldDifference> CompareBlocks(const ChannelParameterBlock& from,
                                           const ChannelParameterBlock& to);

// The fields of piece [offset, offset + size) in words, before and after: for a field wholly
// inside the piece its value, for one the piece covers in part the covered part (name with a
// byte range, "scaleName[8..15]"). `before` and `after` are the piece's bytes; fields whose bytes
// are the same on both sides are left out.
std::vector<FieldDifference> DescribePiece(size_t offset, std::span<const uint8_t> before,
                                           std::span<const uint8_t> after);

// Where the fields of a piece go one at a time: the name and both values in words, valid only
// during the call.
class FieldSink {
public:
    virtual ~FieldSink() = default;
    virtual void Field(std::string_view name, std::string_view from, std::string_view to) = 0;
};

// Keeps what it is handed, in order.
class FieldList : public FieldSink {
public:
    std::vector<FieldDifference> fields;
    void Field(std::string_view name, std::string_view from, std::string_view to) override;
};

// What DescribePiece lists, handed to `sink` field by field instead of collected.
void DescribePiece(size_t offset, std::span<const uint8_t> before, std::span<const uint8_t> after,
                   FieldSink& sink);
