#include "device/worker_thread.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <thread>

#include "device/device_manager.h"
#include "device/device_transactions.h"
#include "platform/port_filter.h"
#include "platform/port_lock.h"
#include "platform/port_map.h"
#include "platform/text_codec.h"

namespace {

void ResetAllRecords(DeviceManager& manager)
{
    for (int i = 0; i < kRecordCount; ++i)
        ResetRecord(manager.Record(i), &manager, i);
}

// A record that its manager's last search identified keeps the identification answer until it
// is reset. Its status cannot tell: it is the result of the device's latest exchange, which one
// spoilt answer makes negative.
bool HoldsFoundDevice(const DeviceManager& manager)
{
    for (const DeviceRecord& record : manager.Records())
        if (record.Read([](const DeviceRecordData& d) { return d.identAnswer != Frame{}; }))
            return true;
    return false;
}

} // namespace

uint32_t ScanNotificationParam(int32_t portsWithDevices, int32_t devices)
{
    return (static_cast<uint32_t>(portsWithDevices) << 16) +
           (static_cast<uint32_t>(devices) & 0xFFFFu);
}

std::u16string FormatDeviceLine(const DeviceRecord& record)
{
    const DeviceRecordData data = record.Snapshot();
    const DeviceManager* manager = record.Manager();
    char version[48];
    std::snprintf(version, sizeof version, " (V%d.%d.%d, ", data.deviceInfo.VersionMajor(),
                  data.deviceInfo.VersionMinor(), data.deviceInfo.VersionPatch());
    std::u16string line = data.serialNumber;
    line += FromUtf8(version);
    line += data.typeName;
    line += u", ";
    line += FromUtf8(manager ? manager->PortName() : std::string());
    line += u")";
    return std::u16string(CutUtf16(line, kDeviceLineMaxChars));
}

WorkerThread::~WorkerThread()
{
    ShutdownScan();
}

Result WorkerThread::CreateScan(Notifier notify, ErrorBeep errorBeep)
{
    {
        std::lock_guard threadLock(threadMutex_);
        if (IsScanRunning())
            return E_UNEXPECTED;
        std::lock_guard lock(mutex_);
        notify_ = std::move(notify);
        errorBeep_ = std::move(errorBeep);
    }
    return StartScan();
}

Result WorkerThread::StartScan()
{
    std::lock_guard threadLock(threadMutex_);
    if (Failed(IsScanAllowed()))
        return E_ABORT;
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
        return S_FALSE;
    if (thread_.joinable())
        thread_.join(); // the previous scan has ended; at most its notification is under way
    NotifyScanState();
    try {
        thread_ = std::thread([this] { ScanBody(); });
    } catch (const std::exception&) {
        running_.store(false, std::memory_order_release);
        return E_FAIL;
    }
    return S_OK;
}

Result WorkerThread::WaitScan()
{
    std::lock_guard threadLock(threadMutex_);
    if (!thread_.joinable())
        return S_FALSE;
    thread_.join();
    return S_OK;
}

Result WorkerThread::IsScanAllowed() const
{
    if (!stopEvent.Valid() || !abortEvent.Valid() || abortEvent.IsSet())
        return E_ABORT;
    return S_OK;
}

Result WorkerThread::NotifyScanState()
{
    Notifier notify;
    uint32_t param = 0;
    {
        std::lock_guard lock(mutex_);
        notify = notify_;
        param = ScanNotificationParam(portsWithDevices_, deviceTotal_);
    }
    if (!notify)
        return E_HANDLE;
    notify(param);
    return S_OK;
}

Result WorkerThread::EnumerateComPorts()
{
    std::vector<int32_t> ports;
    PortSource source;
    std::vector<std::string> excluded;
    {
        std::lock_guard lock(mutex_);
        ports_.clear();
        source = portSource_;
        excluded = excludedPorts_;
    }
    // Excluded ports do not take the place of others among the first kMaxScanPorts.
    const std::vector<SerialPortInfo> found =
        source ? source()
               : EnumerateSerialPorts(excluded.empty() ? static_cast<size_t>(kMaxScanPorts)
                                                       : SIZE_MAX);
    for (const SerialPortInfo& info : found) {
        if (ports.size() == static_cast<size_t>(kMaxScanPorts))
            break;
        if (IsPortExcluded(info.path, excluded))
            continue;
        if (const int number = PortNumberForPath(info.path); number > 0)
            ports.push_back(number);
    }
    const bool any = !ports.empty();
    {
        std::lock_guard lock(mutex_);
        ports_ = std::move(ports);
    }
    return any ? S_OK : E_FAIL;
}

Result WorkerThread::RunScan()
{
    if (Failed(IsScanAllowed()))
        return E_ABORT;
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
        return S_FALSE;
    return ScanBody();
}

// The port workers of one scan, one thread per manager searched. All of them are joined before
// the scan goes on, and before its managers can be freed should the scan end by an exception.
class WorkerThread::PortWorkers {
public:
    PortWorkers() = default;
    ~PortWorkers() { JoinAll(); }
    PortWorkers(const PortWorkers&) = delete;
    PortWorkers& operator=(const PortWorkers&) = delete;

    // False when no thread could be started.
    bool Start(std::function<void()> body)
    {
        try {
            threads_.emplace_back(std::move(body));
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }
    void JoinAll()
    {
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};

// What one scan collects on its way: the ports listed, the ports it could not open, and its port
// workers (declared last: they end before the rest goes).
struct WorkerThread::ScanPass {
    explicit ScanPass(std::vector<int32_t> listed) : ports(std::move(listed)) {}

    std::vector<int32_t> ports;
    // The ports are opened one after the other: their checks for other programs' descriptors
    // share one look at the processes.
    PortCheckScope portChecks;
    std::vector<PortOpenProblem> problems;
    PortWorkers workers;

    bool Listed(int32_t port) const
    {
        return std::find(ports.begin(), ports.end(), port) != ports.end();
    }
    void Remember(int32_t port, const SerialOpenFailure& failure)
    {
        problems.push_back({port, PortPathForNumber(port).value_or(std::string()), failure});
    }
};

// Runs with running_ set; clears it before the final notification, so that the owner may start
// the next scan as soon as it hears of this one's end.
Result WorkerThread::ScanBody()
{
    try {
        // Without any port there is nothing to search; but kept managers whose ports have all
        // gone must still be closed and the owner told, or their devices would stay listed.
        const Result enumerated = EnumerateComPorts();
        if (Failed(enumerated) && managers_.empty()) {
            {
                std::lock_guard lock(mutex_);
                openProblems_.clear();
            }
            running_.store(false, std::memory_order_release);
            return enumerated;
        }
        ScanPass pass(Ports());
        RevisitKeptManagers(pass);
        OpenNewPorts(pass);
        pass.workers.JoinAll();
        Publish(pass);
    } catch (const std::exception&) {
        // Out of memory in the middle: the pass has joined its workers; the new managers go, the
        // kept ones stay as they are.
        DropFreshManagers();
        running_.store(false, std::memory_order_release);
        return E_OUTOFMEMORY;
    }
    running_.store(false, std::memory_order_release);
    NotifyScanState();
    return S_OK;
}

void WorkerThread::RevisitKeptManagers(ScanPass& pass)
{
    // Only this thread changes managers_, so it reads it without the lock.
    for (const std::unique_ptr<DeviceManager>& kept : managers_) {
        if (Stopped())
            break;
        DeviceManager& m = *kept;
        const bool present = pass.Listed(m.ComPort());
        const bool sound = Succeeded(m.IsPortOpen()) && !m.CheckLineLost() && present;
        if (sound && HoldsFoundDevice(m))
            continue; // a kept manager with devices on a sound line is not searched again
        if (!sound) {
            m.ClosePort();
            if (!present || Failed(m.OpenPort())) {
                if (present)
                    pass.Remember(m.ComPort(), m.OpenFailure());
                ResetAllRecords(m); // its devices are away until the port is back
                continue;
            }
        }
        StartPortWorker(m, pass.workers);
    }
}

void WorkerThread::OpenNewPorts(ScanPass& pass)
{
    for (const int32_t port : pass.ports) {
        if (Stopped())
            break;
        if (HoldsManagerFor(port))
            continue;
        std::unique_ptr<DeviceManager> manager(new (std::nothrow) DeviceManager);
        if (!manager)
            continue;
        DeviceManager& m = *manager;
        {
            // Listed before it opens its port, so that ShutdownScan can cancel the opening.
            std::lock_guard lock(mutex_);
            fresh_.push_back(std::move(manager));
        }
        m.InitDeviceManager(this, port);
        if (Failed(m.IsPortOpen())) {
            pass.Remember(port, m.OpenFailure());
            m.CloseDeviceManager();
            std::unique_ptr<DeviceManager> dropped;
            {
                std::lock_guard lock(mutex_);
                dropped = std::move(fresh_.back());
                fresh_.pop_back();
            }
            continue;
        }
        StartPortWorker(m, pass.workers);
        if (managers_.size() + fresh_.size() >= static_cast<size_t>(kMaxScanPorts))
            break;
    }
}

bool WorkerThread::HoldsManagerFor(int32_t port) const
{
    const auto has = [port](const std::unique_ptr<DeviceManager>& m) {
        return m->ComPort() == port;
    };
    return std::any_of(managers_.begin(), managers_.end(), has) ||
           std::any_of(fresh_.begin(), fresh_.end(), has);
}

void WorkerThread::Publish(ScanPass& pass)
{
    // Kept managers stay even when they found nothing this time: the main window may hold their
    // records. A new manager stays only when it found a device.
    int32_t total = 0;
    int32_t withDevices = 0;
    for (const std::unique_ptr<DeviceManager>& m : managers_) {
        const int32_t count = m->CountDevices();
        total += count;
        withDevices += count > 0 ? 1 : 0;
    }
    std::vector<std::unique_ptr<DeviceManager>> fresh;
    {
        std::lock_guard lock(mutex_);
        fresh.swap(fresh_);
    }
    std::vector<std::unique_ptr<DeviceManager>> keep;
    for (std::unique_ptr<DeviceManager>& m : fresh) {
        const int32_t count = m->CountDevices();
        if (count > 0) {
            total += count;
            ++withDevices;
            keep.push_back(std::move(m));
        } else {
            m->CloseDeviceManager();
        }
    }
    std::lock_guard lock(mutex_);
    for (std::unique_ptr<DeviceManager>& m : keep)
        managers_.push_back(std::move(m));
    deviceTotal_ = total;
    portsWithDevices_ = withDevices;
    openProblems_ = std::move(pass.problems);
}

void WorkerThread::DropFreshManagers()
{
    std::vector<std::unique_ptr<DeviceManager>> fresh;
    std::lock_guard lock(mutex_);
    fresh.swap(fresh_);
}

Result WorkerThread::StartPortWorker(DeviceManager& manager, PortWorkers& workers)
{
    if (abortEvent.IsSet())
        return E_ABORT;
    manager.SetScanStopEvent(&abortEvent);
    return workers.Start([this, &manager] { RunPortWorker(manager); }) ? S_OK : E_FAIL;
}

Result WorkerThread::RunPortWorker(DeviceManager& manager)
{
    Event* scanStop = manager.ScanStopEvent();
    const auto stopped = [&] {
        return manager.CancelEvent().IsSet() || (scanStop && scanStop->IsSet());
    };
    manager.DetectLineMode();
    // Reset before the mode is judged: a kept manager's earlier devices must not outlive a line
    // whose mode cannot be found.
    ResetAllRecords(manager);
    const LineMode mode = manager.GetLineMode();
    if (mode != LineMode::Direct && mode != LineMode::Bus)
        return E_FAIL;

    const auto identify = [&](int address) {
        DeviceRecord& record = manager.Record(address);
        ResetRecord(record, &manager, address);
        return IdentifyDevice(record);
    };
    if (mode == LineMode::Direct) {
        if (!stopped())
            identify(kDirectAddress);
    } else {
        int misses = 0;
        for (int address = 1; address <= kBusPassLastAddress && !stopped(); ++address) {
            if (Succeeded(identify(address))) {
                misses = 0;
            } else if (++misses == kMissLimit) {
                break;
            }
        }
        for (const int address : kBusExtraAddresses) {
            if (stopped())
                break;
            if (Failed(identify(address)))
                ResetRecord(manager.Record(address), &manager, address);
        }
    }

    if (Succeeded(manager.Record(kUnlistedAddress).Status())) {
        int address = 1;
        while (address < kRecordCount && !stopped() && Succeeded(manager.Record(address).Status()))
            ++address;
        // A stop is no gap in the numbering: no beep for a walk cut short by it.
        if (address < kWalkTargetAddress && !stopped()) {
            ErrorBeep beep;
            {
                std::lock_guard lock(mutex_);
                beep = errorBeep_;
            }
            if (beep)
                beep();
        }
    }
    return S_OK;
}

std::vector<DeviceRecord*> WorkerThread::ListedRecords(size_t limit) const
{
    std::vector<DeviceRecord*> records;
    std::lock_guard lock(mutex_);
    for (const std::unique_ptr<DeviceManager>& m : managers_) {
        for (int address = 0; address < kUnlistedAddress; ++address) {
            if (records.size() == limit)
                return records;
            DeviceRecord& record = m->Record(address);
            if (record.Status() == S_OK)
                records.push_back(&record);
        }
    }
    return records;
}

DeviceRecord* WorkerThread::GetNthDevice(int n) const
{
    if (n < 0)
        return nullptr;
    const std::vector<DeviceRecord*> records = ListedRecords(static_cast<size_t>(n) + 1);
    return records.size() > static_cast<size_t>(n) ? records.back() : nullptr;
}

bool WorkerThread::IsOwnRecord(const DeviceRecord* record) const
{
    if (!record)
        return false;
    std::lock_guard lock(mutex_);
    for (const std::unique_ptr<DeviceManager>& m : managers_) {
        for (const DeviceRecord& own : m->Records()) {
            if (&own == record)
                return true;
        }
    }
    return false;
}

Result WorkerThread::FillDeviceList(DeviceListBox& list) const
{
    DeviceRecord* remembered = nullptr;
    if (const int selected = list.Selection(); selected >= 0) {
        DeviceRecord* record = list.LineRecord(selected);
        if (IsOwnRecord(record))
            remembered = record;
    }
    list.Clear();
    for (DeviceRecord* record : ListedRecords(SIZE_MAX)) {
        const DeviceManager* manager = record->Manager();
        if (!manager || Failed(manager->IsPortOpen()))
            continue;
        list.AddLine(FormatDeviceLine(*record), record);
    }
    // The remembered record's line is looked up once all lines are in: the index AddLine gave
    // it may have moved while later lines were sorted in before it.
    int selection = -1;
    for (int i = 0; remembered && i < list.LineCount(); ++i) {
        if (list.LineRecord(i) == remembered) {
            selection = i;
            break;
        }
    }
    if (selection < 0 && list.LineCount() == 1)
        selection = 0;
    list.Select(selection);
    return list.Selection() >= 0 ? S_OK : S_FALSE;
}

Result WorkerThread::GetSelectedDevice(const DeviceListBox* list, DeviceRecord** record) const
{
    if (!list || !record)
        return E_INVALIDARG;
    const int selected = list->Selection();
    if (selected < 0)
        return E_FAIL;
    DeviceRecord* attached = list->LineRecord(selected);
    if (!IsOwnRecord(attached))
        return E_UNEXPECTED;
    *record = attached;
    return S_OK;
}

void WorkerThread::CancelPorts()
{
    stopEvent.Set();
    abortEvent.Set();
    std::lock_guard lock(mutex_);
    for (const std::unique_ptr<DeviceManager>& m : managers_)
        m->CancelEvent().Set();
    for (const std::unique_ptr<DeviceManager>& m : fresh_)
        m->CancelEvent().Set();
}

Result WorkerThread::ShutdownScan()
{
    CancelPorts();
    {
        std::lock_guard threadLock(threadMutex_);
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<std::unique_ptr<DeviceManager>> managers;
    {
        std::lock_guard lock(mutex_);
        managers.swap(managers_);
        portsWithDevices_ = 0;
        deviceTotal_ = 0;
    }
    for (std::unique_ptr<DeviceManager>& m : managers) {
        m->CloseDeviceManager();
        m.reset();
    }
    return S_OK;
}

Result WorkerThread::SetPortSource(PortSource source)
{
    std::lock_guard threadLock(threadMutex_);
    if (IsScanRunning())
        return E_UNEXPECTED;
    std::lock_guard lock(mutex_);
    portSource_ = std::move(source);
    return S_OK;
}

void WorkerThread::SetExcludedPorts(std::vector<std::string> patterns)
{
    std::lock_guard lock(mutex_);
    excludedPorts_ = std::move(patterns);
}

std::vector<int32_t> WorkerThread::Ports() const
{
    std::lock_guard lock(mutex_);
    return ports_;
}

int32_t WorkerThread::ManagerCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int32_t>(managers_.size());
}

DeviceManager* WorkerThread::Manager(int index) const
{
    std::lock_guard lock(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= managers_.size())
        return nullptr;
    return managers_[static_cast<size_t>(index)].get();
}

int32_t WorkerThread::PortsWithDevices() const
{
    std::lock_guard lock(mutex_);
    return portsWithDevices_;
}

int32_t WorkerThread::DeviceTotal() const
{
    std::lock_guard lock(mutex_);
    return deviceTotal_;
}

std::vector<PortOpenProblem> WorkerThread::PortsNotOpened() const
{
    std::lock_guard lock(mutex_);
    return openProblems_;
}
