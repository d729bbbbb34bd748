// A device manager on a simulated line, for the tests of the device transactions and the
// parameter files: one device, the manager initialised on the line, the frames the simulator
// received since the start (or the last clear).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "device/device_manager.h"
#include "device/device_transactions.h"
#include "device/worker_thread.h"
#include "platform/port_map.h"
#include "sim/simulator.h"
#include "tests/support/runtime_folder.h"

namespace q5test {

// Equal but for what the device changes on its own between two reads: the live values (bytes
// 16..23) and the output bits 4 and 5 of switchState.
inline bool SameParameters(const ChannelParameterBlock& a, const ChannelParameterBlock& b)
{
    const uint8_t* x = a.Bytes();
    const uint8_t* y = b.Bytes();
    for (size_t i = 0; i < kBlockSize; ++i) {
        if (i >= 16 && i < 24)
            continue;
        const uint8_t mask = i == offsetof(ChannelParameterBlock, switchState) ? 0xCF : 0xFF;
        if ((x[i] & mask) != (y[i] & mask))
            return false;
    }
    return true;
}

// Base is ::testing::Test, or ::testing::TestWithParam<...> for a parameterised test.
template <class Base = ::testing::Test> class DeviceFixtureOn : public Base {
protected:
    // A line of the given kind with one device (at address 1 on a bus), the manager on it.
    void Start(sim::LineKind kind = sim::LineKind::Direct, sim::DeviceConfig device = {},
               bool wireTiming = false)
    {
        sim::LineConfig config;
        config.kind = kind;
        config.wireTiming = wireTiming;
        device.address = kind == sim::LineKind::Bus ? 1 : kDirectAddress;
        config.devices.push_back(device);
        line = sim::CreateLine(config);
        ASSERT_TRUE(line);
        const LineMode expected = kind == sim::LineKind::Bus ? LineMode::Bus : LineMode::Direct;
        // A simulator's thread on a machine busy with a whole parallel run can echo the probe
        // later than the line's 18 ms (an adapter echoes in hardware): the port is opened again,
        // a few times at most, before the mode counts as wrong.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) {
                ASSERT_EQ(manager.CloseDeviceManager(), S_OK);
            }
            ASSERT_EQ(manager.InitDeviceManager(&scan, PortNumberForPath(line->SlavePath())), S_OK);
            if (manager.GetLineMode() == expected)
                break;
        }
        ASSERT_EQ(manager.GetLineMode(), expected);
        address_ = device.address;
        line->ClearReceivedFrames();
    }

    // The device identified and its parameters read, as the scan leaves it. On a machine busy
    // with a whole parallel run the simulator's thread on a wire-timed line can echo or answer
    // later than the line's time-outs (18 ms for an echo, 16 ms between block pieces), which
    // fails the exchange: the reads are made again, a few times at most, before that counts.
    void IdentifyAndRead()
    {
        Result identified = E_FAIL;
        Result read = E_FAIL;
        for (int attempt = 0; attempt < 3 && read != S_OK; ++attempt) {
            identified = IdentifyDevice(Record());
            read = identified == S_OK ? RefreshDevice(Record()) : E_FAIL;
        }
        ASSERT_EQ(identified, S_OK);
        ASSERT_EQ(read, S_OK);
    }

    uint8_t Address() const { return address_; }
    DeviceRecord& Record() { return manager.Record(address_); }
    sim::SimulatedDevice* Device() { return line->Device(address_); }
    // The frames the simulator received, in order.
    std::vector<Frame> Sent() const
    {
        std::vector<Frame> frames;
        for (const sim::ReceivedFrame& r : line->ReceivedFrames())
            frames.push_back(r.frame);
        return frames;
    }

    ScopedRuntimeDir runtime;
    WorkerThread scan;
    std::unique_ptr<sim::SimulatedLine> line; // outlives the manager's open port
    DeviceManager manager;

private:
    uint8_t address_ = kDirectAddress;
};
using DeviceFixture = DeviceFixtureOn<>;

} // namespace q5test
