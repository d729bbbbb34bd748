// What the harnesses share: a scratch folder for input files, and a device manager whose port is
// a pseudo-terminal, with the harness playing the device on the master side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_manager.h"
#include "device/frame.h"
#include "device/worker_thread.h"

// A private temporary folder, removed with everything in it when the object goes.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool Ok() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    // Replaces the file `name` in the folder with the bytes; false when it could not be written.
    bool WriteFile(const std::string& name, const uint8_t* data, size_t size) const;

private:
    std::string path_;
};

// A device manager on the slave side of a pseudo-terminal, opened and in Direct mode.
class PtyDeviceLink {
public:
    PtyDeviceLink();
    ~PtyDeviceLink();
    PtyDeviceLink(const PtyDeviceLink&) = delete;
    PtyDeviceLink& operator=(const PtyDeviceLink&) = delete;

    // False when the pseudo-terminal or the manager could not be set up.
    bool Ok() const { return ok_; }
    DeviceManager& Manager() { return manager_; }
    WorkerThread& Scan() { return scan_; }
    int Master() const { return master_; }

    // Writes the bytes to the master side: they arrive on the manager's line.
    bool WriteToLine(const uint8_t* data, size_t size) const;
    // Reads and drops what the manager has sent so far.
    void DrainMaster() const;

private:
    int master_ = -1;
    bool ok_ = false;
    WorkerThread scan_;
    DeviceManager manager_;
};

// Plays the device on a PtyDeviceLink's master side: each 20-byte request read there is answered
// with the next frame of the loaded list (nothing once the list is used up). Runs its own
// thread from construction to destruction.
class FrameResponder {
public:
    struct Exchange {
        Frame request;
        Frame answer;
    };

    explicit FrameResponder(int master);
    ~FrameResponder();
    FrameResponder(const FrameResponder&) = delete;
    FrameResponder& operator=(const FrameResponder&) = delete;

    // The answers for the next requests; forgets the exchanges so far and any partial request.
    void Load(std::vector<Frame> answers);
    // The requests answered since the last Load, with their answers.
    std::vector<Exchange> Exchanges() const;

private:
    void Run();

    const int master_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Frame> answers_;
    size_t next_ = 0;
    Frame partial_{};
    size_t partialSize_ = 0;
    std::vector<Exchange> exchanges_;
    std::thread thread_;
};
