#include "platform/device_monitor.h"

#include "platform/runtime_paths.h"
#include "tests/support/runtime_folder.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counts the monitor's calls (made on its thread) so the test thread can wait for the next one.
class CallCounter {
public:
    void Hit()
    {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    int Count()
    {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // True once the count exceeds before; the limit is only a guard against a hang.
    bool WaitAbove(int before)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return count_ > before; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

class DeviceMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        target_ = root_ / "pts-7";
        std::ofstream(target_) << "";
    }

    static DeviceMonitor::Options FolderOnly()
    {
        DeviceMonitor::Options options;
        options.useUdev = false; // host hot-plug events would blur the counts
        return options;
    }

    // Adds a symlink, then removes it, and expects a call after each step.
    void ExpectLinkAddAndRemoveReported(CallCounter& calls, const std::string& name)
    {
        const fs::path link = fs::path(VirtualPortFolder()) / name;
        int before = calls.Count();
        fs::create_symlink(target_, link);
        EXPECT_TRUE(calls.WaitAbove(before)) << "adding " << link;
        before = calls.Count();
        fs::remove(link);
        EXPECT_TRUE(calls.WaitAbove(before)) << "removing " << link;
    }

    TempFolder root_{"q5monitor"};
    ScopedRuntimeDir runtime_{root_ / "rt"};
    fs::path target_;
};

TEST_F(DeviceMonitorTest, CreatesFolderAndReportsSymlinksAddedAndRemoved)
{
    fs::create_directory(root_ / "rt");
    CallCounter calls;
    DeviceMonitor monitor([&] { calls.Hit(); }, FolderOnly());
    ASSERT_EQ(monitor.Start(), S_OK);
    EXPECT_FALSE(monitor.UsesUdev());

    struct stat info {};
    ASSERT_EQ(stat(VirtualPortFolder().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u); // other users cannot register ports here

    ExpectLinkAddAndRemoveReported(calls, "sim1");

    // A registration by rename, as a writer that creates a temporary name first does it.
    const int before = calls.Count();
    fs::create_symlink(target_, fs::path(VirtualPortFolder()) / ".sim2.tmp");
    fs::rename(fs::path(VirtualPortFolder()) / ".sim2.tmp", fs::path(VirtualPortFolder()) / "sim2");
    EXPECT_TRUE(calls.WaitAbove(before));
}

TEST_F(DeviceMonitorTest, WatchesUpwardsUntilTheRuntimeFolderAppears)
{
    // XDG_RUNTIME_DIR does not exist yet: the monitor must neither fail nor create it.
    CallCounter calls;
    DeviceMonitor monitor([&] { calls.Hit(); }, FolderOnly());
    ASSERT_EQ(monitor.Start(), S_OK);
    EXPECT_FALSE(fs::exists(root_ / "rt"));

    ASSERT_TRUE(fs::create_directory(root_ / "rt"));
    EXPECT_TRUE(calls.WaitAbove(0)); // the folder became watchable
    EXPECT_TRUE(fs::is_directory(VirtualPortFolder()));

    ExpectLinkAddAndRemoveReported(calls, "sim1");
}

TEST_F(DeviceMonitorTest, FolderRemovedAndRecreatedStaysWatched)
{
    fs::create_directory(root_ / "rt");
    CallCounter calls;
    DeviceMonitor monitor([&] { calls.Hit(); }, FolderOnly());
    ASSERT_EQ(monitor.Start(), S_OK);

    const int before = calls.Count();
    fs::remove(VirtualPortFolder());
    EXPECT_TRUE(calls.WaitAbove(before));

    // The monitor recreates the folder before it reports; a new link in it is reported too.
    ASSERT_TRUE(fs::is_directory(VirtualPortFolder()));
    ExpectLinkAddAndRemoveReported(calls, "sim3");
}

TEST_F(DeviceMonitorTest, StopEndsTheThreadAndStartWorksAgain)
{
    fs::create_directory(root_ / "rt");
    CallCounter calls;
    // Default options: on a machine with udev, its monitor is set up and torn down too.
    DeviceMonitor monitor([&] { calls.Hit(); });
    ASSERT_EQ(monitor.Start(), S_OK);
    EXPECT_EQ(monitor.Start(), S_FALSE);
    EXPECT_TRUE(monitor.IsRunning());

    // Stop returns only once the thread, blocked in poll(), has been woken and joined.
    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());
    EXPECT_FALSE(monitor.UsesUdev());
    monitor.Stop();

    DeviceMonitor again([&] { calls.Hit(); }, FolderOnly());
    ASSERT_EQ(again.Start(), S_OK);
    again.Stop();
    ASSERT_EQ(again.Start(), S_OK);
    ExpectLinkAddAndRemoveReported(calls, "sim4");
    // The destructor stops the running monitor.
}

} // namespace
