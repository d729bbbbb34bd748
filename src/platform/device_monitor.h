// Tells its owner that the set of serial ports may have changed: udev added or removed a tty
// device, or an entry of the virtual-port folder appeared, vanished or was renamed. It says only
// "something changed"; the owner rescans (the main window re-arms its 2500 ms timer, so bursts of
// changes need no debouncing here).
#pragma once

#include "platform/result.h"
#include "platform/unique_fd.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

class DeviceMonitor {
public:
    struct Options {
        std::string virtualFolder; // empty: VirtualPortFolder() at Start()
        bool useUdev = true;       // watch udev too, when /run/udev exists
    };

    // onChange runs on the monitor's own thread, once per wake-up in which anything changed. It
    // must be quick, must not throw, and must not call Stop() or destroy the monitor; to reach
    // the UI thread it posts a queued call.
    explicit DeviceMonitor(std::function<void()> onChange);
    DeviceMonitor(std::function<void()> onChange, Options options);
    ~DeviceMonitor(); // Stop()
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    // Starts the watches and the monitor thread. The virtual-port folder and its parent
    // (".../q5vrkd/ports") are created with mode 0700 when missing; when the runtime folder above
    // them is missing too, the nearest existing folder above is watched until they can be
    // created, and the folder is created again when it is deleted. Without udev (no /run/udev or
    // no udev monitor) the folder watch runs alone. Returns S_OK; S_FALSE when already running;
    // E_FAIL when neither watch could be set up or the thread could not be started.
    Result Start();
    // Ends the thread and closes the watches; returns once the thread has been joined. Idempotent.
    void Stop();

    // Start, Stop and these queries belong to the owner's thread.
    bool IsRunning() const { return thread_.joinable(); }
    bool UsesUdev() const { return udevFd_ >= 0; }

private:
    struct Watches;
    void Run();

    const std::function<void()> onChange_;
    const Options options_;
    // Created by Start() before the thread runs and destroyed by Stop() after it was joined; in
    // between only the monitor thread uses them.
    std::unique_ptr<Watches> watches_;
    std::thread thread_;
    UniqueFd stopFd_;
    int udevFd_ = -1;
};
