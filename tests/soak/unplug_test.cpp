// Unplugging at random moments: the selected device's line is hung up while the poll thread
// sends, waits for an answer or sleeps. The device must be marked lost within 100 ms, the
// port's descriptor closed at once, the process nearly idle afterwards, and once the line is
// back the next scan finds the device and its parameters are read again.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/poll_thread.h"
#include "device/device_manager.h"
#include "device/device_transactions.h"
#include "platform/event.h"
#include "tests/soak/soak_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// True when a descriptor of this process is open on the device node.
bool HoldsDescriptorOn(const std::string& node)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError).string() == node)
            return true;
    }
    return false;
}

std::string ScaleNameOf(const ChannelParameterBlock& block)
{
    const char* name = reinterpret_cast<const char*>(block.scaleName);
    return std::string(name, strnlen(name, kScaleNameSize));
}

class UnplugTest : public q5soak::ScannedLines {};

TEST_F(UnplugTest, HangUpAtRandomMomentsIsNoticedAndTheDeviceComesBack)
{
    const int runs = static_cast<int>(q5soak::EnvNumber("Q5_UNPLUG_RUNS", 100));
    // The direct line answers slowly on a timed wire, so that polls spend time waiting; the bus
    // line echoes every byte at wire speed, so that they spend time sending.
    sim::SimulatedLine& direct = AddLine(sim::LineKind::Direct, {kDirectAddress}, "unplug-direct",
                                         21, std::chrono::microseconds{8000}, 1);
    sim::SimulatedLine& bus =
        AddLine(sim::LineKind::Bus, {1}, "unplug-bus", 22, std::chrono::microseconds{200}, 1);
    ASSERT_NO_FATAL_FAILURE(Scan());
    ASSERT_EQ(scan.DeviceTotal(), 2);

    std::mt19937 random(2024);
    Event stop;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Every tenth run on the bus line (its pass over empty addresses makes the scan slow).
        sim::SimulatedLine& line = run % 10 == 9 ? bus : direct;
        DeviceManager* manager = ManagerOf(line);
        ASSERT_NE(manager, nullptr);
        DeviceRecord& record = manager->Record(line.Config().devices.front().address);
        ASSERT_EQ(record.Status(), S_OK);

        // The main window's poll of the selected device.
        PollThread poll;
        stop.Reset();
        ASSERT_TRUE(poll.Start(stop, [&record] { PollDevice(record); }));

        // A third of the runs hang up while an answer is awaited (it never comes: 150 ms of
        // waiting); the others at a random moment of the poll cycle.
        const std::string node = line.SlavePath();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution(0, 80)(random)));
        if (run % 3 == 1) {
            line.InjectFault(sim::Fault::DropAnswer, 1);
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution(45, 120)(random)));
        }
        ASSERT_TRUE(HoldsDescriptorOn(node));
        const Clock::time_point unplugged = Clock::now();
        line.HangUp();
        while (!manager->IsLineLost() && Clock::now() - unplugged < 1s)
            std::this_thread::sleep_for(1ms);
        const auto noticed = Clock::now() - unplugged;
        EXPECT_TRUE(manager->IsLineLost());
        EXPECT_LE(noticed, 100ms) << std::chrono::duration<double, std::milli>(noticed).count()
                                  << " ms";
        EXPECT_FALSE(HoldsDescriptorOn(node));
        EXPECT_LT(record.Status(), 0);

        // Nearly idle while the line is away, the poll thread still running.
        const auto window = run % 20 == 0 ? 2000ms : 250ms;
        const double cpuBefore = ProcessCpuSeconds();
        const Clock::time_point windowStart = Clock::now();
        std::this_thread::sleep_for(window);
        const double wall = std::chrono::duration<double>(Clock::now() - windowStart).count();
        EXPECT_LT((ProcessCpuSeconds() - cpuBefore) / wall, 0.05);

        // Changed on the device while it was away: only a new read shows it.
        char name[kScaleNameSize] = {};
        std::snprintf(name, sizeof name, "changed in run %d", run);
        ChannelParameterBlock changed = line.Device(record.Address())->Block(0);
        std::memcpy(changed.scaleName, name, kScaleNameSize);
        line.Device(record.Address())->ChangeOnDevice(0, changed);

        // Back, and scanned with the poll paused, so that the scan's count is its own.
        stop.Set();
        poll.Join();
        ASSERT_EQ(line.Reconnect(), S_OK);
        ASSERT_NO_FATAL_FAILURE(Scan());
        EXPECT_EQ(scan.DeviceTotal(), 2);
        EXPECT_EQ(record.Status(), S_OK);
        EXPECT_EQ(record.Manager(), manager);
        EXPECT_FALSE(manager->IsLineLost());
        // The poll sees the device's change state and reads every parameter again.
        stop.Reset();
        ASSERT_TRUE(poll.Start(stop, [&record] { PollDevice(record); }));
        const Clock::time_point back = Clock::now();
        while (ScaleNameOf(record.Snapshot().workingBlocks[0]) != name && Clock::now() - back < 3s)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(ScaleNameOf(record.Snapshot().workingBlocks[0]), name);
        stop.Set();
        poll.Join();
        if (::testing::Test::HasFailure())
            break; // one run's failures tell the story; the rest would repeat them
    }
}

} // namespace
