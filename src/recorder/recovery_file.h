// The recovery file of the default recording: an append-only file beside it ("<name>.rec" gets
// "<name>.rec.recovery") that holds the samples recorded since the recording was last saved, so
// that a crash, a kill or a power cut loses at most the last flush period of samples (60 s at
// most, 30 s by default) instead of everything since the last save.
//
// Layout (little-endian): a 32-byte file head (magic 0x31564352 "RCV1", version 1, f64 time it
// was created, zero), then records back to back: a 16-byte record head (magic 0x2E434552, kind,
// payload size, CRC-32C of kind, size and payload), then the payload:
//   kind 1, a channel: u32 channel id, u32 0, the channel's 1024-byte RecorderStoreHeader;
//   kind 2, samples:   u32 channel id, u32 count, count RecorderSample records.
// A channel id is valid from its channel record to the end of the file. A record cut short or
// failing its checksum ends the file (a crash in the middle of a write leaves such a tail,
// which the next opening cuts off).
//
// The writer costs time in proportion to the new samples only: each flush copies, per channel,
// the samples later than the ones it has written, appends them as one write and syncs the file.
//
// Threads: RecoveryJournal is opened, replayed, given requests (Start, Saved, Loaded) and
// removed on the thread that owns the recorder (the UI thread); it writes and syncs only on the
// recording thread (AfterCycle), which applies the requests at its next cycle. The request
// mailbox is the one lock both touch, and it is never held across I/O.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file_dialog_helper.h"
#include "platform/result.h"
#include "platform/unique_fd.h"
#include "recorder/recorder_channels.h"

inline constexpr uint32_t kRecoveryFileMagic = 0x31564352;
inline constexpr uint32_t kRecoveryRecordMagic = 0x2E434552;
inline constexpr uint32_t kRecoveryChannelRecord = 1;
inline constexpr uint32_t kRecoverySamplesRecord = 2;
// The longest a sample waits in memory only; a flush comes every half of it.
inline constexpr std::chrono::milliseconds kRecoveryMaxLoss{60000};

// The recovery file of the recording at path (UTF-8): its full path with ".recovery" appended.
std::string RecoveryPathFor(const base::FileDialogHelper& recording);

// CRC-32C (Castagnoli, as iSCSI and ext4 use it), continued from crc (0 to start).
uint32_t Crc32c(const void* data, size_t size, uint32_t crc = 0);

struct RecoveryReplayReport {
    uint64_t records = 0;       // valid records read
    uint64_t samplesRead = 0;   // samples in the valid records
    uint64_t samplesMerged = 0; // of them, later than what the channel held: merged in
    uint64_t validBytes = 0;    // length of the file up to the last valid record
    bool tornTail = false;      // bytes after the last valid record (cut off when opened)
    int channelsAdded = 0;      // channels the recording did not hold
};

class RecoveryJournal : public RecordingCycleObserver {
public:
    // flushPeriod: how often the recording thread writes and syncs (at most half of the loss
    // that is to be allowed; kRecoveryMaxLoss / 2 by default).
    explicit RecoveryJournal(std::string path,
                             std::chrono::milliseconds flushPeriod = kRecoveryMaxLoss / 2);
    ~RecoveryJournal() override; // closes the file, which stays on disk
    RecoveryJournal(const RecoveryJournal&) = delete;
    RecoveryJournal& operator=(const RecoveryJournal&) = delete;

    // Owning thread, before the recording thread calls AfterCycle. Opens (or creates) the file,
    // takes an exclusive lock on it, merges the samples of its valid records into channels (a
    // held channel, same identity, gets the samples later than its last one; another takes a
    // free slot), and cuts off a damaged tail. Only a regular file is opened.
    //  S_OK;
    //  E_ACCESSDENIED  another program holds the file (it is its recovery file): nothing done;
    //  E_HANDLE        the file cannot be opened or created;
    //  E_OUTOFMEMORY   the samples could not all be held (those that could are merged; the
    //                  file keeps them all).
    Result OpenAndReplay(RecorderChannels& channels, RecoveryReplayReport* report = nullptr);
    bool IsOpen() const { return fd_.Valid(); }
    // The file's path (any thread; a Saved or Loaded request moves it at the next cycle).
    std::string Path() const;

    // Requests for the recording thread, from the owning thread; each applies at the next cycle.
    // The marks are, per slot, the store and the time of its last sample, taken by the caller:
    // samples up to a mark are in the recording file, later ones are written to the journal.
    struct Marks {
        std::array<uint64_t, kRecorderSlotCount> store{}; // RecorderDataStore::Serial, 0: none
        std::array<double, kRecorderSlotCount> lastTime{};
    };
    static Marks TakeMarks(const RecorderChannels& channels);
    // After the start-up load and replay: everything held now is in the recording or the file.
    void Start(const Marks& marks);
    // After a save of the recording, into path (the recovery file of the file saved to): the file
    // starts again empty, then takes every sample later than the marks (taken before the save).
    void Saved(const Marks& marks, std::string path);
    // After a load by command that made path's recording the default one: the file starts again
    // at path with the unsaved samples of the channels it knew and none of the loaded ones.
    void Loaded(const Marks& marks, std::string path);

    // Owning thread, once the recording thread has ended and the recording was saved cleanly:
    // closes and deletes the file. S_OK, or E_FAIL when it could not be deleted.
    Result Remove();

    // Recording thread: after each sampling cycle. Applies requests; every flush period (or at
    // once after a request, or when samples wait that the stores could not hold) writes the new
    // samples and syncs. Never called on the owning thread while the recording thread runs.
    void AfterCycle(RecorderChannels& channels) override;
    // Recording thread (the channels' unheld-sample sink): a sample that its store could not hold
    // for want of memory; kept here until written.
    void KeepUnheld(int slot, const RecorderDataStore& store, const RecorderSample& sample);
    // The same as a RecorderChannels::UnheldSink (context: the journal).
    static void UnheldSink(void* journal, int slot, const RecorderDataStore& store,
                           const RecorderSample& sample);

    // Any thread.
    uint64_t FlushCount() const { return flushes_.load(std::memory_order_acquire); }
    uint64_t SamplesWritten() const { return written_.load(std::memory_order_acquire); }
    // Samples that could not be written (a write or sync failed; they are tried again).
    bool WriteFailing() const { return failing_.load(std::memory_order_acquire); }
    // Samples a store could not hold that the journal could not keep either (its own room full).
    uint64_t UnheldLost() const { return unheldLost_.load(std::memory_order_acquire); }

    // Writes and syncs now (recording thread, or the owning thread while none runs).
    Result Flush(RecorderChannels& channels);

private:
    struct Track {
        uint64_t store = 0; // serial of the store followed in the slot
        uint32_t id = 0;    // its channel id in the file, 0 until its channel record is written
        double upTo = 0.0;  // samples up to this time are in the file or the recording
        double saved = 0.0; // samples up to this time are in the recording
    };
    struct Request {
        enum Kind { Start, Saved, Loaded } kind;
        Marks marks;
        std::string path;
    };
    // Recording thread: a new, empty file for path, which takes its name after the next write.
    Result Reopen(const std::string& path);
    void FinishReopen();
    void Apply(const Request& request);
    Result WriteAll(const std::vector<uint8_t>& bytes);

    std::string path_;
    const std::chrono::milliseconds flushPeriod_;
    UniqueFd fd_;
    UniqueFd oldFd_;       // the file a new one is to replace (kept locked until then)
    std::string renameTo_; // the name a new file takes after its first write, empty for none
    uint32_t nextId_ = 1;
    std::array<Track, kRecorderSlotCount> tracks_{};
    std::chrono::steady_clock::time_point lastFlush_{};

    mutable std::mutex mailboxMutex_; // guards requests_, and path_ where others read it
    std::vector<Request> requests_;
    std::atomic<bool> requested_{false};

    // Recording thread: samples the stores could not hold.
    struct Unheld {
        int slot;
        RecorderStoreHeader header;
        RecorderSample sample;
    };
    std::vector<Unheld> unheld_;

    std::atomic<uint64_t> flushes_{0};
    std::atomic<uint64_t> written_{0};
    std::atomic<bool> failing_{false};
    std::atomic<uint64_t> unheldLost_{0};
};
