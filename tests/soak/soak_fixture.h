// Simulated lines registered as virtual ports, found by the real scan, for the soak and unplug
// tests: the scan sees only the lines of the test, never the machine's own serial ports.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device/device_manager.h"
#include "device/worker_thread.h"
#include "platform/port_enumeration.h"
#include "platform/port_map.h"
#include "sim/simulator.h"
#include "tests/support/runtime_folder.h"

namespace q5soak {

// A positive number from the environment, or fallback when unset or unreadable.
inline long EnvNumber(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return (end != nullptr && *end == '\0' && value > 0) ? value : fallback;
}

class ScannedLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        scan.SetPortSource([this] {
            std::vector<SerialPortInfo> ports;
            std::lock_guard lock(mutex_);
            for (SerialPortInfo& info : EnumerateSerialPorts())
                if (registered_.count(info.path))
                    ports.push_back(std::move(info));
            return ports;
        });
    }

    sim::SimulatedLine&
    AddLine(sim::LineKind kind, std::vector<uint8_t> addresses, const std::string& name,
            uint64_t seed, std::chrono::microseconds answerDelay = std::chrono::microseconds{200},
            int channelCount = 2)
    {
        sim::LineConfig config;
        config.kind = kind;
        config.name = name;
        config.seed = seed;
        for (const uint8_t address : addresses) {
            sim::DeviceConfig device;
            device.address = address;
            device.serialNumber = name + "-" + std::to_string(address);
            device.answerDelay = answerDelay;
            device.channelCount = channelCount;
            config.devices.push_back(device);
        }
        lines.push_back(sim::CreateLine(config));
        EXPECT_TRUE(lines.back());
        sim::SimulatedLine& line = *lines.back();
        const std::string path = line.Register(runtime.Path() + "/q5vrkd/ports");
        EXPECT_FALSE(path.empty());
        std::lock_guard lock(mutex_);
        registered_.insert(path);
        return line;
    }

    // One whole scan: the first through CreateScan, later ones through StartScan.
    void Scan()
    {
        const Result started = created_ ? scan.StartScan() : scan.CreateScan({});
        created_ = true;
        ASSERT_EQ(started, S_OK);
        ASSERT_EQ(scan.WaitScan(), S_OK);
    }

    DeviceManager* ManagerOf(const sim::SimulatedLine& line) const
    {
        const int port = PortNumberForPath(line.RegisteredPath());
        for (int i = 0; DeviceManager* m = scan.Manager(i); ++i)
            if (m->ComPort() == port)
                return m;
        return nullptr;
    }

    ScopedRuntimeDir runtime;
    std::vector<std::unique_ptr<sim::SimulatedLine>> lines;
    WorkerThread scan; // after the lines: shut down before they go

private:
    std::mutex mutex_;
    std::set<std::string> registered_;
    bool created_ = false;
};

} // namespace q5soak
