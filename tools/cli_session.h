// What the commands of q5vrkd-cli share with the journal's commands (tools/cli_journal.cpp):
// the session of one device, how a device is named and opened, and how a command fails.
#pragma once

#include <memory>
#include <string>

#include "device/device_list.h"
#include "device/device_manager.h"
#include "device/worker_thread.h"
#include "platform/result.h"

// Where a command's device lives: the scan object and, for PORT:ADDRESS, the one port opened.
struct Session {
    std::unique_ptr<WorkerThread> scan = std::make_unique<WorkerThread>();
    std::unique_ptr<DeviceManager> manager; // goes before the scan object it refers to
    DeviceRecord* record = nullptr;
    std::string name;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session()
    {
        if (manager)
            manager->CloseDeviceManager();
        manager.reset();
        scan->ShutdownScan();
    }
};

namespace cli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// What a failure's result code means, in words; with --verbose the code's name follows.
std::string FailureWords(Result result);
// A one-line message on stderr; they answer the exit status (1, 2).
int Fail(const std::string& message);
int Usage(const std::string& message);
// Opens the device named by a serial number or PORT:ADDRESS; 0 or an exit status.
int OpenDevice(const std::string& name, Session& session);
// Reads every channel's parameters (working and device blocks); 0 or an exit status.
int Refresh(Session& session);
// One scan, the list filled as the main window fills it; 0 or an exit status.
int RunOneScan(WorkerThread& scan, MemoryDeviceList& list);

} // namespace cli
