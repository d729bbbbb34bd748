// The conversations with one device: identification, block reads and chunked differential
// writes, measured values, storing, calibration, and the poll that notices parameter changes
// made on the device itself.
//
// Every operation takes the record first, exchanges its frames with the record's manager
// (Transact / TransactMulti, each under the port lock), and updates the record's fields under the
// record's lock, which is never held across an exchange. A record whose manager is null is
// "manager invalid": the operation returns E_HANDLE (PollDevice: E_POINTER) and leaves the
// record alone. Channel arguments outside 0..15 give E_INVALIDARG without any exchange.
//
// Threads: any thread may call any operation; the port lock serialises the exchanges frame by
// frame, so a 32-chunk write is not atomic with respect to a poll placed between its chunks.
// The port worker calls IdentifyDevice; the main window's poll thread calls PollDevice; its
// user-interface thread calls the others.
#pragma once

#include <cstdint>

#include "device/device_manager.h"
#include "params/channel_parameter_block.h"
#include "platform/result.h"

// Attempts of one exchange.
inline constexpr int kIdentifyAttempts = 2;
inline constexpr int kChunkAttempts = 3;
// Block reads whose first answer showed it stale (no block signature).
inline constexpr int kStaleBlockAttempts = 2;
// Bytes of a block written by one WriteChannelBlock request.
inline constexpr int kChunkSize = 8;

// Identifies the device at the record's address (the record just reset by ResetRecord): Identify
// (two attempts), ReadDeviceInfo, then both halves of ReadSerialNumber. A DeviceInfo whose family
// code differs from the scan object's accepted one (when that is not 0) is refused with E_FAIL
// before the serial number is asked for. On success stores identAnswer, deviceInfo, typeName
// and serialNumber and sets status S_OK; on failure only status is set (the first failure).
// Returns status. Reads no blocks and no values.
Result IdentifyDevice(DeviceRecord& record);

// Reads the 256-byte block of `channel` (sixteen answers) into *destination and, when given,
// into *second. E_INVALIDARG for a null destination (a null second destination is ignored) or
// a channel outside 0..15; else the read's result, also stored in status. A first answer
// without the block signature is an answer to an earlier request: that read fails and is made
// once more. A failed read writes nothing.
Result ReadBlock(DeviceRecord& record, int channel, ChannelParameterBlock* destination,
                 ChannelParameterBlock* second = nullptr);

// UpdateChannelCount, then the working and device blocks of every channel (a failed read makes
// the result E_FAIL, the others are still read), then, only when all blocks were read, the
// measured value of every channel, each success taking its device change state into bits 0..7
// of statusWord. E_NOTIMPL while the line mode is Undetected; E_FAIL when any block read
// failed; S_OK otherwise (a failed value read does not fail it). status is set by the reads.
Result ReadAllParameters(DeviceRecord& record);

// Reads the measured value of `channel` into measuredValues and into the working block
// (currentValue, secondaryValue, switchState bits 4 and 5 from the output states; other bits
// unchanged; values as received). E_HANDLE when the port is closed; E_NOTIMPL while the line
// mode is Undetected (stored in status); E_INVALIDARG for a channel outside 0..15; else the
// exchange's result, stored in status.
Result ReadValue(DeviceRecord& record, int channel);

// Writes the 8-byte chunks in which the working block of `channel` differs from the device block
// (all 32 when the device block has no signature); bytes 16..23 and 224..231 never count as a
// difference. Each chunk gets up to three attempts, succeeding when the answer's bytes 12..19
// return the data (a refusal, the device answering with the bytes it keeps, is a failed
// attempt); each accepted chunk raises pendingChanges. A chunk that failed three times
// does not stop the following chunks, but fails the write: the result (and status) is the first
// failed chunk's failure, else S_OK (also when nothing needed sending). The device block is not
// updated. E_INVALIDARG (status unchanged) for a working block without signature or a channel
// outside 0..15; E_NOTIMPL (in status) while the line mode is Undetected.
Result WriteBlock(DeviceRecord& record, int channel);

// UpdateChannelCount, then WriteBlock for every channel. E_FAIL when any of them failed.
Result WriteAllParameters(DeviceRecord& record);

// StoreParameters; on success sets statusWord bit 30 and pendingChanges 0. Returns the
// exchange's result, also stored in status.
Result StoreDeviceParameters(DeviceRecord& record);

// Calibrate for `channel` with the calibration stamp of the current local time and the
// reference value; on success raises pendingChanges. Returns the exchange's result, also stored
// in status; E_INVALIDARG for a channel outside 0..15.
Result CalibrateChannel(DeviceRecord& record, int channel, float reference);

// One poll of the selected device: ReadValue for every channel (at least one). A device change
// state that differs from statusWord bits 0..7 is only recorded when bit 30 is set (the program
// has just stored the parameters); otherwise ReadAllParameters, and bit 31 is set when it
// succeeds. Bit 30 is cleared at the end. E_POINTER when the manager is invalid; E_FAIL when the
// port is closed; S_OK otherwise (failed reads show in status).
Result PollDevice(DeviceRecord& record);

// ReadAllParameters; on success sets statusWord bit 31. Returns its result, also stored in
// status.
Result RefreshDevice(DeviceRecord& record);
