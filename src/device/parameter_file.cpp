#include "device/parameter_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/whole_file.h"
#include "device/device_transactions.h"
#include "platform/byte_order.h"
#include "platform/text_codec.h"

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
    return base::WriteWholeFile(path, image.data(), (count + 1) * kBlockSize);
}

namespace {

void Refuse(std::string* refusal, std::string reason)
{
    if (refusal)
        *refusal = std::move(reason);
}

// A float as the user reads it: "100", "-0.5", "nan", "inf".
std::string FloatText(float x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(x));
    return text;
}

} // namespace

std::string UnusableBlockValue(const ChannelParameterBlock& b)
{
    const auto notFinite = [](const std::string& name, float x) {
        return std::isfinite(x) ? std::string()
                                : name + " is not a finite number (" + FloatText(x) + ")";
    };
    const auto ordered = [](const std::string& what, float from, float to) {
        return from < to ? std::string()
                         : "the " + what + " runs from " + FloatText(from) + " to " + FloatText(to);
    };
    std::string why;
    for (const auto& [name, x] : {std::pair<const char*, float>{"windowFrom", b.windowFrom},
                                  {"windowTo", b.windowTo},
                                  {"scaleStep", b.scaleStep},
                                  {"rangeFrom", b.rangeFrom},
                                  {"rangeTo", b.rangeTo}}) {
        if (!(why = notFinite(name, x)).empty())
            return why;
    }
    if (!(why = ordered("window", b.windowFrom, b.windowTo)).empty() ||
        !(why = ordered("range", b.rangeFrom, b.rangeTo)).empty())
        return why;
    if (b.scaleStep < 0.0f)
        return "scaleStep is negative (" + FloatText(b.scaleStep) + ")";
    for (size_t k = 0; k < kSwitchPointCount; ++k) {
        const SwitchPoint& p = b.switchPoints[k];
        const std::string prefix = "switchPoints[" + std::to_string(k) + "].";
        if (!(why = notFinite(prefix + "lowValue", p.lowValue)).empty() ||
            !(why = notFinite(prefix + "highValue", p.highValue)).empty() ||
            !(why = notFinite(prefix + "hysteresis", p.hysteresis)).empty())
            return why;
        if (p.hysteresis < 0.0f)
            return prefix + "hysteresis is negative (" + FloatText(p.hysteresis) + ")";
        if (p.onDelayMs < 0)
            return prefix + "onDelayMs is negative (" + std::to_string(p.onDelayMs) + ")";
        if (p.offDelayMs < 0)
            return prefix + "offDelayMs is negative (" + std::to_string(p.offDelayMs) + ")";
    }
    return {};
}

Result LoadParameterFile(DeviceRecord& record, std::u16string_view path, std::string* refusal)
{
    Refuse(refusal, {});
    if (Failed(base::FileExists(path))) {
        Refuse(refusal, "no such file");
        return E_HANDLE;
    }
    // Judged by its directory entry before anything is read: a file longer than the largest
    // parameter file is none.
    const uint64_t size = base::GetFileSize(path);
    if (size > kParameterImageSize) {
        Refuse(refusal, "too large for a parameter file (" + std::to_string(size) +
                            " bytes; at most " + std::to_string(kParameterImageSize) + ")");
        return E_FAIL;
    }
    std::vector<uint8_t> data;
    const Result read = base::ReadWholeFile(path, data, kParameterImageSize);
    if (Failed(read)) {
        Refuse(refusal, size == 0 ? "empty or not a regular file" : "cannot be read");
        return read;
    }
    return ApplyParameterImage(record, data, refusal);
}

std::u16string ParameterSetTypeName(std::span<const uint8_t> image)
{
    std::u16string typeName;
    if (image.size() < kParameterFileHeaderSize)
        return typeName;
    for (size_t i = 0; i < kParameterFileTypeNameSize / 2; ++i) {
        const char16_t unit = LoadU16(image.data() + kParameterFileTypeNameOffset + 2 * i);
        if (unit == 0)
            break;
        typeName.push_back(unit);
    }
    return typeName;
}

Result ApplyParameterImage(DeviceRecord& record, std::span<const uint8_t> image,
                           std::string* refusal, SetType type)
{
    Refuse(refusal, {});
    if (!record.Manager())
        return E_HANDLE;
    if (image.size() < kParameterFileHeaderSize) {
        Refuse(refusal,
               "too short for a parameter file (" + std::to_string(image.size()) + " bytes)");
        return E_FAIL;
    }
    if (LoadU32(image.data() + kParameterFileStampOffset) != kParameterFileStamp) {
        Refuse(refusal, "not a parameter file (wrong format stamp)");
        return E_FAIL;
    }

    const std::u16string typeName = ParameterSetTypeName(image);

    // A set made for another device type is not loaded (a record that never told its type
    // takes the set's).
    const std::u16string deviceType = record.TypeName();
    if (type == SetType::MustMatch && !deviceType.empty() && deviceType != typeName) {
        Refuse(refusal, "the file is for the device type " + ToUtf8(typeName) + ", the device is " +
                            ToUtf8(deviceType));
        return E_FAIL;
    }

    // A private copy of block c: the set's own bytes are never changed.
    const auto blockAt = [&](size_t c, ChannelParameterBlock& block) {
        const size_t offset = kParameterFileBlocksOffset + c * kBlockSize;
        if (offset + kBlockSize > image.size())
            return false;
        std::memcpy(block.Bytes(), image.data() + offset, kBlockSize);
        return true;
    };
    bool refused = false;
    record.Update([&](DeviceRecordData& d) {
        // Every block that would be stored is judged first, so that an unusable value leaves
        // the record (and so the device) as it was.
        const size_t channels =
            std::min(static_cast<size_t>(std::max(d.channelCount, 0)), kParameterFileMaxBlocks);
        ChannelParameterBlock block;
        for (size_t c = 0; c < channels && blockAt(c, block) && IsValidBlock(block); ++c) {
            if (const std::string why = UnusableBlockValue(block); !why.empty()) {
                Refuse(refusal, "channel " + std::to_string(c) + ": " + why);
                refused = true;
                return;
            }
        }
        SetTypeName(d, typeName);
        for (size_t c = 0; c < kParameterFileMaxBlocks; ++c) {
            if (!blockAt(c, block))
                break;
            std::memcpy(block.Bytes() + kDeviceOwnedOffset,
                        d.workingBlocks[c].Bytes() + kDeviceOwnedOffset, kDeviceOwnedSize);
            if (Failed(PutChannelBlock(d, block, static_cast<int>(c))))
                break;
        }
    });
    if (refused)
        return E_FAIL;
    return WriteAllParameters(record);
}
