// The device parameter file (".vrkd"): a 256-byte header and one 256-byte channel parameter
// block per channel, all numbers little-endian. It is written whole or not at all, read with
// read access only, and loaded into a device channel by channel up to the device's channel
// count, the blocks then written to the device at once.
//
//   0x000  56  header text, 8-bit, ended by a zero byte, the rest zero
//   0x038   4  format stamp 0x20170122 (the only field tested when reading)
//   0x03C   4  format version 0x00010000
//   0x040  32  device type name, UTF-16, at most 14 characters and a zero, the rest zero
//   0x060  16  DeviceInfo
//   0x070 140  reserved, zero
//   0x0FC   4  block count, 1..16 (readers go by the file length and the channel count instead)
//   0x100 256  block of channel 0, then channel 1, ...
//
// Threads: the user-interface thread; the operations change the record's working blocks under
// the record's lock and exchange frames through the device transactions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "device/device_manager.h"
#include "device/frame.h"
#include "platform/result.h"

inline constexpr size_t kParameterFileHeaderSize = 256;
inline constexpr size_t kParameterFileMaxBlocks = 16;
inline constexpr size_t kParameterImageSize =
    kParameterFileHeaderSize + kParameterFileMaxBlocks * kBlockSize; // 4352
inline constexpr uint32_t kParameterFileStamp = 0x20170122;
inline constexpr uint32_t kParameterFileVersion = 0x00010000;
// 46 characters, the last two a carriage return and a line feed.
inline constexpr char kParameterFileHeaderText[] =
    "PXR Device Parameter File, (C)2017 by Talvor\r\n";

inline constexpr size_t kParameterFileTextOffset = 0x000;
inline constexpr size_t kParameterFileTextSize = 56;
inline constexpr size_t kParameterFileStampOffset = 0x038;
inline constexpr size_t kParameterFileVersionOffset = 0x03C;
inline constexpr size_t kParameterFileTypeNameOffset = 0x040;
inline constexpr size_t kParameterFileTypeNameSize = 32;
inline constexpr size_t kParameterFileDeviceInfoOffset = 0x060;
inline constexpr size_t kParameterFileBlockCountOffset = 0x0FC;
inline constexpr size_t kParameterFileBlocksOffset = 0x100;
// Block bytes 240..255 belong to the device: a load keeps the device's own values there.
inline constexpr size_t kDeviceOwnedOffset = 240;
inline constexpr size_t kDeviceOwnedSize = 16;

static_assert(sizeof(kParameterFileHeaderText) == 47);
static_assert(sizeof(kParameterFileHeaderText) <= kParameterFileTextSize);

using ParameterFileImage = std::array<uint8_t, kParameterImageSize>;

// Writes the header of a parameter file into the first 256 bytes of image (already zero): text,
// stamp, version, the type name (cut to 14 characters), the DeviceInfo and the block count.
// The image must hold at least 256 bytes.
void WriteParameterFileHeader(std::span<uint8_t> image, std::u16string_view typeName,
                              const DeviceInfo& info, uint32_t blockCount);

// Fills a whole image (4352 bytes) from the record: zeroes it, writes the header with the block
// count = channelCount (at most 16), and copies each working block that carries the signature
// (an invalid block stays zero). E_POINTER when image holds fewer than 4352 bytes;
// E_INVALIDARG when the record has no manager or no channel count yet (its blocks were never
// read: there is no parameter set to save); S_OK. *blockCount (when given) receives the count.
Result BuildParameterImage(std::span<uint8_t> image, const DeviceRecord& record,
                           uint32_t* blockCount = nullptr);

// Builds the image and replaces the file at path with its first (block count + 1) × 256 bytes,
// completely or not at all. The failure of BuildParameterImage, else that of WriteWholeFile
// (E_HANDLE when the file cannot be created, E_FAIL when it was not written completely: the old
// file is then left as it was).
Result SaveParameterFile(const DeviceRecord& record, std::u16string_view path);

// Reads the whole file once (read access only) and applies it. E_HANDLE when there is no file
// at path; E_FAIL, before anything is read, for a file longer than the largest parameter file
// (4352 bytes); the reader's failure for an unreadable one (record unchanged); else the result
// of ApplyParameterImage. When the file is refused (record unchanged), *refusal (when given)
// says why, in words for the user; it is left empty when the file was taken.
Result LoadParameterFile(DeviceRecord& record, std::u16string_view path,
                         std::string* refusal = nullptr);

// Applies a parameter set to the record (the bytes are copied; the caller's stay untouched):
//  0. E_HANDLE, record unchanged, when the record has no manager;
//  1. E_FAIL, record unchanged, when the set is shorter than the header or its stamp differs,
//     when its type name is not the record's (unless `type` is AnyType; a record without a type
//     name takes any set), or when
//     a block that step 3 would store holds an unusable value (UnusableBlockValue); *refusal
//     (when given) then names the reason, the channel and the field;
//  2. typeName from the set;
//  3. for each block lying wholly within the set: its bytes 240..255 replaced by the record's
//     own, then PutChannelBlock; the first refusal (a channel at or above channelCount, a block
//     without signature, blocks never read) ends the loop, the blocks before it stay stored;
//  4. WriteAllParameters, whose result is returned.
// The device type name in the header of a parameter set (empty for a set shorter than the
// header).
std::u16string ParameterSetTypeName(std::span<const uint8_t> image);

// The built-in default set is the one set that goes onto a device of any type (AnyType).
enum class SetType { MustMatch, AnyType };
Result ApplyParameterImage(DeviceRecord& record, std::span<const uint8_t> image,
                           std::string* refusal = nullptr, SetType type = SetType::MustMatch);

// Empty when every parameter of the block can go to a device; otherwise the first unusable
// field and why, for example "windowFrom is not a number" or "the range runs from 100 to -100".
// Unusable: a window edge, range end, scale step, switch point or hysteresis that is not a
// finite number; a window or range whose end is not above its start; a negative scale step or
// hysteresis; a negative delay. The device-owned bytes 240..255 and the live values are not
// looked at.
std::string UnusableBlockValue(const ChannelParameterBlock& block);
