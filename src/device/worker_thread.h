// The scan object: finds the devices of the family on every serial port in the background and
// owns the device managers of the ports where it found some.
//
// One scan runs at a time, on the scan thread: it enumerates the serial ports, creates a
// DeviceManager for each port that has none and runs one port worker thread per such port, which
// identifies the devices at the bus addresses of its line. A kept manager whose line was lost
// (hung up, unplugged, or its port gone from the port list) is closed, reopened when its port is
// back and searched again, and one that holds no device is searched again at every scan; the
// manager object itself stays, so records held elsewhere stay valid.
// A manager that was ever published (listed by GetNthDevice) lives until ShutdownScan.
//
// Threads: CreateScan, StartScan, WaitScan, FillDeviceList, GetSelectedDevice and ShutdownScan
// belong to the owner's thread (the main window's user-interface thread). The accessors and
// GetNthDevice may be called from any thread; they see the state of the last finished scan.
// The notification callback runs on the caller's thread of StartScan (scan started) and on the
// scan thread (scan ended); the error beep runs on a port worker thread. Both must be quick, must
// not block on the owner's thread and must not call back into the scan object; the main window
// turns them into queued calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_list.h"
#include "platform/event.h"
#include "platform/port_enumeration.h"
#include "platform/result.h"
#include "platform/serial_line.h"

class DeviceManager;
class DeviceRecord;

// At most this many ports are enumerated and this many managers held.
inline constexpr int kMaxScanPorts = 60;
// A bus pass visits 1..kBusPassLastAddress and ends after kMissLimit empty addresses in a row;
// then kBusExtraAddresses in this order. A direct line holds one device, at kDirectAddress.
inline constexpr int kBusPassLastAddress = 31;
inline constexpr int kMissLimit = 5;
inline constexpr int kBusExtraAddresses[] = {251, 249, 255};
// An address the list never shows; a device answering there triggers the walk below.
inline constexpr int kUnlistedAddress = 255;
// With a device at 255, the devices from address 1 up must reach this address without a gap,
// else the error beep sounds.
inline constexpr int kWalkTargetAddress = 240;
// A device list line holds at most this many UTF-16 units.
inline constexpr size_t kDeviceLineMaxChars = 255;

// The scan notification's parameter: (ports with devices × 65536) + (devices found mod 65536).
uint32_t ScanNotificationParam(int32_t portsWithDevices, int32_t devices);

// "20150304-000000-0000 (V1.0.1, Q5-VRKD-UV-P10, /dev/ttyUSB0)": serial number, version, type
// name and the manager's port name, cut to kDeviceLineMaxChars.
std::u16string FormatDeviceLine(const DeviceRecord& record);

// A port the last scan could not open, and why (missing permission: the user is often not in
// the port's group, dialout).
struct PortOpenProblem {
    int32_t comPort = 0;
    std::string path;
    SerialOpenFailure failure;
};

class WorkerThread {
public:
    using Notifier = std::function<void(uint32_t lParam)>;
    using ErrorBeep = std::function<void()>;
    using PortSource = std::function<std::vector<SerialPortInfo>()>;

    // Events created not signalled, no callbacks, no managers; no thread runs.
    WorkerThread() = default;
    // ShutdownScan.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // The accepted device family code (byte 0 of DeviceInfo); fixed, read by any thread.
    int32_t familyCode = 16;
    // Manual-reset events, created not signalled: stopEvent ends the scan thread; abortEvent
    // ends the scan, its port workers and every pause at the end of a transaction, and no scan
    // or manager starts once it is set. Only ShutdownScan sets them. Thread-safe objects.
    Event stopEvent;
    Event abortEvent;

    // Takes the notification callback (null: none) and the error beep (null: silence), then
    // StartScan and returns its result. E_UNEXPECTED (nothing changed) while a scan runs.
    Result CreateScan(Notifier notify, ErrorBeep errorBeep = {});
    // Starts a scan on the scan thread: 1 (nothing done, no notification) while a scan runs;
    // E_ABORT after ShutdownScan; E_FAIL when the thread cannot be started; else the previous
    // scan thread is joined, NotifyScanState sends the counts of the previous scan and S_OK.
    Result StartScan();
    // Waits until the running scan (if any) has ended and its notification was delivered.
    // S_OK; 1 when no scan thread was there. Not from the notification callback.
    Result WaitScan();
    // S_OK while new scans and managers may start: both events exist and abortEvent is not set;
    // E_ABORT otherwise.
    Result IsScanAllowed() const;
    // Calls the notification callback with ScanNotificationParam of the last finished scan:
    // S_OK; E_HANDLE when there is no callback.
    Result NotifyScanState();

    // The ports of the computer (the port source, by default EnumerateSerialPorts), the first
    // kMaxScanPorts of them, as port numbers (PortNumberForPath). S_OK when there is at least
    // one, else E_FAIL.
    Result EnumerateComPorts();
    // One scan on the calling thread (the scan thread's body): enumerates the ports; when there
    // is none and no manager is held, returns E_FAIL at once, without a notification. Else
    // revisits the kept managers whose line was lost, whose port is gone or which hold no device,
    // creates a manager and starts a port worker for each port without one, waits for the
    // workers, keeps the new managers that found a device, publishes the counts and notifies.
    // 1 when a scan is already running; E_ABORT after ShutdownScan (which must not run
    // meanwhile); S_OK.
    Result RunScan();
    // One pass over the manager's addresses (the port worker's body): DetectLineMode, reset of
    // every record, then a direct line's address 252, or a bus's addresses 1 up to 31 until
    // kMissLimit misses in a row and then 251, 249 and 255. A device at 255 makes it walk the
    // found addresses from 1 and sound the error beep when they stop before 240. Stops between
    // identifications once the manager's cancel event or its scan stop event is set.
    // E_FAIL when the line mode is not known after detection; S_OK.
    Result RunPortWorker(DeviceManager& manager);

    // The n-th (from 0) record whose status is exactly 0, through the held managers in order and
    // within each through the addresses 0..254; null when there are fewer. The record lives until
    // ShutdownScan.
    DeviceRecord* GetNthDevice(int n) const;
    // Rebuilds the list: the devices of GetNthDevice whose port is open, one FormatDeviceLine
    // each. Afterwards the line of the record that was selected before is selected again (found
    // by its record, so a sorted list cannot move the selection to another device); else, when
    // the list holds exactly one line, that line. 0 when a line is selected, 1 otherwise.
    Result FillDeviceList(DeviceListBox& list) const;
    // The record of the selected line: E_INVALIDARG for a null list, E_FAIL without a selection,
    // E_UNEXPECTED when the line's record is not one of this scan object's records; S_OK.
    Result GetSelectedDevice(const DeviceListBox* list, DeviceRecord** record) const;
    // Sets both events and the cancel event of every manager, held or being opened by the
    // running scan: every wait of an exchange or an opening under way ends at once, on any
    // thread, and no scan or manager starts again. Any thread; idempotent.
    void CancelPorts();
    // CancelPorts, joins the scan thread (its workers end at once), closes and frees every
    // manager. Idempotent; S_OK.
    Result ShutdownScan();

    // Replaces the port enumeration (tests, the command-line companion). Only while no scan
    // runs; E_UNEXPECTED otherwise.
    Result SetPortSource(PortSource source);
    // Glob patterns of ports never opened (port_filter.h), matched against each enumerated
    // port's path and its device node; a held manager of a port that becomes excluded is closed
    // by the next scan. Any time; the next enumeration uses them.
    void SetExcludedPorts(std::vector<std::string> patterns);

    bool IsScanRunning() const { return running_.load(std::memory_order_acquire); }
    // The port numbers of the last enumeration.
    std::vector<int32_t> Ports() const;
    // Managers held (also those kept from earlier scans whose port is away at the moment).
    int32_t ManagerCount() const;
    DeviceManager* Manager(int index) const;
    // Held managers with at least one device, and the devices counted, by the last scan.
    int32_t PortsWithDevices() const;
    int32_t DeviceTotal() const;
    // The ports that the last scan could not open, and why.
    std::vector<PortOpenProblem> PortsNotOpened() const;

private:
    class PortWorkers;
    struct ScanPass;

    bool Stopped() const { return stopEvent.IsSet() || abortEvent.IsSet(); }
    // The scan's steps, on the scan thread: revisit the kept managers (search again those that
    // lost their line or hold no device), open a manager for each new port, and publish what
    // was found once the workers have ended.
    Result ScanBody();
    void RevisitKeptManagers(ScanPass& pass);
    void OpenNewPorts(ScanPass& pass);
    void Publish(ScanPass& pass);
    // Frees the managers of a scan that ended by an exception.
    void DropFreshManagers();
    bool HoldsManagerFor(int32_t port) const;
    // Starts the manager's port worker (RunPortWorker) with abortEvent as its scan stop event.
    // E_ABORT when abortEvent is set; E_FAIL when the thread cannot be started; S_OK.
    Result StartPortWorker(DeviceManager& manager, PortWorkers& workers);
    bool IsOwnRecord(const DeviceRecord* record) const;
    // The records GetNthDevice counts through, in its order, at most `limit` of them.
    std::vector<DeviceRecord*> ListedRecords(size_t limit) const;

    // Guards the fields below it; never held across I/O or a callback.
    mutable std::mutex mutex_;
    Notifier notify_;
    ErrorBeep errorBeep_;
    PortSource portSource_;
    std::vector<std::string> excludedPorts_;
    std::vector<int32_t> ports_;
    std::vector<std::unique_ptr<DeviceManager>> managers_;
    // The new managers of the running scan until it publishes them; written by the scan thread
    // under the lock, read there without it.
    std::vector<std::unique_ptr<DeviceManager>> fresh_;
    int32_t portsWithDevices_ = 0;
    int32_t deviceTotal_ = 0;
    std::vector<PortOpenProblem> openProblems_;

    std::atomic<bool> running_{false};
    // Guards thread_ (start, join); held by StartScan, WaitScan and ShutdownScan.
    std::mutex threadMutex_;
    std::thread thread_;
};
