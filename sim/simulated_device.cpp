#include "sim/simulated_device.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/byte_order.h"

namespace sim {

namespace {

constexpr uint8_t kDeviceInfoByte1 = 21;
constexpr double kPi = 3.14159265358979323846;

// Cuts UTF-8 text to at most maxBytes without splitting a character.
std::string CutUtf8(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    size_t end = maxBytes;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

void SetPoint(SwitchPoint& point, float value, uint8_t flags, uint8_t outputs)
{
    point.lowValue = point.highValue = value;
    point.switchFlags = flags;
    point.outputAssignment = outputs;
}

// Inside [low - margin, high + margin].
bool InWindow(float value, float low, float high, float margin)
{
    return value >= low - margin && value <= high + margin;
}

} // namespace

ChannelParameterBlock DefaultChannelBlock(int channel)
{
    const bool current = channel % 2 == 1;
    ChannelParameterBlock block = ZeroBlock();
    block.signature = kBlockSignature;
    block.windowFrom = 0.0f;
    block.windowTo = current ? 20.0f : 10.0f;
    block.scaleStep = std::bit_cast<float>(0x3A83126Fu);
    block.secondaryValue = std::bit_cast<float>(current ? 0x3F20413Du : 0x3DA54295u);
    block.currentValue = std::bit_cast<float>(current ? 0x4148518Cu : 0x3F4E933Au);
    block.channelTypeCode = current ? 0x33 : 0x37;
    block.scaleColour = current ? 0x020000FF : 0x02FF0000;
    block.featureFlags = 0x68E34708;
    block.valueFormat = 3;
    block.switchState = current ? 0x30 : 0x33;
    block.inputKind = 0x40;
    StoreU16(block.Bytes() + 42, 250);
    block.Bytes()[45] = 0xFC;
    block.ioConfig = current ? 0x22 : 0x11;
    SetUnitText(block, current ? u"mA" : u"V");
    SetScaleName(block, current ? u"Current" : u"Voltage");
    const float base = current ? 6.0f : 3.0f;
    const float step = current ? 2.0f : 1.0f;
    SetPoint(block.switchPoints[0], base, 0x24, current ? 0 : 1);
    SetPoint(block.switchPoints[1], base + step, 0x24, current ? 0 : 2);
    SetPoint(block.switchPoints[2], base + 2 * step, 0, 0);
    block.rangeFrom = 0.0f;
    block.rangeTo = block.windowTo;
    block.deviceFC = std::bit_cast<float>(0x3F8CCCCDu);

    if (channel >= 2) {
        const std::string number = std::to_string(channel + 1);
        const std::u16string suffix(number.begin(), number.end());
        SetScaleName(block, (current ? u"Current " : u"Voltage ") + suffix);
        static constexpr uint32_t kColours[] = {0x0200A000, 0x02A000A0, 0x0200A0A0, 0x02606060};
        block.scaleColour = kColours[(channel - 2) % 4];
        block.ioConfig = 0;
        for (SwitchPoint& point : block.switchPoints)
            point.outputAssignment = 0;
    }
    return block;
}

uint8_t UpdateSwitchOutputs(const ChannelParameterBlock& block, float value, SwitchMemory& memory)
{
    uint8_t outputs = 0;
    for (size_t i = 0; i < kSwitchPointCount; ++i) {
        const SwitchPoint& point = block.switchPoints[i];
        if (!(block.switchState & (1u << i))) {
            memory.active[i] = false;
            continue;
        }
        const float low = point.lowValue;
        const float high = point.highValue;
        const float h = std::max(point.hysteresis, 0.0f);
        const bool invert = point.switchFlags & kSwitchInvert;
        bool& active = memory.active[i];
        if (point.switchFlags & kSwitchWindowMode) {
            if (!invert)
                active = active ? InWindow(value, low, high, h) : InWindow(value, low, high, 0);
            else
                active = active ? !InWindow(value, low, high, -h) : !InWindow(value, low, high, 0);
        } else if (!invert) {
            active = active ? value >= low - h : value >= low;
        } else {
            active = active ? value <= low + h : value <= low;
        }
        if (active)
            outputs |= point.outputAssignment & 3;
    }
    return outputs;
}

DeviceModel::DeviceModel(const DeviceConfig& config, uint64_t seed)
    : config_(config), start_(std::chrono::steady_clock::now()), noise_(seed)
{
    for (int c = 0; c < config_.channelCount; ++c)
        channels_.push_back({DefaultChannelBlock(c), {}, NAN});
}

ChannelParameterBlock DeviceModel::Block(int channel) const
{
    std::lock_guard lock(mutex_);
    return HasChannel(channel) ? channels_[channel].block : ZeroBlock();
}

void DeviceModel::SetBlock(int channel, const ChannelParameterBlock& block)
{
    std::lock_guard lock(mutex_);
    if (!HasChannel(channel))
        return;
    channels_[channel].block = block;
    channels_[channel].switches = {};
}

void DeviceModel::ChangeOnDevice(int channel, const ChannelParameterBlock& block)
{
    std::lock_guard lock(mutex_);
    if (!HasChannel(channel))
        return;
    channels_[channel].block = block;
    channels_[channel].switches = {};
    ++changeState_;
}

uint8_t DeviceModel::ChangeState() const
{
    std::lock_guard lock(mutex_);
    return changeState_;
}

void DeviceModel::SetMeasuredValue(int channel, float value)
{
    std::lock_guard lock(mutex_);
    if (HasChannel(channel))
        channels_[channel].fixedValue = value;
}

int DeviceModel::StoreCount() const
{
    std::lock_guard lock(mutex_);
    return storeCount_;
}

std::vector<Frame> DeviceModel::Calibrations() const
{
    std::lock_guard lock(mutex_);
    return calibrations_;
}

void DeviceModel::InjectFault(Fault fault, int count)
{
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i)
        faults_.push_back(fault);
}

void DeviceModel::SetFaultRates(const FaultRates& rates)
{
    std::lock_guard lock(mutex_);
    rates_ = rates;
}

void DeviceModel::RefuseWrites(int channel, int offset, int count)
{
    std::lock_guard lock(mutex_);
    refusals_[{channel, offset}] += count;
}

std::optional<Fault> DeviceModel::TakeFault()
{
    std::lock_guard lock(mutex_);
    if (faults_.empty())
        return std::nullopt;
    const Fault fault = faults_.front();
    faults_.pop_front();
    return fault;
}

FaultRates DeviceModel::Rates() const
{
    std::lock_guard lock(mutex_);
    return rates_;
}

MeasuredValue DeviceModel::Sample(int channel)
{
    Channel& ch = channels_[channel];
    ChannelParameterBlock& block = ch.block;
    const float from = std::min(block.rangeFrom, block.rangeTo);
    const float to = std::max(block.rangeFrom, block.rangeTo);
    const float span = to - from;
    float value = ch.fixedValue;
    if (std::isnan(value)) {
        value = 0.0f;
        if (std::isfinite(span)) {
            // A slow wave over most of the range, a different period per channel, plus noise.
            const double t =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
            const double period = 30.0 + 11.0 * channel;
            std::normal_distribution<double> noise(0.0, 0.004);
            const double fraction = 0.5 + 0.42 * std::sin(2 * kPi * t / period + channel) +
                                    std::clamp(noise(noise_), -0.03, 0.03);
            value = static_cast<float>(from + span * std::clamp(fraction, 0.0, 1.0));
        }
    }
    const float secondary = span > 0 && std::isfinite(span) ? (value - from) / span : 0.0f;
    const uint8_t outputs = UpdateSwitchOutputs(block, value, ch.switches);

    block.currentValue = value;
    block.secondaryValue = secondary;
    block.switchState = static_cast<uint8_t>((block.switchState & ~0x30) | (outputs << 4));

    MeasuredValue measured;
    measured.bytes[0] = outputs;
    measured.bytes[1] = changeState_;
    StoreF32(measured.bytes.data() + 4, value);
    StoreF32(measured.bytes.data() + 8, secondary);
    return measured;
}

std::vector<Frame> DeviceModel::Answer(const Frame& request)
{
    Frame answer;
    answer[1] = request[1];
    answer[3] = request[3];
    uint8_t* payload = answer.Payload();
    std::vector<Frame> answers;
    auto finish = [&] {
        SetChecksum(answer);
        answers.push_back(answer);
        return answers;
    };

    std::lock_guard lock(mutex_);
    if (request[1] == static_cast<uint8_t>(FrameKind::Identify)) {
        const std::string name = CutUtf8(config_.typeName, 14);
        std::memcpy(payload, name.data(), name.size());
        return finish();
    }

    const auto command = static_cast<RequestCommand>(request[4]);
    const uint8_t parameter = request[5];
    // Answers to requests echo the command bytes, as the write's answer needs for its data echo.
    std::memcpy(payload, request.Payload(), 4);
    switch (command) {
    case RequestCommand::ReadDeviceInfo: {
        std::memset(payload, 0, kPayloadSize);
        payload[0] = config_.familyCode;
        payload[1] = kDeviceInfoByte1;
        payload[2] = static_cast<uint8_t>(config_.version[2] << 4);
        payload[3] = static_cast<uint8_t>((config_.version[0] << 4) | (config_.version[1] & 0x0F));
        StoreU16(payload + 4, static_cast<uint16_t>(config_.channelCount & 0x0F));
        return finish();
    }
    case RequestCommand::ReadSerialNumber: {
        if (parameter > 1)
            return answers;
        uint8_t text[2 * kPayloadSize] = {};
        const std::string serial = CutUtf8(config_.serialNumber, 2 * kPayloadSize - 1);
        std::memcpy(text, serial.data(), serial.size());
        std::memcpy(payload, text + parameter * kPayloadSize, kPayloadSize);
        return finish();
    }
    case RequestCommand::ReadChannelBlock: {
        if (!HasChannel(parameter))
            return answers;
        Sample(parameter);
        const uint8_t* bytes = channels_[parameter].block.Bytes();
        for (size_t k = 0; k < kBlockSize / kPayloadSize; ++k) {
            std::memcpy(payload, bytes + k * kPayloadSize, kPayloadSize);
            SetChecksum(answer);
            answers.push_back(answer);
        }
        return answers;
    }
    case RequestCommand::WriteChannelBlock: {
        const uint8_t offset = request[6];
        if (!HasChannel(parameter) || offset % 8 != 0 || offset > kBlockSize - 8 || request[7] != 8)
            return answers;
        uint8_t* kept = channels_[parameter].block.Bytes() + offset;
        std::memset(payload + 4, 0, kPayloadSize - 4);
        const auto refusal = refusals_.find({parameter, offset});
        if (refusal != refusals_.end() && refusal->second > 0) {
            --refusal->second; // refused: the answer carries what the device keeps
            std::memcpy(answer.bytes.data() + 12, kept, 8);
            return finish();
        }
        std::memcpy(kept, request.bytes.data() + 8, 8);
        std::memcpy(answer.bytes.data() + 12, request.bytes.data() + 8, 8);
        return finish();
    }
    case RequestCommand::StoreParameters:
        ++storeCount_;
        ++changeState_;
        return finish();
    case RequestCommand::Calibrate:
        if (!HasChannel(request[6]))
            return answers;
        calibrations_.push_back(request);
        return finish();
    case RequestCommand::ReadMeasuredValue: {
        if (parameter != kMeasuredValueParameter || !HasChannel(request[6]))
            return answers;
        const MeasuredValue measured = Sample(request[6]);
        std::memcpy(payload, measured.bytes.data(), kPayloadSize);
        return finish();
    }
    }
    return answers;
}

} // namespace sim
