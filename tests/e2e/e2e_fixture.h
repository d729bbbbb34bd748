// The whole program against simulated devices: temporary runtime and configuration folders, the
// application context, simulated lines registered as virtual ports, and the real main window
// shown offscreen. Each test runs in a process of its own under CTest.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/device_list_widget.h"
#include "app/journal_commands.h"
#include "app/main_window.h"
#include "app/recorder_link.h"
#include "base/app_context.h"
#include "platform/runtime_paths.h"
#include "recorder/line_recorder_window.h"
#include "sim/simulator.h"
#include "tests/support/offscreen_application.h"
#include "ui/file_dialog.h"

namespace e2e {

// Processes events until done() or the time-out; true when done() became true.
template <class F> bool WaitUntil(F done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

inline void Pump(int ms)
{
    WaitUntil([] { return false; }, ms);
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::filesystem::temp_directory_path() /
                ("q5vrkd_e2e_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "runtime");
        std::filesystem::create_directories(root_ / "config");
        std::filesystem::create_directories(root_ / "home" / "Documents");
        std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        // The journal in the test's own home (~/.local/state), never in a state folder the run
        // was given for all tests at once.
        ::unsetenv("XDG_STATE_HOME");
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", Language(), 1);
        OffscreenApplication();
        ASSERT_EQ(base::CreateAppContext(), S_OK);
        // The question before a load is answered OK unless a test asks to see it.
        SetConfirmRunner([](QWidget*, const QString&) { return true; });
    }

    void TearDown() override
    {
        SetFileDialogRunner({});
        SetConfirmRunner({});
        window_.reset();
        lines_.clear();
        base::DestroyAppContext();
        std::filesystem::remove_all(root_);
    }

    virtual const char* Language() const { return "de_DE.UTF-8"; }

    sim::SimulatedLine& AddDirectLine(int channels, const std::string& name,
                                      const std::string& serial = "20150304-000000-0001")
    {
        sim::LineConfig config;
        config.kind = sim::LineKind::Direct;
        sim::DeviceConfig device;
        device.channelCount = channels;
        device.serialNumber = serial;
        config.devices.push_back(device);
        config.name = name;
        auto line = sim::CreateLine(config);
        EXPECT_TRUE(line);
        EXPECT_FALSE(line->Register(VirtualPortFolder()).empty());
        lines_.push_back(std::move(line));
        return *lines_.back();
    }

    MainWindow& Open()
    {
        window_ = std::make_unique<MainWindow>();
        EXPECT_TRUE(Succeeded(window_->Open()));
        return *window_;
    }

    MainWindow& Window() { return *window_; }
    MainDialog& Dialog() { return *window_->Dialog(); }
    QString Text(int id) { return Dialog().Edit(id)->text(); }
    // The real recorder control behind the main window's link.
    LineRecorderWindow& Recorder()
    {
        return *dynamic_cast<LineRecorderWindow*>(window_->Recorder()->Widget());
    }
    // The recorder's store for channel k of the selected device (through its announced slot).
    RecorderDataStore* RecorderStore(int k)
    {
        DeviceRecord* d = window_->SelectedDevice();
        if (d == nullptr) {
            return nullptr;
        }
        const int32_t slot = d->Read(
            [k](const DeviceRecordData& r) { return r.displayTags[static_cast<size_t>(k)]; });
        return Recorder().Channels().Store(slot);
    }
    // Values arrive: the store of channel k holds samples, the latest one with value if given.
    bool WaitForRecorded(int k, std::optional<float> value = std::nullopt, int timeoutMs = 3000)
    {
        return WaitUntil(
            [&] {
                RecorderDataStore* store = RecorderStore(k);
                const int32_t n = store != nullptr ? store->SampleCount() : 0;
                return n > 0 &&
                       (!value || store->SampleAt(static_cast<size_t>(n - 1)).value == *value);
            },
            timeoutMs);
    }
    int32_t DisplayTag(int k)
    {
        return window_->SelectedDevice()->Read(
            [k](const DeviceRecordData& r) { return r.displayTags[static_cast<size_t>(k)]; });
    }
    int DeviceLines() { return Dialog().DeviceListControl()->LineCount(); }

    // Waits until a device is selected and its panel shows it.
    bool WaitForPanel(int timeoutMs = 8000)
    {
        return WaitUntil(
            [this] {
                return window_->SelectedDevice() != nullptr &&
                       Text(main_ids::kDescription) != QStringLiteral("---");
            },
            timeoutMs);
    }

    std::filesystem::path root_;
    std::vector<std::unique_ptr<sim::SimulatedLine>> lines_;
    std::unique_ptr<MainWindow> window_;
};

} // namespace e2e
