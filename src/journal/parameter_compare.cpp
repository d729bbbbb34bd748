#include "journal/parameter_compare.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "device/default_parameter_set.h"
#include "device/device_transactions.h"
#include "device/parameter_file.h"
#include "platform/byte_order.h"
#include "platform/text_codec.h"

namespace journal {

namespace {

const BlockField* FieldNamed(const std::string& name)
{
    for (const BlockField& field : BlockFields())
        if (field.name == name)
            return &field;
    return nullptr;
}

} // namespace

Result WriteChannels(DeviceRecord& record, const std::set<int>& channels)
{
    Result result = S_OK;
    for (const int c : channels) {
        const Result written = WriteBlock(record, c);
        if (Failed(written) && Succeeded(result))
            result = written;
    }
    return result;
}

std::string ReadParameterSet(const std::string& path, ParameterSet& set)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot be read";
    std::vector<uint8_t> image;
    image.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad())
        return "cannot be read";
    if (image.size() > kParameterImageSize)
        return "too large for a parameter file";
    if (image.size() < kParameterFileHeaderSize ||
        LoadU32(image.data() + kParameterFileStampOffset) != kParameterFileStamp)
        return "not a parameter file";
    set.typeName = ToUtf8(ParameterSetTypeName(image));
    set.image = std::move(image);
    return {};
}

ParameterSet DefaultSet()
{
    const std::span<const uint8_t> defaults = DefaultParameterSet();
    ParameterSet set;
    set.image.assign(defaults.begin(), defaults.end());
    set.typeName = ToUtf8(ParameterSetTypeName(set.image));
    return set;
}

std::vector<std::optional<ChannelParameterBlock>>
SetBlocks(const std::vector<uint8_t>& image, const std::vector<ChannelParameterBlock>& device)
{
    std::vector<std::optional<ChannelParameterBlock>> blocks;
    for (size_t c = 0; c < device.size(); ++c) {
        const size_t offset = kParameterFileBlocksOffset + c * kBlockSize;
        if (offset + kBlockSize > image.size())
            break;
        ChannelParameterBlock block;
        std::memcpy(block.Bytes(), image.data() + offset, kBlockSize);
        if (!IsValidBlock(block)) {
            blocks.emplace_back();
            continue;
        }
        std::memcpy(block.Bytes() + kDeviceOwnedOffset, device[c].Bytes() + kDeviceOwnedOffset,
                    kDeviceOwnedSize);
        blocks.emplace_back(block);
    }
    return blocks;
}

std::vector<ChannelDifference>
CompareSets(const std::vector<ChannelParameterBlock>& device,
            const std::vector<std::optional<ChannelParameterBlock>>& other)
{
    std::vector<ChannelDifference> differences;
    for (size_t c = 0; c < device.size(); ++c) {
        if (c >= other.size() || !other[c]) {
            differences.push_back({static_cast<int>(c), {"channel", "present", "missing"}});
            continue;
        }
        for (FieldDifference& f : CompareBlocks(device[c], *other[c]))
            differences.push_back({static_cast<int>(c), std::move(f)});
    }
    return differences;
}

Result PutRestores(DeviceRecord& record, const std::vector<PieceRestore>& restores)
{
    std::set<int> channels;
    record.Update([&](DeviceRecordData& d) {
        for (const PieceRestore& r : restores) {
            if (r.channel < 0 || r.channel >= std::min(d.channelCount, kMaxChannels) ||
                r.pieceOffset < 0 || r.pieceOffset > static_cast<int>(kBlockSize) - kPieceBytes)
                continue;
            std::memcpy(d.workingBlocks[static_cast<size_t>(r.channel)].Bytes() + r.pieceOffset,
                        r.bytes.data(), r.bytes.size());
            channels.insert(r.channel);
        }
    });
    return WriteChannels(record, channels);
}

Result PutFields(DeviceRecord& record,
                 const std::vector<std::optional<ChannelParameterBlock>>& other,
                 const std::vector<ChannelDifference>& chosen)
{
    std::map<int, std::vector<const BlockField*>> byChannel;
    for (const ChannelDifference& d : chosen) {
        const BlockField* field = FieldNamed(d.field.name);
        if (!field || d.channel < 0 || static_cast<size_t>(d.channel) >= other.size() ||
            !other[static_cast<size_t>(d.channel)])
            return E_INVALIDARG;
        byChannel[d.channel].push_back(field);
    }
    std::set<int> channels;
    Result put = S_OK;
    record.Update([&](DeviceRecordData& d) {
        for (const auto& [channel, fields] : byChannel) {
            ChannelParameterBlock block = d.workingBlocks[static_cast<size_t>(channel)];
            const ChannelParameterBlock& from = *other[static_cast<size_t>(channel)];
            for (const BlockField* field : fields)
                std::memcpy(block.Bytes() + field->offset, from.Bytes() + field->offset,
                            field->size);
            const Result r = PutChannelBlock(d, block, channel);
            if (Failed(r) && Succeeded(put))
                put = r;
            if (Succeeded(r))
                channels.insert(channel);
        }
    });
    // Another channel may have given up an output to a changed one: every channel whose
    // working block now differs from the device's is written.
    const int count = record.ChannelCount();
    for (int c = 0; c < count && !channels.empty(); ++c)
        channels.insert(c);
    const Result written = WriteChannels(record, channels);
    return Failed(put) ? put : written;
}

} // namespace journal
