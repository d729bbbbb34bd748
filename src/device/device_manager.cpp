/*
 * Carries requests and answers between the program and the devices on one serial port, and keeps a
 * record per device address. Transact and TransactMulti enter through LockedExchange, which takes
 * the port lock, lets EnsureInStep confirm that answers still match their requests, and runs
 * Exchange over SendFrame and Receive. A failed exchange normally ends in Resync, which drains the
 * line and sets outOfStep_; the flag makes a later request check a known serial number first.
 * InitDeviceManager must have opened the port and chosen the line mode before exchanges can work.
 * The line is used under the port lock, while atomic flags mirror its state for callers without
 * it.
 */
#include "device/device_manager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "device/worker_thread.h"
#include "platform/byte_order.h"
#include "platform/port_map.h"
#include "platform/text_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// ---- Device record -----------------------------------------------------------------------

void SetTypeName(DeviceRecordData& data, std::u16string_view text)
{
    data.typeName = CutUtf16(text, kTypeNameMaxChars);
}

void SetSerialNumber(DeviceRecordData& data, std::u16string_view text)
{
    data.serialNumber = CutUtf16(text, kSerialNumberMaxChars);
}

// The low four bits of the channel word are the count, and zero is taken as one: a word ending in
// hexadecimal 2 gives 2, one ending in 0 gives 1. The result can be as high as 15, so
// PutChannelBlock limits it to kMaxChannels before indexing the blocks.
int32_t UpdateChannelCount(DeviceRecordData& data)
{
    const int32_t count = data.deviceInfo.ChannelWord() & 0x0F;
    data.channelCount = count == 0 ? 1 : count;
    return data.channelCount;
}

// Stores the block for one channel and takes the outputs it claims away from the other channels,
// so the latest block wins. E_INVALIDARG and E_OUTOFMEMORY leave the data as it was; E_UNEXPECTED
// comes after the new block is stored and channels before the invalid one are adjusted.
Result PutChannelBlock(DeviceRecordData& data, const ChannelParameterBlock& block, int channel)
{
    const int count = std::min<int>(data.channelCount, kMaxChannels);
    if (channel < 0 || channel >= count || !IsValidBlock(block))
        return E_INVALIDARG;
    auto& blocks = data.workingBlocks;
    // A block can replace a valid one but not fill an empty slot: the channel must have been
    // loaded before.
    if (!IsValidBlock(blocks[static_cast<size_t>(channel)]))
        return E_OUTOFMEMORY;
    // If the block of channel 1 is stored into channel 0, the loop below clears outputs in channel
    // 1, and reading through the reference would then miss the claims just cleared.
    const ChannelParameterBlock incoming = block; // the caller's block may be one of ours
    blocks[static_cast<size_t>(channel)] = incoming;

    for (int j = 0; j < count; ++j) {
        if (j == channel)
            continue;
        // In the comparison below, two channels without an analog output also count as equal;
        // clearing bits that are already zero changes nothing.
        ChannelParameterBlock& other = blocks[static_cast<size_t>(j)];
        if (!IsValidBlock(other))
            return E_UNEXPECTED;
        // The analog output belongs to one channel only.
        if ((other.ioConfig & kIoAnalogOutputMask) == (incoming.ioConfig & kIoAnalogOutputMask))
            other.ioConfig &= static_cast<uint8_t>(~kIoAnalogOutputMask);
        // So does each switching output.
        for (size_t k = 0; k < kSwitchPointCount; ++k) {
            // A switch point whose state bit is clear claims no output, whatever its assignment
            // says.
            if (!(incoming.switchState & (1u << k)))
                continue;
            const uint8_t taken = incoming.switchPoints[k].outputAssignment;
            for (size_t m = 0; m < kSwitchPointCount; ++m) {
                // Assignments are bit sets: if the incoming point takes 1 and the other channel
                // holds 3, the other keeps 2. Points of the other channel with a clear state bit
                // keep their assignment.
                if (other.switchState & (1u << m))
                    other.switchPoints[m].outputAssignment &= static_cast<uint8_t>(~taken);
            }
        }
    }
    return S_OK;
}

// Each getter here makes its own Read, so two calls may see the record before and after an update
// by another thread. Values that must belong together have to come from one Read.
Result DeviceRecord::Status() const
{
    return Read([](const DeviceRecordData& d) { return d.status; });
}
std::u16string DeviceRecord::TypeName() const
{
    return Read([](const DeviceRecordData& d) { return d.typeName; });
}
std::u16string DeviceRecord::SerialNumber() const
{
    return Read([](const DeviceRecordData& d) { return d.serialNumber; });
}
int DeviceRecord::VersionMajor() const
{
    return Read([](const DeviceRecordData& d) { return d.deviceInfo.VersionMajor(); });
}
int DeviceRecord::VersionMinor() const
{
    return Read([](const DeviceRecordData& d) { return d.deviceInfo.VersionMinor(); });
}
int DeviceRecord::VersionPatch() const
{
    return Read([](const DeviceRecordData& d) { return d.deviceInfo.VersionPatch(); });
}
int32_t DeviceRecord::ChannelCount() const
{
    return Read([](const DeviceRecordData& d) { return d.channelCount; });
}

// An address out of range leaves the record untouched. Data, manager and address are replaced in
// three separate steps, so another thread may briefly see cleared data with the former manager.
Result ResetRecord(DeviceRecord& record, DeviceManager* manager, int32_t address)
{
    if (address < 0 || address >= kRecordCount)
        return E_INVALIDARG;
    record.Update([](DeviceRecordData& d) { d = DeviceRecordData{}; });
    record.manager_.store(manager, std::memory_order_release);
    record.address_.store(address, std::memory_order_release);
    return S_OK;
}

int32_t UpdateChannelCount(DeviceRecord& record)
{
    return record.Update([](DeviceRecordData& d) { return UpdateChannelCount(d); });
}

Result PutChannelBlock(DeviceRecord& record, const ChannelParameterBlock& block, int channel)
{
    // Storing the block and clearing the competing outputs happen in a single Update, not one per
    // channel.
    return record.Update([&](DeviceRecordData& d) { return PutChannelBlock(d, block, channel); });
}

// ---- Port lock ---------------------------------------------------------------------------

// A semaphore eventfd: it can be waited on together with the cancel event, so that a waiter
// gives up the moment the port is cancelled instead of polling for it.
DeviceManager::PortLock::PortLock() : fd_(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

// A free lock stores the default thread id, which equals that of no running thread, so the answer
// is then false.
bool DeviceManager::PortLock::HeldByCaller() const
{
    return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// The eventfd counter is 1 while the port is free, and a successful read takes it to 0. The lock
// is not recursive: a second Lock by the holding thread fails at once instead of waiting for
// itself until the time-out.
Result DeviceManager::PortLock::Lock(const Event& cancel, int timeoutMs)
{
    if (!Valid() || HeldByCaller())
        return E_FAIL;
    // The deadline is fixed before the loop, so that signals and lost races do not lengthen the
    // wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool cancelled = false;
    for (;;) {
        // A free lock is taken even when the cancel event is set, so that closing a cancelled
        // port still works.
        uint64_t token;
        // Several waiters may wake for one token; one read gets it and the others see EAGAIN and
        // wait again for the rest of their time.
        if (read(fd_.Get(), &token, sizeof token) == static_cast<ssize_t>(sizeof token)) {
            owner_.store(std::this_thread::get_id(), std::memory_order_release);
            return S_OK;
        }
        if (errno == EINTR)
            continue;
        // EAGAIN means that another thread holds the port. After a cancel this is the result of
        // the last try, and the wait ends.
        if (errno != EAGAIN || cancelled)
            return E_FAIL;
        switch (WaitDescriptor(::poll, fd_.Get(), POLLIN, &cancel, deadline)) {
        case DescriptorWait::Ready: break;
        case DescriptorWait::Cancelled: cancelled = true; break; // one more try: freed meanwhile?
        case DescriptorWait::TimedOut:
        case DescriptorWait::HungUp:
        case DescriptorWait::Error: return E_FAIL;
        }
    }
}

Result DeviceManager::PortLock::Unlock()
{
    if (!Valid() || !HeldByCaller())
        return E_ACCESSDENIED;
    // The owner is cleared before the token goes back. In the other order the next thread could
    // take the lock and store its id, and this line would then wipe it.
    owner_.store(std::thread::id{}, std::memory_order_release);
    const uint64_t token = 1;
    // An interrupted write has not returned the token, so it is repeated; otherwise the port would
    // stay locked.
    while (write(fd_.Get(), &token, sizeof token) < 0 && errno == EINTR) {
    }
    return S_OK;
}

// ---- Manager -----------------------------------------------------------------------------

DeviceManager::DeviceManager()
{
    for (int i = 0; i < kRecordCount; ++i)
        ResetRecord(records_[static_cast<size_t>(i)], this, i);
}

DeviceManager::~DeviceManager()
{
    // The line was opened with the address of cancelEvent_, so it is ended here before any member
    // is destroyed. No lock is taken: no other thread may still be using the manager.
    line_.reset();
}

// Brings the manager back to its starting state and then opens the port. It must not run beside an
// exchange, because the frame buffers are cleared without the port lock. When opening fails the
// port number stays stored, so PortName still names the port that was tried.
Result DeviceManager::InitDeviceManager(WorkerThread* scanObject, int32_t comPort)
{
    ClosePort();
    scanObject_.store(nullptr);
    lineMode_.store(LineMode::Undetected);
    comPort_.store(0);
    scanStopEvent_.store(nullptr);
    lineLost_.store(false);
    outOfStep_.store(false);
    for (DeviceRecord& record : records_)
        record.Health().Clear();
    {
        std::lock_guard lock(failureMutex_);
        openFailure_ = SerialOpenFailure{};
    }
    receiveBuffer_ = Frame{};
    transmitBuffer_ = Frame{};
    echoBuffer_ = Frame{};

    // Reset before the check: a scan object shut down after the check has cancelled this
    // manager, and that cancel must hold.
    cancelEvent_.Reset();
    if (!scanObject || Failed(scanObject->IsScanAllowed()))
        return E_INVALIDARG;
    scanObject_.store(scanObject);
    comPort_.store(comPort);
    if (!cancelEvent_.Valid() || !portLock_.Valid())
        return E_OUTOFMEMORY;
    // The records are reset after the checks above, so a refused start keeps the device data of
    // the previous run, though its health counts are already cleared.
    for (int i = 0; i < kRecordCount; ++i)
        ResetRecord(records_[static_cast<size_t>(i)], this, i);

    const Result opened = OpenPort();
    if (Failed(opened))
        return opened;
    return DetectLineMode();
}

Result DeviceManager::CloseDeviceManager()
{
    ClosePort();
    return S_OK;
}

Result DeviceManager::LockPort()
{
    return portLock_.Lock(cancelEvent_, kLockTimeoutMs);
}

Result DeviceManager::UnlockPort()
{
    return portLock_.Unlock();
}

// The lock may not be had (time-out, cancel, or already held by this thread), so users must ask
// Locked() before they touch the line.
PortLockScope::PortLockScope(DeviceManager& manager)
    : manager_(manager), locked_(Succeeded(manager.LockPort()))
{
}

PortLockScope::~PortLockScope()
{
    // A scope that failed because its own thread already holds the lock must not unlock, or it
    // would free the lock of the outer scope.
    if (locked_)
        manager_.UnlockPort();
}

SerialOpenFailure DeviceManager::OpenFailure() const
{
    std::lock_guard lock(failureMutex_);
    return openFailure_;
}

std::string DeviceManager::PortName() const
{
    return PortPathForNumber(ComPort()).value_or(std::string());
}

// Call with the port lock held. It returns true once for a loss, since line_ is null afterwards; a
// caller that gets true must not use the line again and normally returns E_HANDLE.
bool DeviceManager::DropLineIfLost()
{
    if (!line_ || !line_->IsLost())
        return false;
    line_.reset();
    portOpen_.store(false, std::memory_order_release);
    lineLost_.store(true, std::memory_order_release);
    return true;
}

Result DeviceManager::OpenPort()
{
    if (Succeeded(IsPortOpen()))
        return S_FALSE;
    const PortLockScope lock(*this);
    if (!lock.Locked())
        return E_FAIL;
    // The test before the lock is a shortcut; another thread may have opened the port while this
    // one waited, so it is repeated here.
    if (line_)
        return S_FALSE;
    SerialOpenFailure failure;
    std::unique_ptr<SerialLine> line;
    if (const auto path = PortPathForNumber(ComPort()))
        line = OpenPortLine(*path, &cancelEvent_, &failure);
    else
        failure = SerialOpenFailure{SerialOpenError::Missing, ENOENT};
    if (line) {
        line->SetDtr(false);
        line->SetRts(false);
        line->Flush(SerialQueues::Both);
        // A device unplugged between opening and this first use is reported as missing with EIO,
        // and never becomes line_.
        if (line->IsLost()) {
            line.reset();
            failure = SerialOpenFailure{SerialOpenError::Missing, EIO};
        }
    }
    {
        // Stored after a success too, so that the reason of an earlier failure does not remain.
        std::lock_guard lock(failureMutex_);
        openFailure_ = failure;
    }
    if (!line)
        return E_FAIL;
    line_ = std::move(line);
    lineLost_.store(false, std::memory_order_release);
    portOpen_.store(true, std::memory_order_release);
    return S_OK;
}

Result DeviceManager::ClosePort()
{
    if (Failed(IsPortOpen()))
        return S_FALSE;
    const PortLockScope lock(*this);
    if (!lock.Locked())
        return E_FAIL;
    // The line may have been closed or lost while this thread waited for the lock.
    if (!line_)
        return S_FALSE;
    line_->SetDtr(false);
    line_->SetRts(false);
    line_->Flush(SerialQueues::Both);
    line_.reset();
    portOpen_.store(false, std::memory_order_release);
    return S_OK;
}

// Sends a copy of the request with a fresh checksum; the caller must hold the port lock. In direct
// mode a complete write is success. In bus mode the frame is also read back, and CompareFrames
// decides; its S_FALSE for a differing echo still counts as success, and Exchange deals with it.
Result DeviceManager::SendFrame(const Frame& request)
{
    if (!portLock_.HeldByCaller())
        return E_ACCESSDENIED;
    if (!line_)
        return E_HANDLE;
    transmitBuffer_ = request;
    SetChecksum(transmitBuffer_);
    // Without clearing, a missing echo would be compared with the echo of the previous frame,
    // which may have been the same request.
    echoBuffer_ = Frame{};
    const bool bus = GetLineMode() == LineMode::Bus;

    if (bus) {
        // RTS is raised before sending on a bus, and the pause lets the line settle; a cancel cuts
        // the pause short.
        if (Failed(line_->SetRts(true)))
            return DropLineIfLost() ? E_HANDLE : E_FAIL;
        WaitFor(&cancelEvent_, kSettlingPauseMs);
    }
    // An answer that came too late for the previous request must not pass for this one's.
    line_->Flush(SerialQueues::Both);
    if (DropLineIfLost())
        return E_HANDLE;

    size_t written = 0;
    Result result =
        line_->Write(transmitBuffer_.bytes.data(), kFrameSize, kWriteTimeoutMs, &written);
    if (DropLineIfLost())
        return E_HANDLE;
    // E_ABORT is kept apart so that callers can tell a cancel from a fault. A write that reports
    // success but sent fewer than kFrameSize bytes becomes E_UNEXPECTED.
    if (result == E_ABORT)
        line_->Flush(SerialQueues::Output); // what was not sent is dropped, as a cancelled write
    else
        result = Succeeded(result) && written == kFrameSize ? S_OK : E_UNEXPECTED;
    if (!bus)
        return result;

    if (Succeeded(result)) {
        // A short echo (the gap ended it) is left to the comparison below.
        if (line_->Read(echoBuffer_.bytes.data(), kFrameSize, kEchoTimeoutMs, nullptr) == E_ABORT)
            result = E_ABORT;
    }
    if (DropLineIfLost())
        return E_HANDLE;
    // Lowered after the echo has been read, and also after a failed or cancelled write, so that
    // the bus is free for the device's answer.
    line_->SetRts(false);
    if (DropLineIfLost())
        return E_HANDLE;
    if (Succeeded(result))
        result = CompareFrames(echoBuffer_, transmitBuffer_);
    return result;
}

Result DeviceManager::ReceiveFrame(Frame& answer, int timeoutMs)
{
    LinkEvent fault = LinkEvent::Exchange;
    return Receive(answer, timeoutMs, fault);
}

// Reads one frame and names in fault what went wrong; answer is written only on success. The
// caller must hold the port lock.
Result DeviceManager::Receive(Frame& answer, int timeoutMs, LinkEvent& fault)
{
    fault = LinkEvent::Exchange;
    if (!portLock_.HeldByCaller())
        return E_ACCESSDENIED;
    if (!line_)
        return E_HANDLE;
    size_t received = 0;
    const Result read = line_->Read(receiveBuffer_.bytes.data(), kFrameSize, timeoutMs, &received);
    if (DropLineIfLost())
        return E_HANDLE;
    const Result transfer = read == E_ABORT                             ? E_ABORT
                            : Succeeded(read) && received == kFrameSize ? S_OK
                                                                        : E_UNEXPECTED;
    if (received == 0)
        fault = LinkEvent::Timeout;
    else if (received < kFrameSize)
        fault = LinkEvent::ShortFrame;
    // A short frame or a cancel usually fails the checksum as well and then returns E_FAIL, so the
    // finer cause is found in fault; ChecksumFailure is reported only for a frame of full length.
    if (Failed(CheckFrame(receiveBuffer_))) {
        if (fault == LinkEvent::Exchange)
            fault = LinkEvent::ChecksumFailure;
        return E_FAIL;
    }
    // receiveBuffer_ is not cleared before a read. When nothing arrives, the previous frame may
    // still be in it with a valid checksum, and this test keeps it from passing as the new answer.
    if (Failed(transfer))
        return transfer;
    fault = LinkEvent::Exchange;
    answer = receiveBuffer_;
    return S_OK;
}

void DeviceManager::Resync(uint8_t address)
{
    records_[address].Health().Count(LinkEvent::Resync);
    outOfStep_.store(true, std::memory_order_release);
    if (!line_)
        return;
    // Whatever is still on its way (an answer that came too late, the rest of a block) is read
    // and dropped until the line stays quiet, so that it cannot pass for a later answer.
    const auto limit = Clock::now() + std::chrono::milliseconds(kResyncLimitMs);
    uint8_t scrap[64];
    for (;;) {
        size_t received = 0;
        line_->Read(scrap, sizeof scrap, kResyncSettleMs, &received);
        if (DropLineIfLost())
            return;
        // The limit matters on a line that never falls quiet: without it the loop would hold the
        // port lock forever.
        if (received == 0 || Clock::now() >= limit)
            break;
    }
    line_->Flush(SerialQueues::Both);
    DropLineIfLost();
}

// Runs one request and its answers with the port lock held. Pieces are copied to answers as they
// are accepted, so after a failure in a block the first ones may already be filled.
Result DeviceManager::Exchange(const Frame& request, std::span<Frame> answers, AnswerCheck check,
                               LinkEvent& failure, const std::function<void()>& sent)
{
    // Byte 3 is the device address and indexes records_ directly, so it must be below
    // kRecordCount.
    const uint8_t address = request[3];
    LinkHealthRecorder& health = records_[address].Health();
    const bool bus = GetLineMode() == LineMode::Bus;
    const bool block = answers.size() > 1;
    health.Count(LinkEvent::Exchange);
    failure = LinkEvent::Exchange;
    auto fail = [&](LinkEvent why, Result result) {
        failure = why;
        // LinkEvent::Exchange stands here for no particular fault; the exchange itself was counted
        // above and must not be counted twice.
        if (why != LinkEvent::Exchange)
            health.Count(why);
        // A closed or lost port, a missing lock or a cancel leaves nothing to bring in step.
        if (result != E_HANDLE && result != E_ACCESSDENIED && !cancelEvent_.IsSet())
            Resync(address);
        return result;
    };

    const auto sentAt = Clock::now();
    const Result sendResult = SendFrame(request);
    // A differing echo is S_FALSE and goes on from here: the answer is still read, which takes it
    // off the line, and the exchange is rejected after the loop.
    if (Failed(sendResult))
        return fail(sendResult == E_ABORT ? LinkEvent::Timeout : LinkEvent::Exchange, sendResult);
    // Called with the port lock held and the answer still to come, so the callback must not start
    // a transaction of its own; the lock would be refused.
    if (sent)
        sent();
    if (block) {
        // The pause also ends when the line is lost, which then shows at once.
        const Result paused = line_->Pause(kBlockAnswerPauseMs);
        if (paused == E_HANDLE && DropLineIfLost())
            return fail(LinkEvent::Exchange, E_HANDLE);
        if (paused == E_ABORT)
            return fail(LinkEvent::Exchange, E_ABORT);
    }
    for (size_t k = 0; k < answers.size(); ++k) {
        Frame piece{};
        LinkEvent fault;
        const Result received =
            Receive(piece, block ? kBlockAnswerTimeoutMs : kAnswerTimeoutMs, fault);
        if (Failed(received))
            return fail(fault, received);
        // An answer to another device, or the start of a block that is no block: an answer that
        // came too late for an earlier request.
        if (bus && piece[3] != address)
            return fail(LinkEvent::StaleAnswer, E_FAIL);
        if (k == 0 && check == AnswerCheck::BlockSignature &&
            LoadU32(piece.Payload()) != kBlockSignature)
            return fail(LinkEvent::StaleAnswer, E_FAIL);
        answers[k] = piece;
    }
    // A differing echo: what the device heard is not known, so neither is what it answered.
    if (sendResult == S_FALSE)
        return fail(LinkEvent::EchoMismatch, E_FAIL);
    // The answer repeats the written data four bytes later than the request: its bytes 12 to 19
    // must equal bytes 8 to 15 of the request.
    if (check == AnswerCheck::DataEcho &&
        std::memcmp(answers[0].bytes.data() + 12, request.bytes.data() + 8, 8) != 0)
        return fail(LinkEvent::EchoMismatch, E_FAIL);
    const auto now = Clock::now();
    // The time runs from before the send to the last answer. For a block it includes the pause
    // above, and the last argument marks that case.
    health.Good(now, std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt), !block);
    return S_OK;
}

// After a Resync, asks a device for a serial number that is already known and lets the request
// through only if the answer matches. Identify requests, and a manager that knows no serial
// number, pass unchecked and leave the flag set.
Result DeviceManager::EnsureInStep(const Frame& request, LinkEvent& failure)
{
    failure = LinkEvent::Exchange;
    if (!IsOutOfStep() || request[1] == static_cast<uint8_t>(FrameKind::Identify))
        return S_OK;
    // The request's own device when its serial number is known, else the first one that is.
    int verifier = -1;
    std::array<uint8_t, kPayloadSize> known{};
    auto take = [&](int address) {
        return records_[static_cast<size_t>(address)].Read([&](const DeviceRecordData& d) {
            if (!d.serialKnown)
                return false;
            known = d.serialFirstHalf;
            verifier = address;
            return true;
        });
    };
    if (!take(request[3])) {
        for (int a = 0; a < kRecordCount && verifier < 0; ++a)
            take(a);
    }
    if (verifier < 0)
        return S_OK; // nothing to check against: the drain is all there is
    Frame check, answer;
    BuildRequest(check, static_cast<uint8_t>(verifier), RequestCommand::ReadSerialNumber, 0);
    // Exchange is called directly because the port lock is already held; Transact would try to
    // take it again and fail.
    const Result result = Exchange(check, std::span<Frame>(&answer, 1), AnswerCheck::None, failure);
    if (Failed(result))
        return result;
    // A well-formed answer with other contents can be the late answer to an earlier request, so
    // every later answer would be one behind. The line is drained again and the caller's request
    // is not sent.
    if (std::memcmp(answer.Payload(), known.data(), kPayloadSize) != 0) {
        failure = LinkEvent::StaleAnswer;
        records_[static_cast<size_t>(verifier)].Health().Count(LinkEvent::StaleAnswer);
        Resync(static_cast<uint8_t>(verifier));
        return E_FAIL;
    }
    outOfStep_.store(false, std::memory_order_release);
    return S_OK;
}

Result DeviceManager::Transact(const Frame& request, Frame& answer, AnswerCheck check,
                               LinkEvent* failure, const std::function<void()>& sent)
{
    return LockedExchange(request, std::span<Frame>(&answer, 1), check, true, failure, sent);
}

Result DeviceManager::TransactMulti(const Frame& request, std::span<Frame> answers,
                                    AnswerCheck check, LinkEvent* failure)
{
    if (Failed(CheckFrame(request)))
        return E_UNEXPECTED;
    if (answers.size() < static_cast<size_t>(kBlockAnswerCount))
        return E_OUTOFMEMORY;
    // A longer span is allowed; its frames after the first kBlockAnswerCount are not touched. No
    // settling pause follows a block.
    return LockedExchange(request, answers.first(kBlockAnswerCount), check, false, failure);
}

Result DeviceManager::LockedExchange(const Frame& request, std::span<Frame> answers,
                                     AnswerCheck check, bool settle, LinkEvent* failure,
                                     const std::function<void()>& sent)
{
    LinkEvent why = LinkEvent::Exchange;
    Result result;
    {
        const PortLockScope lock(*this);
        if (!lock.Locked())
            return E_FAIL;
        // Without a line the check is skipped, and Exchange then reports E_HANDLE through
        // SendFrame.
        result = line_ ? EnsureInStep(request, why) : S_OK;
        if (Succeeded(result))
            result = Exchange(request, answers, check, why, sent);
        // The settling pause; a closed or lost port fails at once instead.
        if (settle && result != E_HANDLE) {
            // The pause lies inside the lock, so it also holds back other threads' requests.
            // Without a scan stop event there is no pause.
            if (Event* stop = ScanStopEvent())
                WaitFor(stop, kSettlingPauseMs);
        }
    }
    // Written once the lock was had; when the lock is refused the caller's variable keeps its
    // value.
    if (failure)
        *failure = why;
    return result;
}

Result DeviceManager::DetectLineMode()
{
    if (Failed(IsPortOpen()))
        return E_FAIL;
    const PortLockScope lock(*this);
    if (!lock.Locked() || !line_)
        return E_FAIL;
    Frame probe;
    BuildFrame(probe, FrameKind::Probe, 0);
    // Bus mode is set before the probe because SendFrame looks for an echo only in that mode. A
    // failed send, such as one without an echo, then selects direct mode, while a differing echo
    // keeps bus mode.
    lineMode_.store(LineMode::Bus, std::memory_order_release);
    const Result sent = SendFrame(probe);
    if (sent == E_HANDLE) {
        lineMode_.store(LineMode::Undetected, std::memory_order_release);
        return E_HANDLE;
    }
    if (Failed(sent))
        lineMode_.store(LineMode::Direct, std::memory_order_release);
    return S_OK;
}

bool DeviceManager::CheckLineLost()
{
    if (Failed(IsPortOpen()))
        return IsLineLost();
    const PortLockScope lock(*this);
    if (lock.Locked() && line_) {
        // The flush is there to touch the port, so that a lost device shows. It discards waiting
        // input, which is harmless to exchanges because they hold the same lock.
        line_->Flush(SerialQueues::Input);
        DropLineIfLost();
    }
    return IsLineLost();
}

int32_t DeviceManager::CountDevices() const
{
    int32_t count = 0;
    for (const DeviceRecord& record : records_)
        count += Succeeded(record.Status()) ? 1 : 0;
    return count;
}

LinkHealth DeviceManager::RecordHealth(int address) const
{
    LinkHealth health = Record(address).Health().Snapshot(Clock::now());
    health.outOfStep = IsOutOfStep();
    return health;
}

// Counts of the records can be added up, but latency figures cannot, so the raw samples are
// gathered from all records and evaluated once. A single time is used for all snapshots, so that
// they refer to the same moment.
LinkHealth DeviceManager::LineHealth() const
{
    const auto now = Clock::now();
    LinkHealth line;
    std::vector<uint32_t> samples;
    for (const DeviceRecord& record : records_)
        AddCounts(line, record.Health().Snapshot(now, &samples));
    SetLatencies(line, std::move(samples));
    line.outOfStep = IsOutOfStep();
    return line;
}
