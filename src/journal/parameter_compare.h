// A device's parameter set against a parameter file, the defaults, a backup or another device,
// field by field, and the write-backs that take part of such a set or an undo plan to the
// device. The comparisons are pure; the write-backs talk to the device (any thread but the
// user-interface thread, inside the caller's ActionScope).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/device_manager.h"
#include "journal/undo_plan.h"
#include "params/block_fields.h"
#include "platform/result.h"

namespace journal {

// A parameter set as a load would take it: the file's bytes and the device type it is for.
struct ParameterSet {
    std::vector<uint8_t> image;
    std::string typeName; // UTF-8
};

// Reads a parameter file (read access only). Empty when it is one; otherwise why not, in words
// ("cannot be read", "not a parameter file", "too large for a parameter file").
std::string ReadParameterSet(const std::string& path, ParameterSet& set);
// The built-in default set.
ParameterSet DefaultSet();

// The blocks of a set for the device's channels as a load would store them (the device's own
// bytes 240..255 kept); a channel whose block in the set has no signature is empty, and the
// list ends where the set does.
std::vector<std::optional<ChannelParameterBlock>>
SetBlocks(const std::vector<uint8_t>& image, const std::vector<ChannelParameterBlock>& device);

struct ChannelDifference {
    int channel = 0;
    FieldDifference field; // from: the device's value, to: the other set's
};

// Every parameter field that differs, channel by channel in layout order; a channel the other
// set lacks is one difference ("channel": "present" -> "missing").
std::vector<ChannelDifference>
CompareSets(const std::vector<ChannelParameterBlock>& device,
            const std::vector<std::optional<ChannelParameterBlock>>& other);

// Writes the working blocks of the channels through the verified chunk write; S_OK or the first
// failure (the other channels are still written).
Result WriteChannels(DeviceRecord& record, const std::set<int>& channels);

// Writes the pieces of an undo plan back: each into the working block of its channel, then the
// changed channels through the verified chunk write. S_OK or the first failure.
Result PutRestores(DeviceRecord& record, const std::vector<PieceRestore>& restores);

// Takes the chosen fields (by channel and name, as CompareSets gave them) from `other` into the
// device's working blocks, each changed block stored as an edit is (the outputs it takes are
// taken from the other channels), and writes the changed channels. E_INVALIDARG when a field
// names no field or no channel of `other`, nothing then written; else S_OK or the first failure.
Result PutFields(DeviceRecord& record,
                 const std::vector<std::optional<ChannelParameterBlock>>& other,
                 const std::vector<ChannelDifference>& chosen);

} // namespace journal
