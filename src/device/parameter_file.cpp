#include "device/parameter_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/device_transactions.h"
#include "platform/byte_order.h"
#include "ui/whole_file.h"

void WriteParameterFileHeader(std::span<uint8_t> image, std::u16string_view typeName,
                              const DeviceInfo& info, uint32_t blockCount)
{
    if (image.size() < kParameterFileHeaderSize)
        return;
    uint8_t* header = image.data();
    std::memcpy(header + kParameterFileTextOffset, kParameterFileHeaderText,
                sizeof(kParameterFileHeaderText));
    StoreU32(header + kParameterFileStampOffset, kParameterFileStamp);
    StoreU32(header + kParameterFileVersionOffset, kParameterFileVersion);
    const size_t units = std::min(typeName.size(), kTypeNameMaxChars);
    for (size_t i = 0; i < units; ++i)
        StoreU16(header + kParameterFileTypeNameOffset + 2 * i, typeName[i]);
    std::memcpy(header + kParameterFileDeviceInfoOffset, info.bytes.data(), kPayloadSize);
    StoreU32(header + kParameterFileBlockCountOffset, blockCount);
}

Result BuildParameterImage(std::span<uint8_t> image, const DeviceRecord& record,
                           uint32_t* blockCount)
{
    if (image.size() < kParameterImageSize || !image.data())
        return E_POINTER;
    if (!record.Manager())
        return E_INVALIDARG;
    const DeviceRecordData d = record.Snapshot();
    if (d.channelCount < 1)
        return E_INVALIDARG;
    const uint32_t count =
        std::min(static_cast<uint32_t>(d.channelCount), static_cast<uint32_t>(kMaxChannels));

    std::fill_n(image.data(), kParameterImageSize, uint8_t{0});
    WriteParameterFileHeader(image, d.typeName, d.deviceInfo, count);
    for (uint32_t c = 0; c < count; ++c) {
        const ChannelParameterBlock& block = d.workingBlocks[c];
        if (IsValidBlock(block))
            std::memcpy(image.data() + kParameterFileBlocksOffset + c * kBlockSize, block.Bytes(),
                        kBlockSize);
    }
    if (blockCount)
        *blockCount = count;
    return S_OK;
}

Result SaveParameterFile(const DeviceRecord& record, std::u16string_view path)
{
    ParameterFileImage image;
    uint32_t count = 0;
    const Result built = BuildParameterImage(image, record, &count);
    if (Failed(built))
        return built;
    return WriteWholeFile(path, image.data(), (count + 1) * kBlockSize);
}

Result LoadParameterFile(DeviceRecord& record, std::u16string_view path)
{
    if (Failed(FileExists(path)))
        return E_HANDLE;
    std::vector<uint8_t> data;
    const Result read = ReadWholeFile(path, data);
    if (Failed(read))
        return read;
    return ApplyParameterImage(record, data);
}

Result ApplyParameterImage(DeviceRecord& record, std::span<const uint8_t> image)
{
    if (!record.Manager())
        return E_HANDLE;
    if (image.size() < kParameterFileHeaderSize ||
        LoadU32(image.data() + kParameterFileStampOffset) != kParameterFileStamp)
        return E_FAIL;

    std::u16string typeName;
    for (size_t i = 0; i < kParameterFileTypeNameSize / 2; ++i) {
        const char16_t unit = LoadU16(image.data() + kParameterFileTypeNameOffset + 2 * i);
        if (unit == 0)
            break;
        typeName.push_back(unit);
    }

    record.Update([&](DeviceRecordData& d) {
        SetTypeName(d, typeName);
        for (size_t c = 0; c < kParameterFileMaxBlocks; ++c) {
            const size_t offset = kParameterFileBlocksOffset + c * kBlockSize;
            if (offset + kBlockSize > image.size())
                break;
            // A private copy: the set's own bytes are never changed.
            ChannelParameterBlock block;
            std::memcpy(block.Bytes(), image.data() + offset, kBlockSize);
            std::memcpy(block.Bytes() + kDeviceOwnedOffset,
                        d.workingBlocks[c].Bytes() + kDeviceOwnedOffset, kDeviceOwnedSize);
            if (Failed(PutChannelBlock(d, block, static_cast<int>(c))))
                break;
        }
    });
    return WriteAllParameters(record);
}
