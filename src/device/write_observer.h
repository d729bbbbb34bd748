// A process-wide observer of the writes to devices: told before a piece of a block is sent and
// after its echo was judged, and after a store or a calibration. The journal listens here; the
// device link knows nothing of it. Without an observer the writes run as they always did.
//
// Threads: the observer is called on the thread that writes, with no lock of the record or the
// port held; it must be safe for every thread that writes to devices. Set it before the first
// write and clear it only when no write runs.
#pragma once

#include <cstdint>

class DeviceRecord;

// What became of a write: verified by its echo, failed (no usable answer), or refused (the
// device answered with other bytes than those sent).
enum class WriteVerdict { Verified, Failed, Refused };

class WriteObserver {
public:
    virtual ~WriteObserver() = default;
    // Piece [offset, offset + 8) of `channel` is about to be sent. `before` is what the device
    // held there as last read (null when its block was never read); `written` the bytes sent.
    // The answer is handed back to PieceJudged.
    virtual int64_t PieceSending(const DeviceRecord& record, int channel, int offset,
                                 const uint8_t* before, const uint8_t* written) = 0;
    // The piece's request is on the wire and its echo not yet read (at most once, between
    // PieceSending and PieceJudged; not at all when it could not be sent): the writing thread
    // would only wait now.
    virtual void PieceOnWire(int64_t /*token*/) {}
    virtual void PieceJudged(int64_t token, WriteVerdict verdict) = 0;
    // A store, or a calibration of `channel`, was answered (or not).
    virtual void StoreJudged(const DeviceRecord& record, WriteVerdict verdict) = 0;
    virtual void CalibrationJudged(const DeviceRecord& record, int channel,
                                   WriteVerdict verdict) = 0;
};

// The observer of the process (null: none). SetWriteObserver answers the previous one.
WriteObserver* SetWriteObserver(WriteObserver* observer);
WriteObserver* CurrentWriteObserver();
