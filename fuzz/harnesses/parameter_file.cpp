// A parameter file loaded with LoadParameterFile into a record of four channels whose blocks
// were read. The record's manager has no port, so the final write to the device is refused at
// once (line mode Undetected) and the load itself is what runs.
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "device/parameter_file.h"
#include "fuzz/harnesses/fuzz_harness.h"
#include "fuzz/harnesses/fuzz_support.h"
#include "platform/byte_order.h"

namespace {

constexpr int kChannels = 4;
const char16_t kTypeName[] = u"PXR-TEST";

// The record as read from a device: four channels, default blocks with device-owned bytes that
// tell the channels apart.
void PrepareRecord(DeviceRecord& record, DeviceManager& manager)
{
    ResetRecord(record, &manager, 1);
    record.Update([](DeviceRecordData& d) {
        d.status = S_OK;
        d.deviceInfo.bytes[4] = kChannels;
        d.channelCount = kChannels;
        SetTypeName(d, kTypeName);
        for (int c = 0; c < kMaxChannels; ++c) {
            ChannelParameterBlock& block = d.workingBlocks[static_cast<size_t>(c)];
            SetBlockDefaults(block);
            for (size_t i = 0; i < kDeviceOwnedSize; ++i)
                block.Bytes()[kDeviceOwnedOffset + i] = static_cast<uint8_t>(0x40 + c * 16 + i);
            d.deviceBlocks[static_cast<size_t>(c)] = block;
        }
    });
}

bool SameBlocks(const std::array<ChannelParameterBlock, kMaxChannels>& a,
                const std::array<ChannelParameterBlock, kMaxChannels>& b)
{
    return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

} // namespace

int FuzzParameterFile(const uint8_t* data, size_t size)
{
    static ScratchFolder folder;
    static DeviceManager manager;
    FuzzCheck(folder.Ok(), "the scratch folder exists");
    FuzzCheck(folder.WriteFile("input.vrkd", data, size), "the input file is written");
    const std::string full = folder.Path() + "/input.vrkd";

    DeviceRecord record;
    PrepareRecord(record, manager);
    const DeviceRecordData before = record.Snapshot();
    std::string refusal;
    const Result result =
        LoadParameterFile(record, std::u16string(full.begin(), full.end()), &refusal);
    const DeviceRecordData after = record.Snapshot();

    const bool accepted = size >= kParameterFileHeaderSize && size <= kParameterImageSize &&
                          LoadU32(data + kParameterFileStampOffset) == kParameterFileStamp;
    // A file with the stamp may still be refused for a value no device can use, and then says
    // which channel's.
    const bool refusedValue = accepted && refusal.starts_with("channel ");
    FuzzCheck(accepted == refusal.empty() || refusedValue, "a refusal says why, and only then");
    if (!accepted || refusedValue) {
        // E_FAIL, or the reader's failure for an empty file.
        FuzzCheck(Failed(result) && after.status == before.status,
                  "a file without header or stamp, too long or with unusable values is refused");
        FuzzCheck(after.typeName == before.typeName &&
                      SameBlocks(after.workingBlocks, before.workingBlocks),
                  "a refused file changes nothing");
        return 0;
    }
    // The blocks are never written to a device here: each channel's write is refused.
    FuzzCheck(result == E_FAIL && after.status == E_NOTIMPL,
              "the write to the device is refused without a port");
    FuzzCheck(after.typeName.size() <= kTypeNameMaxChars, "the type name keeps its limit");
    FuzzCheck(SameBlocks(after.deviceBlocks, before.deviceBlocks),
              "the device blocks stay as read");
    for (int c = 0; c < kMaxChannels; ++c) {
        const ChannelParameterBlock& was = before.workingBlocks[static_cast<size_t>(c)];
        const ChannelParameterBlock& is = after.workingBlocks[static_cast<size_t>(c)];
        FuzzCheck(std::memcmp(was.Bytes() + kDeviceOwnedOffset, is.Bytes() + kDeviceOwnedOffset,
                              kDeviceOwnedSize) == 0,
                  "the device-owned bytes of every block stay the device's");
        if (c >= kChannels)
            FuzzCheck(std::memcmp(was.Bytes(), is.Bytes(), kBlockSize) == 0,
                      "channels the device does not have are not touched");
        else
            FuzzCheck(CheckBlock(is) == S_OK || std::memcmp(&was, &is, kBlockSize) == 0,
                      "a stored block carries the signature");
        if (c < kChannels && std::memcmp(&was, &is, kBlockSize) != 0)
            FuzzCheck(std::isfinite(is.windowFrom) && std::isfinite(is.windowTo) &&
                          is.windowFrom < is.windowTo && is.rangeFrom < is.rangeTo &&
                          is.switchPoints[0].onDelayMs >= 0 && is.switchPoints[2].offDelayMs >= 0,
                      "a stored block has a usable window, range and delays");
    }
    return 0;
}
