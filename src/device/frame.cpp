#include "device/frame.h"

#include "platform/byte_order.h"

float MeasuredValue::Value() const
{
    return LoadF32(bytes.data() + 4);
}
float MeasuredValue::SecondaryValue() const
{
    return LoadF32(bytes.data() + 8);
}

uint8_t ComputeChecksum(const Frame& frame)
{
    uint8_t acc = 0;
    for (size_t i = 1; i < kFrameSize; ++i)
        acc = static_cast<uint8_t>((acc ^ frame[i]) + 1);
    return acc;
}

void SetChecksum(Frame& frame)
{
    frame[0] = ComputeChecksum(frame);
}

void BuildFrame(Frame& frame, FrameKind kind, uint8_t byte3)
{
    frame.bytes.fill(0);
    frame[1] = static_cast<uint8_t>(kind);
    frame[3] = byte3;
    SetChecksum(frame);
}

Frame DefaultFrame()
{
    Frame frame;
    BuildFrame(frame, FrameKind::Empty, 1);
    return frame;
}

void BuildRequest(Frame& frame, uint8_t address, RequestCommand command, uint8_t parameter)
{
    frame.bytes.fill(0);
    frame[1] = static_cast<uint8_t>(FrameKind::Request);
    frame[3] = address;
    frame[4] = static_cast<uint8_t>(command);
    frame[5] = parameter;
    SetChecksum(frame);
}

Result CheckFrame(const Frame& frame)
{
    if (frame[0] != ComputeChecksum(frame))
        return E_FAIL;
    if (frame[1] > kMaxReceivedKind)
        return E_INVALIDARG;
    return S_OK;
}

Result CompareFrames(const Frame& a, const Frame& b)
{
    return a == b ? S_OK : S_FALSE;
}

uint32_t CalibrationTimeStamp(int year, int month, int day, int hour, int minute)
{
    return (static_cast<uint32_t>(year) & 0x7F) | ((static_cast<uint32_t>(month) & 0x0F) << 7) |
           ((static_cast<uint32_t>(day) & 0x1F) << 11) |
           ((static_cast<uint32_t>(hour) & 0x1F) << 16) |
           ((static_cast<uint32_t>(minute) & 0x3F) << 21);
}

uint32_t CalibrationTimeStampNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return CalibrationTimeStamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min);
}
