/*
 * Carries out the conversations with one device: each function builds request frames, passes them
 * to the record's manager, and files the answer in the record. The manager takes the port lock for
 * each exchange separately, so another thread's exchange may fall between two steps of a longer
 * operation. Results are gathered in local variables and copied into the record under its own lock
 * afterwards, since that lock must not be held across I/O. Reads fill workingBlocks and
 * deviceBlocks alike; a write sends the chunks in which the two differ, and polling reads
 * everything again when the device reports a new change state.
 */
#include "device/device_transactions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "device/worker_thread.h"
#include "device/write_observer.h"
#include "platform/byte_order.h"
#include "platform/text_codec.h"

namespace {

// The family code accepted when the manager has no scan object (never in the program).
constexpr int32_t kDefaultFamilyCode = 16;
// Bytes of the Identify answer that carry the type name, and of the serial number text decoded.
constexpr size_t kTypeNameBytes = 14;
constexpr size_t kSerialNumberBytes = 31;
// Block bytes that never count as a difference: the live values and bytes 224..231.
constexpr size_t kValueFieldsOffset = 16;
constexpr size_t kValueFieldsSize = 8;
// Both ranges begin on a multiple of the 8-byte chunk (16 = 2 * 8, 224 = 28 * 8) and are one chunk
// long, so each excludes exactly one chunk from a differential write and hides no neighbouring
// parameter.
constexpr size_t kUncomparedOffset = 224;
constexpr size_t kUncomparedSize = 8;

bool ValidChannel(int channel)
{
    return channel >= 0 && channel < kMaxChannels;
}

size_t Index(int channel)
{
    return static_cast<size_t>(channel);
}

uint8_t AddressOf(const DeviceRecord& record)
{
    return static_cast<uint8_t>(record.Address() & 0xFF);
}

// False while the mode is still Undetected, as it is before the port was opened and probed.
// Callers then return E_NOTIMPL without sending anything.
bool LineModeKnown(const DeviceManager& manager)
{
    const LineMode mode = manager.GetLineMode();
    return mode == LineMode::Direct || mode == LineMode::Bus;
}

// Takes the record's lock for this one field, so it must not be called from inside an Update or
// Read callback: the mutex is not recursive.
void SetStatus(DeviceRecord& record, Result status)
{
    record.Update([status](DeviceRecordData& d) { d.status = status; });
}

// A Request frame to the record's address, to be filled in from byte 4 on.
Frame RequestFrame(const DeviceRecord& record)
{
    Frame frame;
    BuildFrame(frame, FrameKind::Request, AddressOf(record));
    return frame;
}

// Reads a block without touching the record; the caller stores status.
Result ReadBlockInto(DeviceManager& manager, const DeviceRecord& record, int channel,
                     ChannelParameterBlock& destination)
{
    Frame request = RequestFrame(record);
    request[4] = static_cast<uint8_t>(RequestCommand::ReadChannelBlock);
    request[5] = static_cast<uint8_t>(channel);
    SetChecksum(request); // the multi-frame read wants it set
    std::array<Frame, kBlockAnswerCount> answers{};
    // A first answer without the block's signature was an answer to an earlier request: the
    // line has been brought back in step, and the read is made once more.
    Result result = E_FAIL;
    // Only a stale first answer is worth another attempt here. A time-out or another failure ends
    // the loop at once and is returned as it is.
    for (int attempt = 0; attempt < kStaleBlockAttempts; ++attempt) {
        LinkEvent failure = LinkEvent::Exchange;
        result = manager.TransactMulti(request, answers, AnswerCheck::BlockSignature, &failure);
        if (Succeeded(result) || failure != LinkEvent::StaleAnswer)
            break;
    }
    if (Failed(result))
        return result;
    uint8_t* bytes = destination.Bytes();
    // The answers carry no offset that is checked here; their order alone places them. Answer k
    // fills the block from byte k * kPayloadSize on, so answer 0 supplies the signature. The copy
    // starts only after all sixteen have arrived, which leaves the destination untouched on
    // failure.
    for (size_t k = 0; k < answers.size(); ++k)
        std::memcpy(bytes + k * kPayloadSize, answers[k].Payload(), kPayloadSize);
    return result;
}

// One chunk of a block write with its attempts; the answer must return the 8 data bytes.
// *refused tells whether the last attempt was answered with other bytes.
Result WriteChunk(DeviceManager& manager, const Frame& request, bool* refused,
                  const std::function<void()>& onWire)
{
    Result result = E_FAIL;
    for (int attempt = 0; attempt < kChunkAttempts; ++attempt) {
        Frame answer{};
        // The callback goes with the first attempt only, so a chunk that has to be repeated does
        // not report itself on the wire twice. The checksum need not be set in the request,
        // because SendFrame recomputes it on its copy.
        result = manager.Transact(request, answer, AnswerCheck::DataEcho, nullptr,
                                  attempt == 0 ? onWire : std::function<void()>{});
        // A whole answer that returns other bytes: the device kept its own (a stale answer
        // fails the same way, but only until the line is back in step for the next attempt).
        *refused = Failed(result) && answer.bytes != Frame{}.bytes &&
                   std::memcmp(answer.bytes.data() + 12, request.bytes.data() + 8, kChunkSize) != 0;
        if (Succeeded(result))
            return result;
    }
    return result;
}

} // namespace

// Runs Identify, ReadDeviceInfo and the two ReadSerialNumber halves in that order. Identify alone
// is repeated, so an empty address costs at most kIdentifyAttempts exchanges; any later failure
// ends the identification. The identity fields are stored together at the end, so a failure on the
// way changes only the status and leaves an earlier identity in place.
Result IdentifyDevice(DeviceRecord& record)
{
    DeviceManager* manager = record.Manager();
    if (!manager)
        return E_HANDLE;
    const WorkerThread* scan = manager->ScanObject();
    // The family code is a filter set by the scan: 0 accepts every device, any other value must
    // equal the one in the DeviceInfo. A device of another family gets status E_FAIL although it
    // answered correctly, and so is not counted by CountDevices.
    const int32_t family = scan ? scan->familyCode : kDefaultFamilyCode;
    const uint8_t address = AddressOf(record);

    Frame identify;
    BuildFrame(identify, FrameKind::Identify, address);
    Frame identAnswer{};
    Result result = E_FAIL;
    for (int attempt = 0; attempt < kIdentifyAttempts; ++attempt) {
        result = manager->Transact(identify, identAnswer);
        if (Succeeded(result))
            break;
    }
    if (Failed(result)) {
        SetStatus(record, result);
        return result;
    }
    const std::u16string typeName =
        DecodeUtf8(identAnswer.Payload(), kTypeNameBytes, kTypeNameMaxChars);

    Frame request, answer{};
    BuildRequest(request, address, RequestCommand::ReadDeviceInfo, 0);
    result = manager->Transact(request, answer);
    if (Failed(result)) {
        SetStatus(record, result);
        return result;
    }
    DeviceInfo info;
    CopyPayload(answer, info);
    if (family != 0 && info.FamilyCode() != family) {
        SetStatus(record, E_FAIL);
        return E_FAIL;
    }

    std::array<uint8_t, 2 * kPayloadSize> serial{};
    std::array<uint8_t, kPayloadSize> firstHalf{};
    for (uint8_t half = 0; half < 2; ++half) {
        BuildRequest(request, address, RequestCommand::ReadSerialNumber, half);
        answer = Frame{};
        result = manager->Transact(request, answer);
        if (Failed(result)) {
            SetStatus(record, result);
            return result;
        }
        // The halves are joined as raw bytes and decoded afterwards in one go, so a multi-byte
        // character that straddles the boundary is not torn.
        std::memcpy(serial.data() + half * kPayloadSize, answer.Payload(), kPayloadSize);
    }
    std::memcpy(firstHalf.data(), serial.data(), kPayloadSize);
    const std::u16string serialNumber =
        DecodeUtf8(serial.data(), kSerialNumberBytes, kSerialNumberMaxChars);

    // One Update keeps other threads from seeing a new type name beside an old serial number.
    // Setting serialKnown together with serialFirstHalf also lets the manager use this device for
    // its in-step check from now on, so the flag must never be set without the bytes.
    record.Update([&](DeviceRecordData& d) {
        d.identAnswer = identAnswer;
        d.deviceInfo = info;
        SetTypeName(d, typeName);
        SetSerialNumber(d, serialNumber);
        d.serialFirstHalf = firstHalf;
        d.serialKnown = true;
        d.status = result;
    });
    return result;
}

// Hands the block to the caller's one or two destinations and leaves the record's own block arrays
// alone; only the status is stored. On failure neither destination is written. The checks before
// the exchange return without changing the status.
Result ReadBlock(DeviceRecord& record, int channel, ChannelParameterBlock* destination,
                 ChannelParameterBlock* second)
{
    DeviceManager* manager = record.Manager();
    if (!manager)
        return E_HANDLE;
    if (!destination || !ValidChannel(channel))
        return E_INVALIDARG;
    ChannelParameterBlock block;
    const Result result = ReadBlockInto(*manager, record, channel, block);
    if (Succeeded(result)) {
        *destination = block;
        if (second)
            *second = block;
    }
    SetStatus(record, result);
    return result;
}

// Replaces the working blocks as well as the device blocks, so edits not yet written to the device
// are lost for every channel that is read successfully. A failed channel keeps its old blocks and
// does not stop the others, but makes the result E_FAIL and skips the measured values.
Result ReadAllParameters(DeviceRecord& record)
{
    DeviceManager* manager = record.Manager();
    if (!manager)
        return E_HANDLE;
    if (!LineModeKnown(*manager))
        return E_NOTIMPL;
    // The count comes from the stored DeviceInfo, without I/O. It is 1..15 (low four bits 0 count
    // as 1), which keeps every index below kMaxChannels.
    const int32_t count = UpdateChannelCount(record);

    Result overall = S_OK;
    for (int c = 0; c < count; ++c) {
        ChannelParameterBlock block;
        const Result read = ReadBlockInto(*manager, record, c, block);
        record.Update([&](DeviceRecordData& d) {
            d.status = read;
            if (Succeeded(read)) {
                d.workingBlocks[Index(c)] = block;
                d.deviceBlocks[Index(c)] = block;
            }
        });
        if (Failed(read))
            overall = E_FAIL;
    }
    if (Failed(overall))
        return overall;

    for (int c = 0; c < count; ++c) {
        // A value that cannot be read does not fail the operation, since the parameters are
        // complete by now. The change state is taken over here so that the next poll does not see
        // it as new and read everything once more. The record has one such byte for all channels;
        // the last channel read successfully decides it.
        if (Succeeded(ReadValue(record, c))) {
            record.Update([c](DeviceRecordData& d) {
                d.statusWord = (d.statusWord & ~kStatusChangeStateMask) |
                               d.measuredValues[Index(c)].ChangeState();
            });
        }
    }
    return S_OK;
}

// Stores the measured value and mirrors it into the working block, so that the block shows live
// values. deviceBlocks is left alone, which is one reason WriteBlock must leave the value fields
// out of its comparison. On a failed exchange only the status changes.
Result ReadValue(DeviceRecord& record, int channel)
{
    DeviceManager* manager = record.Manager();
    if (!manager || Failed(manager->IsPortOpen()))
        return E_HANDLE;
    if (!ValidChannel(channel))
        return E_INVALIDARG;
    if (!LineModeKnown(*manager)) {
        SetStatus(record, E_NOTIMPL);
        return E_NOTIMPL;
    }
    Frame request = RequestFrame(record);
    request[4] = static_cast<uint8_t>(RequestCommand::ReadMeasuredValue);
    request[5] = kMeasuredValueParameter;
    request[6] = static_cast<uint8_t>(channel);
    request[7] = 2;
    Frame answer{};
    const Result result = manager->Transact(request, answer);

    record.Update([&](DeviceRecordData& d) {
        d.status = result;
        if (Failed(result))
            return;
        MeasuredValue value;
        CopyPayload(answer, value);
        d.measuredValues[Index(channel)] = value;
        ChannelParameterBlock& block = d.workingBlocks[Index(channel)];
        block.currentValue = value.Value();
        block.secondaryValue = value.SecondaryValue();
        // The two low output bits move up to bits 4 and 5: output states 0x02 become 0x20. The
        // other bits of switchState are kept.
        const uint8_t outputs = static_cast<uint8_t>((value.OutputStates() & 0x03) << 4);
        block.switchState = static_cast<uint8_t>(
            (block.switchState & ~(kSwitchStateOutput1 | kSwitchStateOutput2)) | outputs);
    });
    return result;
}

// Sends only the chunks in which the working block differs from the device block; with no
// difference nothing is sent and the result is S_OK. A failed chunk does not stop the ones after
// it, and the first failure becomes the result, so after an error part of the block may already be
// in the device.
Result WriteBlock(DeviceRecord& record, int channel)
{
    DeviceManager* manager = record.Manager();
    if (!manager)
        return E_HANDLE;
    if (!ValidChannel(channel))
        return E_INVALIDARG;
    if (!LineModeKnown(*manager)) {
        SetStatus(record, E_NOTIMPL);
        return E_NOTIMPL;
    }
    ChannelParameterBlock wanted, reference;
    // Both blocks are copied under one lock, and the write works from the copies. An edit made
    // meanwhile is not sent in this pass, but it then differs from deviceBlocks and is picked up
    // by the next write.
    record.Read([&](const DeviceRecordData& d) {
        wanted = d.workingBlocks[Index(channel)];
        reference = d.deviceBlocks[Index(channel)];
    });
    if (!IsValidBlock(wanted))
        return E_INVALIDARG;
    // Without a signature the device block was never read and there is nothing to compare with, so
    // every chunk is sent, including the two that are otherwise left out.
    const bool writeAll = !IsValidBlock(reference);
    // Kept apart from reference, whose excluded ranges are overwritten below, so that the observer
    // is shown the device's old bytes as they were last read.
    const ChannelParameterBlock before = reference;
    if (writeAll)
        reference = wanted;
    std::memcpy(reference.Bytes() + kValueFieldsOffset, wanted.Bytes() + kValueFieldsOffset,
                kValueFieldsSize);
    std::memcpy(reference.Bytes() + kUncomparedOffset, wanted.Bytes() + kUncomparedOffset,
                kUncomparedSize);

    Frame request = RequestFrame(record);
    request[4] = static_cast<uint8_t>(RequestCommand::WriteChannelBlock);
    request[5] = static_cast<uint8_t>(channel);
    Result result = S_OK;
    for (size_t offset = 0; offset < kBlockSize; offset += kChunkSize) {
        const uint8_t* data = wanted.Bytes() + offset;
        if (!writeAll && std::memcmp(data, reference.Bytes() + offset, kChunkSize) == 0)
            continue;
        // The offset travels in a single byte, so a block may not extend past 256 bytes.
        request[6] = static_cast<uint8_t>(offset);
        request[7] = kChunkSize;
        std::memcpy(request.bytes.data() + 8, data, kChunkSize);
        WriteObserver* observer = CurrentWriteObserver();
        // The observer sees each chunk in a fixed order: PieceSending before the exchange,
        // PieceOnWire during it, PieceJudged after its last attempt. The token ties the three
        // together. The old bytes are null when the whole block is written, because they are not
        // known.
        const int64_t token =
            observer ? observer->PieceSending(record, channel, static_cast<int>(offset),
                                              writeAll ? nullptr : before.Bytes() + offset, data)
                     : 0;
        bool refused = false;
        // The row goes into the journal while the piece is on the wire.
        const Result chunk = WriteChunk(
            *manager, request, &refused,
            observer ? std::function<void()>([observer, token] { observer->PieceOnWire(token); })
                     : std::function<void()>{});
        if (observer)
            observer->PieceJudged(token, Succeeded(chunk) ? WriteVerdict::Verified
                                         : refused        ? WriteVerdict::Refused
                                                          : WriteVerdict::Failed);
        if (Succeeded(chunk)) {
            // The device echoed these bytes: its copy holds them now, so that an edit undone
            // before the next read (a file or the default set loaded back) is written again.
            record.Update([&](DeviceRecordData& d) {
                // Counts chunks, not blocks: three differing chunks accepted add 3. The count
                // returns to 0 only when StoreDeviceParameters succeeds or the record is reset.
                ++d.pendingChanges;
                std::memcpy(d.deviceBlocks[Index(channel)].Bytes() + offset, data, kChunkSize);
            });
        } else if (Succeeded(result))
            result = chunk; // the first lost chunk fails the whole write
    }
    SetStatus(record, result);
    return result;
}

// Every channel is tried even after one has failed; the caller learns only E_FAIL, not which
// channel or why.
Result WriteAllParameters(DeviceRecord& record)
{
    if (!record.Manager())
        return E_HANDLE;
    const int32_t count = UpdateChannelCount(record);
    Result overall = S_OK;
    for (int c = 0; c < count; ++c) {
        if (Failed(WriteBlock(record, c)))
            overall = E_FAIL;
    }
    return overall;
}

Result StoreDeviceParameters(DeviceRecord& record)
{
    DeviceManager* manager = record.Manager();
    if (!manager)
        return E_HANDLE;
    Frame request, answer{};
    BuildRequest(request, AddressOf(record), RequestCommand::StoreParameters, 0);
    const Result result = manager->Transact(request, answer);
    // kStatusStored tells the next PollDevice that a new change state stems from this store, so
    // that it adopts the state instead of reading all parameters again.
    record.Update([result](DeviceRecordData& d) {
        d.status = result;
        if (Succeeded(result)) {
            d.statusWord |= kStatusStored;
            d.pendingChanges = 0;
        }
    });
    if (WriteObserver* observer = CurrentWriteObserver())
        observer->StoreJudged(record,
                              Succeeded(result) ? WriteVerdict::Verified : WriteVerdict::Failed);
    return result;
}

Result CalibrateChannel(DeviceRecord& record, int channel, float reference)
{
    DeviceManager* manager = record.Manager();
    if (!manager)
        return E_HANDLE;
    if (!ValidChannel(channel))
        return E_INVALIDARG;
    Frame request = RequestFrame(record);
    request[4] = static_cast<uint8_t>(RequestCommand::Calibrate);
    request[5] = 0;
    request[6] = static_cast<uint8_t>(channel);
    request[7] = 0;
    // The frame carries the time stamp in bytes 8..11, the reference in 12..15 and zero in 16..19,
    // which fills it to its last byte. The checksum is left to SendFrame.
    StoreU32(request.bytes.data() + 8, CalibrationTimeStampNow());
    StoreF32(request.bytes.data() + 12, reference);
    StoreF32(request.bytes.data() + 16, 0.0f);
    Frame answer{};
    const Result result = manager->Transact(request, answer);
    // An accepted calibration counts as a pending change like a written chunk, so it too is
    // cleared by the next successful store.
    record.Update([result](DeviceRecordData& d) {
        d.status = result;
        if (Succeeded(result))
            ++d.pendingChanges;
    });
    if (WriteObserver* observer = CurrentWriteObserver())
        observer->CalibrationJudged(
            record, channel, Succeeded(result) ? WriteVerdict::Verified : WriteVerdict::Failed);
    return result;
}

// Returns S_OK even if no channel answered; a failed read shows in the record's status. Only a
// missing manager or a closed port makes the poll itself fail.
Result PollDevice(DeviceRecord& record)
{
    DeviceManager* manager = record.Manager();
    if (!manager)
        return E_POINTER;
    if (Failed(manager->IsPortOpen()))
        return E_FAIL;
    // A count of 0 means that it is not known yet; channel 0 is polled all the same, so that a
    // change state can be seen.
    const int32_t count = std::max<int32_t>(record.ChannelCount(), 1);
    for (int c = 0; c < count && c < kMaxChannels; ++c) {
        if (Failed(ReadValue(record, c)))
            continue;
        // Decided under the lock, acted on outside it: a re-read is a conversation.
        const bool reread = record.Update([c](DeviceRecordData& d) {
            const uint8_t state = d.measuredValues[Index(c)].ChangeState();
            if (state == (d.statusWord & kStatusChangeStateMask))
                return false;
            // Example: the status word's low byte is 4 and the device reports 5. After a store of
            // our own, 5 is simply taken over. Otherwise the parameters were changed elsewhere and
            // are read again; if that read fails, the byte stays 4 and the next poll tries again.
            if (d.statusWord & kStatusStored) {
                d.statusWord = (d.statusWord & ~kStatusChangeStateMask) | state;
                return false;
            }
            return true;
        });
        if (reread && Succeeded(ReadAllParameters(record)))
            record.Update([](DeviceRecordData& d) { d.statusWord |= kStatusReread; });
    }
    // The mark lasts for one pass over the channels. Were it cleared inside the loop, a later
    // channel reporting another state would set off a full read; were it kept, later changes would
    // be adopted without one.
    record.Update([](DeviceRecordData& d) { d.statusWord &= ~kStatusStored; });
    return S_OK;
}

Result RefreshDevice(DeviceRecord& record)
{
    if (!record.Manager())
        return E_HANDLE;
    const Result result = ReadAllParameters(record);
    // ReadAllParameters leaves the status of its last single exchange, which may be a success
    // although another channel failed. Storing the overall result here makes the status agree with
    // what is returned.
    record.Update([result](DeviceRecordData& d) {
        d.status = result;
        if (Succeeded(result))
            d.statusWord |= kStatusReread;
    });
    return result;
}
