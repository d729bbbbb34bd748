// The scan object: finds the devices of the family on every serial port in the background and
// owns the device managers of the ports where it found some.
#pragma once

#include <cstdint>

#include "platform/event.h"
#include "platform/result.h"

class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // The accepted device family code (byte 0 of DeviceInfo); fixed, read by any thread.
    int32_t familyCode = 16;
    // Manual-reset events, created not signalled: stopEvent ends the scan thread; abortEvent
    // ends the scan, its port workers and every pause at the end of a transaction, and no scan
    // or manager starts once it is set. Thread-safe objects.
    Event stopEvent;
    Event abortEvent;

    // S_OK while new scans and managers may start: both events exist and abortEvent is not set;
    // E_ABORT otherwise.
    Result IsScanAllowed() const;
};
