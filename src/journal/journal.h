// The journal of device writes: every piece written to a device, every store and calibration,
// grouped in change sets (one user action each), and whole parameter sets kept as backups. It is
// one SQLite database in WAL mode, shared by every program of the user that writes to devices.
//
// A row is written as "pending" while its piece is on the wire: BeginWrite keeps it, and
// WritePending, called once the piece's request is sent, wakes a thread of the journal's own to
// commit it while the writer waits for the echo (woken any earlier, the thread would compete
// with the send itself). FinishWrite waits for that commit, or makes it, and then writes the
// outcome in a transaction of its own before it returns, so a write counts as verified only
// once its verdict is in the journal, and a process killed at any moment leaves every verified
// write recorded (a kill within the pending row's commit, before the echo can have come, may
// leave a piece in flight without its row). A change set is written with its
// first row. The log of committed transactions is copied back into the database file (with the
// disk's flushes) on another thread of the journal's own, never by a write. The database is
// never waited for longer than kJournalBusyMs: what cannot be written then is kept in memory, in
// order, and written by the next call (or Flush); a write to a device never waits on the journal
// for longer than that at a time.
//
// Threads: one Journal object belongs to one thread at a time (the caller serialises); its own
// threads share it under a lock of its own. Several processes may open the same file at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "params/channel_parameter_block.h"

struct sqlite3;
struct sqlite3_stmt;

namespace journal {

inline constexpr int kJournalBusyMs = 200;
inline constexpr int kPieceBytes = 8;

enum class WriteKind { Piece, Store, Calibrate };

// What became of a write: verified by its echo, failed (no usable answer), refused (the device
// answered with other bytes), or still pending (the process ended before it knew).
enum class Outcome { Pending, Verified, Failed, Refused };

std::string_view OutcomeName(Outcome outcome);
std::string_view KindName(WriteKind kind);

// Which device a row is about.
struct DeviceIdentity {
    std::string serialNumber; // UTF-8
    std::string typeName;     // UTF-8
    std::string port;
    int address = 0;
};

struct WriteRow {
    int64_t id = 0;        // the row's number in the database (0 while it is kept in memory)
    int64_t changeSet = 0; // the change set's number (0 while it is kept in memory)
    int64_t timeMs = 0;    // UTC, milliseconds since 1970
    DeviceIdentity device;
    WriteKind kind = WriteKind::Piece;
    int channel = -1;     // -1 for a store
    int pieceOffset = -1; // byte offset of the piece in the channel's block; -1 without bytes
    std::vector<uint8_t> before;  // the device's bytes before (kPieceBytes), or empty
    std::vector<uint8_t> written; // the bytes sent (kPieceBytes), or empty
    Outcome outcome = Outcome::Pending;
    std::string program;
    std::string user;
};

struct ChangeSet {
    int64_t id = 0;
    int64_t timeMs = 0;
    std::string action; // "drag", "load file", "undo", ...
    std::string program;
    std::string user;
    int64_t processId = 0;
    DeviceIdentity device;
    std::vector<WriteRow> rows; // in the order they were written
};

struct Backup {
    int64_t id = 0;
    int64_t timeMs = 0;
    DeviceIdentity device;
    std::string reason; // "first seen today", "on request", ...
    std::vector<ChannelParameterBlock> blocks;
};

// A row as the history reads it, without copies: its bytes (and the change set it is handed
// with) are valid only during the call that hands it out.
struct RowView {
    int64_t id = 0;
    int64_t changeSet = 0;
    int64_t timeMs = 0;
    WriteKind kind = WriteKind::Piece;
    int channel = -1;
    int pieceOffset = -1;
    std::span<const uint8_t> before;
    std::span<const uint8_t> written;
    Outcome outcome = Outcome::Pending;
};

// What reads a history as it streams from the database: each change set (its rows empty), then
// its rows in the order they were written.
class HistoryReader {
public:
    virtual ~HistoryReader() = default;
    // Whether rows are wanted with their number and time (RowView::id and timeMs, 0 otherwise);
    // without them each row is read in three columns instead of five.
    virtual bool RowsTimed() const { return true; }
    // False skips the set's rows.
    virtual bool ChangeSetBegins(const ChangeSet& set) = 0;
    virtual void Row(const ChangeSet& set, const RowView& row) = 0;

    // A reader that can take in a long history on the threads that read it returns a part of its
    // own here (on the calling thread, a few times). Each part is then handed one stretch of the
    // history at a time, on a reading thread, and given back to TakePart on the calling thread,
    // stretch by stretch in the history's order. Null (as here) hands everything to this reader
    // on the calling thread.
    virtual std::unique_ptr<HistoryReader> NewPart() { return nullptr; }
    // A part that has taken in its stretch, to be made ready for another; false ends the history
    // there.
    virtual bool TakePart(HistoryReader& /*part*/) { return true; }
};

// Hands out numbers for change sets and rows before the database has seen them.
using ChangeSetHandle = int64_t;
using RowHandle = int64_t;

class Journal {
public:
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // $XDG_STATE_HOME/q5vrkd/journal.sqlite, or ~/.local/state/q5vrkd/journal.sqlite when that
    // variable is unset or not absolute.
    static std::string DefaultPath();

    // Opens (creating it and its folder, mode 0700, when missing) the journal at `path` for
    // `program`. A file that is not a readable journal is never used and never deleted: a damaged
    // one is renamed aside ("<path>.damaged-<UTC time>") and the open fails; one written by a newer
    // version, or one that cannot be opened at all, is left as it is and the open fails. On failure
    // returns null and says why in *error.
    static std::unique_ptr<Journal> Open(const std::string& path, std::string_view program,
                                         std::string* error);

    // The user's login name as rows record it.
    const std::string& User() const { return user_; }
    const std::string& Path() const { return path_; }

    // A new change set: one user action on one device.
    ChangeSetHandle BeginChangeSet(const DeviceIdentity& device, std::string_view action);
    // A piece about to be sent, kept as pending; WritePending (the piece is on the wire) has
    // the journal's thread write it; FinishWrite waits for that and records its outcome.
    RowHandle BeginWrite(ChangeSetHandle changeSet, int channel, int pieceOffset,
                         const uint8_t* before, const uint8_t* written);
    void WritePending();
    void FinishWrite(RowHandle row, Outcome outcome);
    // A store (channel -1) or a calibration of `channel`, with its outcome.
    void RecordCommand(ChangeSetHandle changeSet, WriteKind kind, int channel, Outcome outcome);

    // Keeps the whole parameter set as a backup. KeepDailyBackup keeps one only when the device
    // has none since the start of the current local day; it answers whether it kept one.
    void KeepBackup(const DeviceIdentity& device, const std::vector<ChannelParameterBlock>& blocks,
                    std::string_view reason);
    bool KeepDailyBackup(const DeviceIdentity& device,
                         const std::vector<ChannelParameterBlock>& blocks);

    // Change sets of one device (every device when serialNumber is empty) whose time is at or
    // after sinceMs, newest first, at most `limit`, each with its rows. Rows kept in memory are
    // not shown until they are written.
    std::vector<ChangeSet> History(std::string_view serialNumber, int64_t sinceMs = 0,
                                   size_t limit = SIZE_MAX);
    // The same change sets and rows handed to `reader` one by one, on the calling thread (or to
    // its parts on the reading threads, see HistoryReader::NewPart), without keeping them. A long
    // history is read by a few connections of the journal's own at once, on one state of the
    // database: the calling thread lists the change sets on one, threads of the journal's own
    // read their rows on the others, and `reader` takes in what they read before.
    void ReadHistory(std::string_view serialNumber, int64_t sinceMs, size_t limit,
                     HistoryReader& reader);
    std::optional<ChangeSet> FindChangeSet(int64_t id);
    // The newest backup of the device at or before timeMs (INT64_MAX: the newest of all).
    std::optional<Backup> FindBackup(std::string_view serialNumber, int64_t timeMs = INT64_MAX);
    std::vector<Backup> Backups(std::string_view serialNumber);

    // Writes what is kept in memory; true when nothing is left.
    bool Flush();
    size_t KeptInMemory();

    // The clock rows are stamped with (UTC milliseconds); tests set their own.
    void SetClock(int64_t (*now)()) { now_ = now; }

private:
    struct Operation;
    class Checkpointer;
    Journal() = default;
    bool Apply(const Operation& op);
    // Adds `op` and writes what is kept; called with mutex_ held.
    void Queue(Operation op);
    // Writes what is kept in memory in one transaction; called with mutex_ held.
    bool WriteKept();
    // mutex_, held once nothing handed to the writer thread is waiting any more.
    std::unique_lock<std::mutex> Settled();
    void RunWriter();
    void KeepBackupLocked(const DeviceIdentity& device,
                          const std::vector<ChannelParameterBlock>& blocks,
                          std::string_view reason);
    int64_t Now() const;
    // The prepared statement of a constant text, prepared at its first use.
    sqlite3_stmt* Kept(const char* sql);
    // The connections of its own that read a long history at once (opened at the first, kept),
    // or none where there are too few cores or they cannot be opened.
    std::vector<sqlite3*> HistoryReaders();
    // A history read by db_ alone, on a thread of the journal's own; called with mutex_ held.
    void ReadHistoryAlone(std::string_view serialNumber, int64_t sinceMs, int64_t limit,
                          HistoryReader& reader);

    sqlite3* db_ = nullptr;
    std::string path_;
    std::string program_;
    std::string user_;
    int64_t (*now_)() = nullptr;
    int64_t nextHandle_ = 1;
    std::vector<Operation> pending_;          // in order; the type is complete in the source file
    std::map<int64_t, int64_t> changeSetIds_; // handle -> database number
    // A written row's primary key, which its verdict updates it by.
    struct RowKey {
        std::string serial;
        int64_t changeSet = 0;
        int64_t id = 0;
    };
    std::map<int64_t, RowKey> rowKeys_; // handle -> the row in the database
    std::map<const char*, sqlite3_stmt*> kept_;
    std::vector<sqlite3*> readers_;
    std::unique_ptr<Checkpointer> checkpointer_; // destroyed after db_ is closed
    // Everything above is used under mutex_, by the caller and by the writer thread, which
    // writes pending rows handed to it (writeDue_) while their pieces are on the wire.
    std::mutex mutex_;
    std::condition_variable writerWake_;
    bool writeDue_ = false;
    bool stopWriter_ = false;
    std::thread writer_;
};

} // namespace journal
