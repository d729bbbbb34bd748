// The inner working of one simulated device: its parameter blocks, measured values, switching
// outputs and the answers it gives to each request of the frame catalogue. Used by the line's
// thread; the SimulatedDevice accessors may be called from any thread (one mutex per device,
// never held across I/O).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "sim/simulator.h"

namespace sim {

// The block channel `channel` of a simulated device starts from: channel 0 as block 0 of the
// built-in default set ("Voltage", 0..10 V), channel 1 as block 1 ("Current", 0..20 mA), further
// channels alike by parity with their number in the name ("Voltage 3", "Current 4") and no
// output assigned, so that they do not take outputs from channels 0 and 1.
ChannelParameterBlock DefaultChannelBlock(int channel);

// What each switch point remembers between two samples (its hysteresis state).
struct SwitchMemory {
    bool active[kSwitchPointCount] = {};
};

// The switching outputs (bit 0 output #1, bit 1 output #2) for a new sample `value`: the OR of
// outputAssignment & 3 over the enabled switch points that are active. A point switches on at its
// edge and off only once the value has left by more than its hysteresis:
//   plain:            on at value >= low,               off below low - hysteresis;
//   plain, invert:    on at value <= low,               off above low + hysteresis;
//   window:           on inside [low, high],            off outside [low - h, high + h];
//   window, invert:   on outside [low, high],           off inside [low + h, high - h].
uint8_t UpdateSwitchOutputs(const ChannelParameterBlock& block, float value, SwitchMemory& memory);

class DeviceModel final : public SimulatedDevice {
public:
    DeviceModel(const DeviceConfig& config, uint64_t seed);

    const DeviceConfig& Config() const override { return config_; }
    ChannelParameterBlock Block(int channel) const override;
    void SetBlock(int channel, const ChannelParameterBlock& block) override;
    void ChangeOnDevice(int channel, const ChannelParameterBlock& block) override;
    uint8_t ChangeState() const override;
    void SetMeasuredValue(int channel, float value) override;
    int StoreCount() const override;
    std::vector<Frame> Calibrations() const override;
    void InjectFault(Fault fault, int count) override;
    void SetFaultRates(const FaultRates& rates) override;
    void RefuseWrites(int channel, int offset, int count) override;

    // The answer frames to a request addressed to this device (kind Identify or Request, already
    // checked), in sending order; empty when the device does not answer it (an unknown command,
    // a channel the device lacks, a malformed write). Updates the device's state as the request
    // asks (block write, store, calibration).
    std::vector<Frame> Answer(const Frame& request);
    // The next injected fault of this device, if one is pending.
    std::optional<Fault> TakeFault();
    FaultRates Rates() const;

private:
    struct Channel {
        ChannelParameterBlock block;
        SwitchMemory switches;
        float fixedValue; // NaN: the value moves
    };

    // Samples the channel's measured value now, updates its switching outputs and the value
    // fields of its block; returns the MeasuredValue payload. Caller holds mutex_.
    MeasuredValue Sample(int channel);
    bool HasChannel(int channel) const { return channel >= 0 && channel < config_.channelCount; }

    const DeviceConfig config_;
    const std::chrono::steady_clock::time_point start_;
    mutable std::mutex mutex_;
    std::vector<Channel> channels_;
    uint8_t changeState_ = 1;
    int storeCount_ = 0;
    std::vector<Frame> calibrations_;
    std::deque<Fault> faults_;
    std::map<std::pair<int, int>, int> refusals_; // (channel, offset) -> writes still refused
    FaultRates rates_;
    std::mt19937_64 noise_;
};

} // namespace sim
