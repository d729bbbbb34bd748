// The 20-byte protocol frame of the device link: layout, checksum, acceptance check, builders and
// the request catalogue, with the 16-byte answer payloads DeviceInfo and MeasuredValue.
// Pure functions on plain records; no state, no I/O, callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "platform/result.h"

inline constexpr size_t kFrameSize = 20;
inline constexpr size_t kPayloadSize = 16;
inline constexpr size_t kPayloadOffset = 4;

// Byte 1 of a frame.
enum class FrameKind : uint8_t {
    Empty = 0,    // initial content of every frame buffer; never sent
    Identify = 2, // identification request to the address in byte 3
    Probe = 4,    // line-echo probe after opening a port; no answer
    Request = 5,  // every other request; byte 4 is the RequestCommand
};
// Byte 1 of a received frame must not exceed this.
inline constexpr uint8_t kMaxReceivedKind = 9;

// Byte 4 of a Request frame.
enum class RequestCommand : uint8_t {
    ReadDeviceInfo = 7,
    ReadSerialNumber = 8,   // byte 5: half 0 or 1
    ReadChannelBlock = 17,  // byte 5: channel; sixteen answers
    WriteChannelBlock = 18, // byte 5: channel; byte 6 offset, byte 7 = 8, bytes 8..15 data
    StoreParameters = 24,
    Calibrate = 36,          // byte 6 channel, 8..11 stamp, 12..15 reference, 16..19 0.0f
    ReadMeasuredValue = 128, // byte 5 = 22, byte 6 channel, byte 7 = 2
};
inline constexpr uint8_t kMeasuredValueParameter = 22;

// Bus address a device on a direct line answers at.
inline constexpr uint8_t kDirectAddress = 252;

struct Frame {
    std::array<uint8_t, kFrameSize> bytes{};

    uint8_t& operator[](size_t i) { return bytes[i]; }
    uint8_t operator[](size_t i) const { return bytes[i]; }
    uint8_t* Payload() { return bytes.data() + kPayloadOffset; }
    const uint8_t* Payload() const { return bytes.data() + kPayloadOffset; }
    bool operator==(const Frame&) const = default;
};
static_assert(sizeof(Frame) == kFrameSize && std::is_trivially_copyable_v<Frame>);

// Payload of the answer to ReadDeviceInfo; carried unchanged into records and parameter files.
struct DeviceInfo {
    std::array<uint8_t, kPayloadSize> bytes{};

    uint8_t FamilyCode() const { return bytes[0]; }
    int VersionMajor() const { return bytes[3] >> 4; }
    int VersionMinor() const { return bytes[3] & 0x0F; }
    int VersionPatch() const { return bytes[2] >> 4; }
    uint16_t ChannelWord() const { return static_cast<uint16_t>(bytes[4] | (bytes[5] << 8)); }
    bool operator==(const DeviceInfo&) const = default;
};
static_assert(sizeof(DeviceInfo) == kPayloadSize && std::is_trivially_copyable_v<DeviceInfo>);

// Payload of the answer to ReadMeasuredValue.
struct MeasuredValue {
    std::array<uint8_t, kPayloadSize> bytes{};

    uint8_t OutputStates() const { return bytes[0]; } // bit 0: output #1, bit 1: output #2
    uint8_t ChangeState() const { return bytes[1]; }
    float Value() const;          // bytes 4..7
    float SecondaryValue() const; // bytes 8..11
    bool operator==(const MeasuredValue&) const = default;
};
static_assert(sizeof(MeasuredValue) == kPayloadSize && std::is_trivially_copyable_v<MeasuredValue>);

// Checksum of bytes 1..19: acc = (acc XOR byte) + 1, modulo 256, from 0.
uint8_t ComputeChecksum(const Frame& frame);
void SetChecksum(Frame& frame);

// Zero-fills, sets kind and byte 3, then the checksum. BuildFrame(f, Empty, 1) is the default
// content of every frame buffer.
void BuildFrame(Frame& frame, FrameKind kind, uint8_t byte3);
Frame DefaultFrame();

// Zero-fills a Request frame to address with command and parameter, then the checksum.
void BuildRequest(Frame& frame, uint8_t address, RequestCommand command, uint8_t parameter);

// Acceptance check of a received frame: E_FAIL for a wrong checksum (tested first), E_INVALIDARG
// for a kind above 9, S_OK otherwise.
Result CheckFrame(const Frame& frame);

// 0 when all 20 bytes are equal, 1 (a success value) when any differs.
Result CompareFrames(const Frame& a, const Frame& b);

// Copies bytes 4..19 of the frame into a 16-byte record.
template <typename Record16> void CopyPayload(const Frame& frame, Record16& record)
{
    static_assert(sizeof(Record16) == kPayloadSize && std::is_trivially_copyable_v<Record16>);
    std::memcpy(&record, frame.Payload(), kPayloadSize);
}

// The calibration time stamp of a local date and time: year % 128 in bits 0..6, month in 7..10,
// day in 11..15, hour in 16..20, minute in 21..26; seconds are not included.
uint32_t CalibrationTimeStamp(int year, int month, int day, int hour, int minute);
// The stamp of the current local time.
uint32_t CalibrationTimeStampNow();
