// One serial port and everything found on it: the port with its line mode, its lock and its
// half-duplex frame exchange, and 256 device records, one per bus address.
//
// Threads: the port worker of the scan, the main window's poll thread and its user-interface
// thread share a manager. Every exchange takes the port lock (Transact, TransactMulti,
// DetectLineMode, OpenPort, ClosePort); SendFrame and ReceiveFrame need the lock held by the
// calling thread. The accessors may be called from any thread. Records have a lock of their
// own that covers their fields only and is never held across I/O.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "device/frame.h"
#include "device/link_health.h"
#include "params/channel_parameter_block.h"
#include "platform/event.h"
#include "platform/result.h"
#include "platform/serial_line.h"
#include "platform/unique_fd.h"

class DeviceManager;
class WorkerThread;

enum class LineMode : int32_t {
    Undetected = 0,
    Direct = 1, // point-to-point link to a single device
    Bus = 2,    // half-duplex line switched by RTS that echoes every transmitted byte
};

inline constexpr int kRecordCount = 256;
inline constexpr int kMaxChannels = 16;
inline constexpr size_t kTypeNameMaxChars = 14;
inline constexpr size_t kSerialNumberMaxChars = 20;
inline constexpr int32_t kBaudRate = 38400;

// Time-outs of the exchange, in milliseconds.
inline constexpr int kLockTimeoutMs = 150;
inline constexpr int kWriteTimeoutMs = 150;
inline constexpr int kAnswerTimeoutMs = 150;
inline constexpr int kEchoTimeoutMs = 18;
inline constexpr int kBlockAnswerPauseMs = 150;
inline constexpr int kBlockAnswerTimeoutMs = 16;
inline constexpr int kSettlingPauseMs = 1;
inline constexpr int kBlockAnswerCount = 16;
// After a failed exchange the line is drained until it has been quiet this long (at least the
// answer time-out, so that an answer that came too late is read and dropped), for at most
// kResyncLimitMs in all.
inline constexpr int kResyncSettleMs = kAnswerTimeoutMs;
inline constexpr int kResyncLimitMs = 2000;

// What an answer is checked by besides its frame check (on a bus also its address, byte 3).
enum class AnswerCheck {
    None,
    DataEcho,       // a block write: answer bytes 12..19 return request bytes 8..15
    BlockSignature, // a block read: answer 0 starts with the block signature 0x27092004
};

// statusWord bits.
inline constexpr uint32_t kStatusChangeStateMask = 0x000000FFu; // last device change state seen
inline constexpr uint32_t kStatusStored = 0x40000000u;          // StoreParameters succeeded
inline constexpr uint32_t kStatusReread = 0x80000000u;          // all parameters read again

// The plain fields of a device record; a copyable value.
struct DeviceRecordData {
    Result status = E_FAIL; // result of the identification, then of each transaction
    Frame identAnswer{};    // the answer to Identify
    DeviceInfo deviceInfo{};
    std::u16string typeName;     // at most kTypeNameMaxChars
    std::u16string serialNumber; // at most kSerialNumberMaxChars
    int32_t pendingChanges = 0;  // chunks written and calibrations accepted since the last store
    int32_t channelCount = 0;    // 1..15 once known, 0 after a reset
    std::array<ChannelParameterBlock, kMaxChannels> workingBlocks{}; // as shown and edited
    std::array<ChannelParameterBlock, kMaxChannels> deviceBlocks{};  // as last read
    std::array<MeasuredValue, kMaxChannels> measuredValues{};
    std::array<int32_t, kMaxChannels> displayTags{}; // the recorder slot of each channel
    uint32_t statusWord = 0;                         // see the kStatus* bits
    // The first half of the serial number as the device sent it at identification; the
    // in-step check after a failed exchange asks for it again and compares.
    std::array<uint8_t, kPayloadSize> serialFirstHalf{};
    bool serialKnown = false;
};

// Store a text cut to its limit (never splitting a surrogate pair).
void SetTypeName(DeviceRecordData& data, std::u16string_view text);
void SetSerialNumber(DeviceRecordData& data, std::u16string_view text);

// The low 4 bits of the DeviceInfo channel word, 0 meaning 1, into channelCount. Returns it.
int32_t UpdateChannelCount(DeviceRecordData& data);

// Stores an edited block as channel `channel`'s working block and takes the block's outputs away
// from the other channels: an analog output (ioConfig bits 4..6) equal to the new block's is
// cleared, and the outputAssignment bits of the new block's enabled switch points are cleared in
// the enabled switch points of the other channels. deviceBlocks are not touched.
// E_INVALIDARG: channel not below channelCount, or the new block has no signature (nothing
// changed). E_OUTOFMEMORY: the target working block was never read (nothing changed).
// E_UNEXPECTED: another channel's block has no signature; the new block is stored and the
// channels before that one are adjusted. S_OK otherwise.
Result PutChannelBlock(DeviceRecordData& data, const ChannelParameterBlock& block, int channel);

// One device at one bus address of a manager. manager and address are fixed by ResetRecord;
// the data fields are read and written under the record's lock.
class DeviceRecord {
public:
    DeviceRecord() = default;
    DeviceRecord(const DeviceRecord&) = delete;
    DeviceRecord& operator=(const DeviceRecord&) = delete;

    DeviceManager* Manager() const { return manager_.load(std::memory_order_acquire); }
    int32_t Address() const { return address_.load(std::memory_order_acquire); }

    DeviceRecordData Snapshot() const
    {
        std::lock_guard lock(mutex_);
        return data_;
    }
    // Runs f(DeviceRecordData&) under the record's lock and returns its result. f must not do
    // I/O or take the port lock.
    template <class F> auto Update(F&& f)
    {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(data_);
    }
    // Runs f(const DeviceRecordData&) under the record's lock: reads a few fields without a copy.
    template <class F> auto Read(F&& f) const
    {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(data_));
    }

    Result Status() const;
    std::u16string TypeName() const;
    std::u16string SerialNumber() const;
    int VersionMajor() const;
    int VersionMinor() const;
    int VersionPatch() const;
    int32_t ChannelCount() const;

    // The health of the exchanges with this bus address. It is kept by the manager and
    // outlives ResetRecord.
    LinkHealthRecorder& Health() { return health_; }
    const LinkHealthRecorder& Health() const { return health_; }

private:
    friend Result ResetRecord(DeviceRecord& record, DeviceManager* manager, int32_t address);

    mutable std::mutex mutex_;
    std::atomic<DeviceManager*> manager_{nullptr};
    std::atomic<int32_t> address_{0};
    DeviceRecordData data_;
    LinkHealthRecorder health_;
};

// Zeroes the record's data (status E_FAIL, every block zero, displayTags 0) and sets its manager
// and address. E_INVALIDARG for an address outside 0..255 (record unchanged), else S_OK.
Result ResetRecord(DeviceRecord& record, DeviceManager* manager, int32_t address);
// The record versions of the operations above, under the record's lock.
int32_t UpdateChannelCount(DeviceRecord& record);
Result PutChannelBlock(DeviceRecord& record, const ChannelParameterBlock& block, int channel);

class DeviceManager {
public:
    // A manager with its port closed (line mode Undetected) and every record reset.
    DeviceManager();
    // Closes the port.
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Prepares the manager for the port numbered comPort (see platform/port_map.h), opens the
    // port and detects its line mode. E_INVALIDARG when the scan object is null or no longer
    // allows scans (its abort event is set); E_OUTOFMEMORY when the cancel event or the lock
    // cannot be created; else the failure of OpenPort or DetectLineMode, or S_OK.
    Result InitDeviceManager(WorkerThread* scanObject, int32_t comPort);
    // ClosePort; S_OK.
    Result CloseDeviceManager();

    // Opens and configures the port at PortPathForNumber(comPort), clears DTR and RTS and
    // flushes both queues. 1 when the port is already open; E_FAIL when it cannot be opened
    // (the reason is kept: OpenFailure()) or the port lock is not obtained; S_OK.
    // Also reopens a port that was closed because its line was lost.
    Result OpenPort();
    // Clears DTR and RTS, flushes, closes. 1 when already closed; E_FAIL when the lock is not
    // obtained (the port stays open); S_OK.
    Result ClosePort();
    // Waits at most 150 ms for the port lock; gives up at once when the cancel event is set
    // and the lock is taken. S_OK when obtained, E_FAIL otherwise (time-out, cancel, or the
    // calling thread holds it already).
    Result LockPort();
    // Releases the lock: S_OK; E_ACCESSDENIED when the calling thread does not hold it.
    Result UnlockPort();

    // Transmits one frame (its checksum recomputed on a copy) after flushing both queues; in Bus
    // mode raises RTS for it, reads back the echo within 18 ms, lowers RTS and compares.
    // S_OK; 1 when the echo differs (a success); E_FAIL when RTS cannot be raised;
    // E_ABORT when the write (150 ms) or the echo (18 ms) timed out or was cancelled;
    // E_UNEXPECTED for a failed write; E_HANDLE when the port is closed or its line is lost
    // (the port is then closed); E_ACCESSDENIED without the port lock.
    Result SendFrame(const Frame& request);
    // Reads one answer frame into the receive buffer (not cleared first) and checks it.
    // S_OK with the frame copied out; E_FAIL when the buffer fails CheckFrame (whatever the
    // read gave); else E_ABORT (time-out or cancel) or E_UNEXPECTED (fewer than 20 bytes before
    // the inter-byte gap); E_HANDLE when the port is closed or its line is lost;
    // E_ACCESSDENIED without the port lock. `answer` is written only on S_OK.
    Result ReceiveFrame(Frame& answer, int timeoutMs);
    // LockPort, SendFrame, ReceiveFrame (150 ms), a 1 ms pause on the scan stop event (none
    // without one), UnlockPort. E_FAIL when the lock is not obtained (nothing sent); else the
    // first failure, else the receive's result.
    //
    // Answers are matched to the request: on a bus the answer's address (byte 3) must be the
    // request's, and `check` adds the content check of the request. A differing line echo, a
    // time-out, a frame that fails its check, a short frame or an answer that fails these checks
    // fails the exchange (E_FAIL for a check, else the failure), and the port, still locked,
    // is resynchronised: drained until quiet for kResyncSettleMs, purged, and marked out of
    // step. While out of step, every request but Identify is preceded by an in-step check,
    // ReadSerialNumber half 0 to a device whose first half is known (the request's own device
    // when it has been identified): it must return that half, else the request is not sent and
    // the result is E_FAIL. No device with a known half: the request goes out unchecked.
    // `failure` (optional) receives what made the exchange fail (LinkEvent::Exchange when it
    // did not fail or failed otherwise). Every exchange is counted in the health of the record
    // at the request's address.
    // `sent` (optional) is called once the request is on the wire, before its answer is
    // awaited: work that can run in the time the line carries the request and its answer.
    Result Transact(const Frame& request, Frame& answer, AnswerCheck check = AnswerCheck::None,
                    LinkEvent* failure = nullptr, const std::function<void()>& sent = {});
    // One request, then a 150 ms pause (on the cancel event) and sixteen answers of 16 ms each.
    // E_UNEXPECTED when the request fails CheckFrame (its checksum must be set);
    // E_OUTOFMEMORY when `answers` holds fewer than 16 frames; E_FAIL when the lock is not
    // obtained; E_ABORT when the pause is cancelled; else the first failure; S_OK only when all
    // sixteen answers arrived (answers before a failure are delivered, the rest untouched).
    // Matched, resynchronised and counted as Transact; `check` applies to answer 0.
    Result TransactMulti(const Frame& request, std::span<Frame> answers,
                         AnswerCheck check = AnswerCheck::None, LinkEvent* failure = nullptr);
    // Sends a Probe frame in Bus mode: the mode stays Bus when it succeeds (an echo came back),
    // else becomes Direct. E_FAIL when the port is closed or the lock is not obtained; E_HANDLE
    // when the line was lost during the probe (mode Undetected, port closed); S_OK.
    Result DetectLineMode();

    // Number of records whose status is not negative.
    int32_t CountDevices() const;

    // True from a failed exchange until an in-step check succeeded (see Transact).
    bool IsOutOfStep() const { return outOfStep_.load(std::memory_order_acquire); }
    // The health of one bus address, and of the whole line (every address summed; the latency
    // over all their samples). Any thread.
    LinkHealth RecordHealth(int address) const;
    LinkHealth LineHealth() const;

    WorkerThread* ScanObject() const { return scanObject_.load(std::memory_order_acquire); }
    LineMode GetLineMode() const { return lineMode_.load(std::memory_order_acquire); }
    int32_t ComPort() const { return comPort_.load(std::memory_order_acquire); }
    int32_t BaudRate() const { return kBaudRate; }
    // The port's path from the port map; empty when its number has none.
    std::string PortName() const;
    // S_OK while the port is open, E_FAIL otherwise.
    Result IsPortOpen() const { return portOpen_.load(std::memory_order_acquire) ? S_OK : E_FAIL; }
    // True from the moment the line was found lost until the port is opened again.
    bool IsLineLost() const { return lineLost_.load(std::memory_order_acquire); }
    // Asks an open port, without sending anything, whether its line is still there: an input
    // flush under the port lock, which a hung-up or unplugged port refuses. A lost line closes
    // the port as a failed exchange does. Returns IsLineLost() afterwards (false when the port is
    // closed for another reason or the lock is not obtained).
    bool CheckLineLost();
    // Why the last OpenPort failed; reason None after a successful open.
    SerialOpenFailure OpenFailure() const;

    // Manual-reset event that ends every wait of the exchange except the end-of-transaction
    // pause. No operation of the device link sets it; owners set it to stop a port at once.
    Event& CancelEvent() { return cancelEvent_; }
    // The scan stop event borrowed from the scan object when the port worker starts; it bounds
    // the end-of-transaction pause. Null before that.
    void SetScanStopEvent(Event* event) { scanStopEvent_.store(event, std::memory_order_release); }
    Event* ScanStopEvent() const { return scanStopEvent_.load(std::memory_order_acquire); }

    DeviceRecord& Record(int address) { return records_[static_cast<size_t>(address & 0xFF)]; }
    const DeviceRecord& Record(int address) const
    {
        return records_[static_cast<size_t>(address & 0xFF)];
    }
    std::array<DeviceRecord, kRecordCount>& Records() { return records_; }
    const std::array<DeviceRecord, kRecordCount>& Records() const { return records_; }

private:
    class PortLock {
    public:
        PortLock();
        bool Valid() const { return fd_.Valid(); }
        Result Lock(const Event& cancel, int timeoutMs);
        Result Unlock();
        bool HeldByCaller() const;

    private:
        UniqueFd fd_; // an eventfd semaphore holding 1 while the lock is free
        std::atomic<std::thread::id> owner_{};
    };

    // True when the line is lost; its port is then closed at once (no ioctls: the device is
    // gone) and marked lost. Port lock held.
    bool DropLineIfLost();
    // ReceiveFrame, telling what made it fail in *fault.
    Result Receive(Frame& answer, int timeoutMs, LinkEvent& fault);
    // One counted request and its answer (or answers), matched and resynchronised as Transact
    // describes; answers.size() is 1 or kBlockAnswerCount. Port lock held.
    Result Exchange(const Frame& request, std::span<Frame> answers, AnswerCheck check,
                    LinkEvent& failure, const std::function<void()>& sent = {});
    // Transact's and TransactMulti's common part: the port lock, the in-step check, the
    // exchange and (settle) the settling pause.
    Result LockedExchange(const Frame& request, std::span<Frame> answers, AnswerCheck check,
                          bool settle, LinkEvent* failure, const std::function<void()>& sent = {});
    // The in-step check before `request` when the line is out of step. Port lock held.
    Result EnsureInStep(const Frame& request, LinkEvent& failure);
    // Drains and purges the line and marks it out of step; counted for `address`. Port lock
    // held.
    void Resync(uint8_t address);

    std::atomic<WorkerThread*> scanObject_{nullptr};
    std::atomic<LineMode> lineMode_{LineMode::Undetected};
    std::atomic<int32_t> comPort_{0};
    Event cancelEvent_;
    PortLock portLock_;
    std::atomic<Event*> scanStopEvent_{nullptr};
    // The open line; touched only with the port lock held. Declared after cancelEvent_,
    // which it waits on.
    std::unique_ptr<SerialLine> line_;
    std::atomic<bool> portOpen_{false};
    std::atomic<bool> lineLost_{false};
    std::atomic<bool> outOfStep_{false};
    mutable std::mutex failureMutex_;
    SerialOpenFailure openFailure_;
    // Frame buffers; touched only with the port lock held.
    Frame receiveBuffer_{};
    Frame transmitBuffer_{};
    Frame echoBuffer_{};
    std::array<DeviceRecord, kRecordCount> records_;
};

// Holds a manager's port lock for a scope: LockPort on construction, UnlockPort on destruction
// when the lock was obtained.
class PortLockScope {
public:
    explicit PortLockScope(DeviceManager& manager);
    ~PortLockScope();
    PortLockScope(const PortLockScope&) = delete;
    PortLockScope& operator=(const PortLockScope&) = delete;

    bool Locked() const { return locked_; }

private:
    DeviceManager& manager_;
    const bool locked_;
};
