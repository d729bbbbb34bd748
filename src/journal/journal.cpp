#include "journal/journal.h"

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

namespace journal {

namespace {

constexpr int kSchemaVersion = 3;
// Opening a journal that another program is setting up at the same moment.
constexpr int kOpenAttempts = 40;
constexpr int kOpenRetryMs = 50;
// Reads (a long history above all) map the file instead of copying it page by page.
constexpr const char* kReadMapping = "PRAGMA mmap_size=268435456";
// The threads that read a long history's rows at once, at most (and one core fewer than there
// are), each on a connection of its own.
constexpr size_t kHistoryReaders = 3;
// The log is copied back into the database once it holds this many pages (SQLite's own default).
constexpr int kCheckpointPages = 1000;

// The rows of writes are kept in the order a device's history reads them (device, change set,
// row), the columns it shows first: the outcome (a number, the one column a verdict changes) and
// what was written in one blob (see EncodeWhat). A history is one pass along the table reading a
// few columns per row, and a verdict rewrites its row alone, no index.
constexpr const char* kWritesColumns = R"sql((
  serial TEXT NOT NULL, change_set INTEGER NOT NULL REFERENCES change_sets(id),
  id INTEGER NOT NULL, outcome INTEGER NOT NULL, what BLOB NOT NULL, time_ms INTEGER NOT NULL,
  type TEXT NOT NULL, port TEXT NOT NULL, address INTEGER NOT NULL, program TEXT NOT NULL,
  user TEXT NOT NULL, PRIMARY KEY(serial, change_set, id)) WITHOUT ROWID;
)sql";
constexpr const char* kWritesIndexes = R"sql(
CREATE INDEX writes_by_change_set ON writes(change_set, id);
CREATE UNIQUE INDEX writes_by_id ON writes(id);
)sql";
constexpr const char* kVersionSet = "PRAGMA user_version = 3;";

std::string NewSchema()
{
    return std::string(R"sql(
CREATE TABLE change_sets(
  id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, action TEXT NOT NULL,
  program TEXT NOT NULL, user TEXT NOT NULL, pid INTEGER NOT NULL,
  serial TEXT NOT NULL, type TEXT NOT NULL, port TEXT NOT NULL, address INTEGER NOT NULL);
CREATE INDEX change_sets_by_device ON change_sets(serial, time_ms);
CREATE TABLE backups(
  id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, serial TEXT NOT NULL, type TEXT NOT NULL,
  port TEXT NOT NULL, address INTEGER NOT NULL, reason TEXT NOT NULL, blocks BLOB NOT NULL);
CREATE INDEX backups_by_device ON backups(serial, time_ms);
CREATE TABLE writes)sql") +
           kWritesColumns + kWritesIndexes + kVersionSet;
}

// From versions 1 and 2, whose writes were a table in the order they were written, kind and
// outcome in words and the bytes in two columns: every row copied into the new table.
std::string FromVersion1Or2()
{
    return std::string("CREATE TABLE writes_3") + kWritesColumns + R"sql(
INSERT INTO writes_3 SELECT serial, change_set, id,
  CASE outcome WHEN 'verified' THEN 1 WHEN 'failed' THEN 2 WHEN 'refused' THEN 3 ELSE 0 END,
  journal_what(kind, channel, piece_offset, before, written), time_ms, type, port, address,
  program, user FROM writes;
DROP TABLE writes;
ALTER TABLE writes_3 RENAME TO writes;
)sql" + kWritesIndexes +
           kVersionSet;
}

int64_t SystemNow()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string LoginName()
{
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name && *pw->pw_name)
        return pw->pw_name;
    for (const char* name : {"LOGNAME", "USER"})
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return std::to_string(::geteuid());
}

std::string UtcStamp(int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

bool IsDamage(int code)
{
    const int primary = code & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// A prepared statement, finalised on every path.
class Statement {
public:
    Statement(sqlite3* db, const char* sql)
    {
        code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    // A statement prepared once and kept by the journal: reset for its next use, not finalised.
    explicit Statement(sqlite3_stmt* kept)
        : stmt_(kept), code_(kept ? SQLITE_OK : SQLITE_ERROR), kept_(true)
    {
    }
    ~Statement()
    {
        if (!kept_) {
            sqlite3_finalize(stmt_);
        } else if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return code_ == SQLITE_OK && stmt_; }
    // Ready to be bound and stepped again.
    void Reset()
    {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement& Bind(int i, int64_t value)
    {
        sqlite3_bind_int64(stmt_, i, value);
        return *this;
    }
    Statement& Bind(int i, std::string_view text)
    {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& BindBlob(int i, const void* data, size_t size)
    {
        if (size == 0)
            sqlite3_bind_null(stmt_, i);
        else
            sqlite3_bind_blob(stmt_, i, data, static_cast<int>(size), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return Ok() ? sqlite3_step(stmt_) : code_; }
    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string Text(int column) const
    {
        std::string text;
        TextInto(column, text);
        return text;
    }
    // Into `text`, whose room is used again.
    void TextInto(int column, std::string& text) const
    {
        const auto* chars = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        if (chars)
            text.assign(chars, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
        else
            text.clear();
    }
    // Valid until the next step.
    std::span<const uint8_t> BlobView(int column) const
    {
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
        const int size = sqlite3_column_bytes(stmt_, column);
        return data && size > 0 ? std::span(data, static_cast<size_t>(size))
                                : std::span<const uint8_t>();
    }
    std::vector<uint8_t> Blob(int column) const
    {
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
        const int size = sqlite3_column_bytes(stmt_, column);
        return data && size > 0 ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int code_ = SQLITE_ERROR;
    bool kept_ = false;
};

int Execute(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

WriteKind KindFromName(std::string_view name)
{
    for (WriteKind k : {WriteKind::Piece, WriteKind::Store, WriteKind::Calibrate})
        if (KindName(k) == name)
            return k;
    return WriteKind::Piece;
}

// What a row wrote, as its column `what` holds it: the kind (WriteKind's number), the channel and
// the piece's offset (16-bit little-endian, -1 for none), the number of bytes before, those
// bytes, and the bytes written.
constexpr size_t kWhatHead = 6;
constexpr size_t kWhatMax = kWhatHead + 2 * size_t{kPieceBytes};

struct EncodedWhat {
    uint8_t bytes[kWhatMax];
    size_t size = 0;
};

EncodedWhat EncodeWhat(WriteKind kind, int channel, int pieceOffset,
                       std::span<const uint8_t> before, std::span<const uint8_t> written)
{
    EncodedWhat e;
    const auto put16 = [&](int value) {
        const auto v = static_cast<uint16_t>(value);
        e.bytes[e.size++] = static_cast<uint8_t>(v & 0xFF);
        e.bytes[e.size++] = static_cast<uint8_t>(v >> 8);
    };
    constexpr size_t kMost = kPieceBytes;
    before = before.first(std::min(before.size(), kMost));
    written = written.first(std::min(written.size(), kMost));
    e.bytes[e.size++] = static_cast<uint8_t>(kind);
    put16(channel);
    put16(pieceOffset);
    e.bytes[e.size++] = static_cast<uint8_t>(before.size());
    for (const auto part : {before, written})
        for (const uint8_t b : part)
            e.bytes[e.size++] = b;
    return e;
}

// The row's kind, place and bytes (views into `what`); a blob too short for its own lengths
// gives a row without bytes.
void DecodeWhat(std::span<const uint8_t> what, RowView& row)
{
    if (what.size() < kWhatHead || what[0] > static_cast<uint8_t>(WriteKind::Calibrate))
        return;
    const auto get16 = [&](size_t at) {
        return static_cast<int>(static_cast<int16_t>(what[at] | what[at + 1] << 8));
    };
    row.kind = static_cast<WriteKind>(what[0]);
    row.channel = get16(1);
    row.pieceOffset = get16(3);
    const size_t beforeSize = what[5];
    if (beforeSize > what.size() - kWhatHead)
        return;
    row.before = what.subspan(kWhatHead, beforeSize);
    row.written = what.subspan(kWhatHead + beforeSize);
}

Outcome OutcomeFromNumber(int64_t number)
{
    return number >= 0 && number <= static_cast<int64_t>(Outcome::Refused)
               ? static_cast<Outcome>(number)
               : Outcome::Pending;
}

// journal_what(kind, channel, piece_offset, before, written) in SQL: a row of the older
// versions' table as the column `what`.
void SqlWhat(sqlite3_context* context, int, sqlite3_value** args)
{
    const auto text = [](sqlite3_value* v) {
        const auto* t = sqlite3_value_text(v);
        return t ? std::string_view(reinterpret_cast<const char*>(t),
                                    static_cast<size_t>(sqlite3_value_bytes(v)))
                 : std::string_view();
    };
    const auto blob = [](sqlite3_value* v) {
        const auto* b = static_cast<const uint8_t*>(sqlite3_value_blob(v));
        const int size = sqlite3_value_bytes(v);
        return b && size > 0 ? std::span(b, static_cast<size_t>(size)) : std::span<const uint8_t>();
    };
    const EncodedWhat e = EncodeWhat(KindFromName(text(args[0])), sqlite3_value_int(args[1]),
                                     sqlite3_value_int(args[2]), blob(args[3]), blob(args[4]));
    sqlite3_result_blob(context, e.bytes, static_cast<int>(e.size), SQLITE_TRANSIENT);
}

// Moves a damaged database and its companions aside under one suffix; nothing is deleted.
std::string MoveAside(const std::string& path)
{
    const std::string aside = path + ".damaged-" + UtcStamp(SystemNow());
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec)
        return {};
    for (const char* companion : {"-wal", "-shm"}) {
        std::error_code ignored;
        if (std::filesystem::exists(path + companion, ignored))
            std::filesystem::rename(path + companion, aside + companion, ignored);
    }
    return aside;
}

// WAL mode, and the schema when the file has none yet or an older one, brought up to date in one
// transaction (another program may do the same at the same moment: the first one wins). SQLITE_OK
// or the failing step's code.
int PrepareJournal(sqlite3* db, int version)
{
    int code = Execute(db, "PRAGMA journal_mode=WAL");
    if (code == SQLITE_OK)
        code = Execute(db, "PRAGMA synchronous=NORMAL");
    if (code != SQLITE_OK || version == kSchemaVersion)
        return code;
    code = Execute(db, "BEGIN IMMEDIATE");
    if (code != SQLITE_OK)
        return code;
    int found = -1;
    {
        Statement again(db, "PRAGMA user_version");
        if (again.Step() == SQLITE_ROW)
            found = static_cast<int>(again.Int(0));
    }
    if (found == 0)
        code = Execute(db, NewSchema().c_str());
    else if (found == 1 || found == 2)
        code = Execute(db, FromVersion1Or2().c_str());
    code = code == SQLITE_OK ? Execute(db, "COMMIT") : code;
    if (code != SQLITE_OK)
        Execute(db, "ROLLBACK");
    return code;
}

} // namespace

std::string_view OutcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Verified: return "verified";
    case Outcome::Failed: return "failed";
    case Outcome::Refused: return "refused";
    case Outcome::Pending: break;
    }
    return "pending";
}

std::string_view KindName(WriteKind kind)
{
    switch (kind) {
    case WriteKind::Store: return "store";
    case WriteKind::Calibrate: return "calibrate";
    case WriteKind::Piece: break;
    }
    return "write";
}

struct NewChangeSet {
    ChangeSetHandle handle;
    ChangeSet set;
};
struct NewRow {
    RowHandle handle;
    ChangeSetHandle changeSet;
    WriteRow row;
};
struct SetOutcome {
    RowHandle row;
    Outcome outcome;
};
struct Journal::Operation {
    std::variant<NewChangeSet, NewRow, SetOutcome, Backup> what;
};

// Copies the log back into the database on a thread of its own, over a connection of its own:
// the commit that fills the log past kCheckpointPages only wakes it, so no write waits for the
// copy and its flushes to the disk. A passive copy never takes a lock that a writer needs.
class Journal::Checkpointer {
public:
    explicit Checkpointer(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            return;
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~Checkpointer()
    {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
        sqlite3_close_v2(db_);
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    bool Running() const { return db_ != nullptr; }

    // Called by SQLite after each commit of the journal's connection. Writes that come faster
    // than the thread can copy them (its copy is only reset by a write after it has copied all)
    // make the commit copy the log itself once it holds four times as many pages.
    static int Committed(void* self, sqlite3* db, const char*, int logPages)
    {
        if (logPages >= 4 * kCheckpointPages)
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        else if (logPages >= kCheckpointPages)
            static_cast<Checkpointer*>(self)->Wake();
        return SQLITE_OK;
    }

private:
    void Wake()
    {
        {
            const std::lock_guard lock(mutex_);
            due_ = true;
        }
        wake_.notify_one();
    }
    void Run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return due_ || stop_; });
            if (stop_)
                return;
            due_ = false;
            lock.unlock();
            sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            lock.lock();
        }
    }

    sqlite3* db_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool due_ = false;
    bool stop_ = false;
};

Journal::~Journal()
{
    {
        const std::lock_guard lock(mutex_);
        stopWriter_ = true;
    }
    writerWake_.notify_one();
    if (writer_.joinable())
        writer_.join();
    Flush();
    for (const auto& [sql, stmt] : kept_)
        sqlite3_finalize(stmt);
    for (sqlite3* reader : readers_)
        sqlite3_close_v2(reader);
    sqlite3_close_v2(db_);
}

sqlite3_stmt* Journal::Kept(const char* sql)
{
    auto& stmt = kept_[sql];
    if (!stmt && sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    return stmt;
}

std::string Journal::DefaultPath()
{
    std::filesystem::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* pw = ::getpwuid(::geteuid());
            home = pw && pw->pw_dir ? pw->pw_dir : "/";
        }
        base = std::filesystem::path(home) / ".local" / "state";
    }
    return (base / "q5vrkd" / "journal.sqlite").string();
}

std::unique_ptr<Journal> Journal::Open(const std::string& path, std::string_view program,
                                       std::string* error)
{
    const auto fail = [&](std::string why) -> std::unique_ptr<Journal> {
        if (error)
            *error = "journal " + path + ": " + why;
        return nullptr;
    };
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return fail("cannot create its folder: " + ec.message());
        ::chmod(folder.c_str(), 0700);
    }

    std::unique_ptr<Journal> journal(new Journal());
    journal->path_ = path;
    journal->program_ = std::string(program);
    journal->user_ = LoginName();
    const int openCode =
        sqlite3_open_v2(path.c_str(), &journal->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (openCode != SQLITE_OK) {
        const std::string why = journal->db_ ? sqlite3_errmsg(journal->db_) : "out of memory";
        return fail("cannot be opened: " + why);
    }
    sqlite3* db = journal->db_;
    sqlite3_busy_timeout(db, kJournalBusyMs);
    sqlite3_extended_result_codes(db, 1);

    // Reading the version reads the header and the schema: a damaged file shows here.
    int version = -1;
    int code = SQLITE_OK;
    {
        Statement read(db, "PRAGMA user_version");
        code = read.Step();
        if (code == SQLITE_ROW)
            version = static_cast<int>(read.Int(0));
    }
    if (version < 0) {
        const std::string why = sqlite3_errstr(code);
        if (IsDamage(code)) {
            sqlite3_close_v2(journal->db_);
            journal->db_ = nullptr;
            const std::string aside = MoveAside(path);
            return fail("cannot be read (" + why + "); " +
                        (aside.empty() ? std::string("it could not be moved aside either")
                                       : "moved aside to " + aside +
                                             "; a new journal starts at the next start"));
        }
        return fail("cannot be read: " + why);
    }
    if (version > kSchemaVersion)
        return fail("was written by a newer version of the program (schema " +
                    std::to_string(version) + "); it is left as it is");

    // Two programs opening a new journal at once: switching it to WAL and creating the schema
    // need the file to themselves, and SQLite answers "busy" at once where waiting could
    // deadlock. The open is no write to a device: it tries again for a while.
    sqlite3_create_function(db, "journal_what", 5, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            &SqlWhat, nullptr, nullptr);
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (attempt > 0)
            ::usleep(kOpenRetryMs * 1000);
        code = PrepareJournal(db, version);
        if ((code & 0xFF) != SQLITE_BUSY && (code & 0xFF) != SQLITE_LOCKED)
            break;
    }
    if (code != SQLITE_OK)
        return fail(std::string("cannot be prepared: ") + sqlite3_errstr(code));
    ::chmod(path.c_str(), 0600);
    Execute(db, kReadMapping);
    // Without a connection of its own for the copy, commits copy the log themselves.
    auto checkpointer = std::make_unique<Checkpointer>(path);
    if (checkpointer->Running()) {
        journal->checkpointer_ = std::move(checkpointer);
        sqlite3_wal_hook(db, &Checkpointer::Committed, journal->checkpointer_.get());
    }
    journal->writer_ = std::thread([j = journal.get()] { j->RunWriter(); });
    return journal;
}

int64_t Journal::Now() const
{
    return now_ ? now_() : SystemNow();
}

void Journal::RunWriter()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        writerWake_.wait(lock, [this] { return writeDue_ || stopWriter_; });
        if (stopWriter_)
            return;
        writeDue_ = false;
        WriteKept();
    }
}

std::unique_lock<std::mutex> Journal::Settled()
{
    std::unique_lock lock(mutex_);
    // What the writer thread has not begun yet is written here, at once.
    if (writeDue_) {
        writeDue_ = false;
        WriteKept();
    }
    return lock;
}

ChangeSetHandle Journal::BeginChangeSet(const DeviceIdentity& device, std::string_view action)
{
    const std::lock_guard lock(mutex_);
    NewChangeSet op{nextHandle_++, {}};
    op.set.timeMs = Now();
    op.set.action = std::string(action);
    op.set.program = program_;
    op.set.user = user_;
    op.set.processId = ::getpid();
    op.set.device = device;
    const ChangeSetHandle handle = op.handle;
    // Written with its first row, in the same transaction.
    pending_.push_back({std::move(op)});
    return handle;
}

RowHandle Journal::BeginWrite(ChangeSetHandle changeSet, int channel, int pieceOffset,
                              const uint8_t* before, const uint8_t* written)
{
    NewRow op{0, changeSet, {}};
    op.row.timeMs = Now();
    op.row.kind = WriteKind::Piece;
    op.row.channel = channel;
    op.row.pieceOffset = pieceOffset;
    if (before)
        op.row.before.assign(before, before + kPieceBytes);
    if (written)
        op.row.written.assign(written, written + kPieceBytes);
    op.row.outcome = Outcome::Pending;
    op.row.program = program_;
    op.row.user = user_;
    const std::lock_guard lock(mutex_);
    const RowHandle handle = op.handle = nextHandle_++;
    pending_.push_back({std::move(op)});
    writeDue_ = true;
    return handle;
}

void Journal::WritePending()
{
    // The writer thread looks at writeDue_ under the lock itself; a wake with nothing due (the
    // row already written by a call since) finds nothing to do.
    writerWake_.notify_one();
}

void Journal::FinishWrite(RowHandle row, Outcome outcome)
{
    // Waits for the writer thread's commit of the pending row, if it is still at it.
    const std::lock_guard lock(mutex_);
    Queue({SetOutcome{row, outcome}});
}

void Journal::RecordCommand(ChangeSetHandle changeSet, WriteKind kind, int channel, Outcome outcome)
{
    const std::lock_guard lock(mutex_);
    NewRow op{nextHandle_++, changeSet, {}};
    op.row.timeMs = Now();
    op.row.kind = kind;
    op.row.channel = channel;
    op.row.outcome = outcome;
    op.row.program = program_;
    op.row.user = user_;
    Queue({std::move(op)});
}

void Journal::KeepBackup(const DeviceIdentity& device,
                         const std::vector<ChannelParameterBlock>& blocks, std::string_view reason)
{
    const std::lock_guard lock(mutex_);
    KeepBackupLocked(device, blocks, reason);
}

void Journal::KeepBackupLocked(const DeviceIdentity& device,
                               const std::vector<ChannelParameterBlock>& blocks,
                               std::string_view reason)
{
    Backup backup;
    backup.timeMs = Now();
    backup.device = device;
    backup.reason = std::string(reason);
    backup.blocks = blocks;
    Queue({std::move(backup)});
}

bool Journal::KeepDailyBackup(const DeviceIdentity& device,
                              const std::vector<ChannelParameterBlock>& blocks)
{
    const auto settled = Settled();
    const int64_t now = Now();
    std::time_t seconds = static_cast<std::time_t>(now / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    const int64_t dayStartMs = static_cast<int64_t>(std::mktime(&local)) * 1000;
    for (const Operation& op : pending_)
        if (const auto* b = std::get_if<Backup>(&op.what);
            b && b->device.serialNumber == device.serialNumber && b->timeMs >= dayStartMs)
            return false;
    Statement find(db_, "SELECT 1 FROM backups WHERE serial = ? AND time_ms >= ? LIMIT 1");
    find.Bind(1, device.serialNumber).Bind(2, dayStartMs);
    if (find.Step() == SQLITE_ROW)
        return false;
    KeepBackupLocked(device, blocks, "first seen today");
    return true;
}

void Journal::Queue(Operation op)
{
    pending_.push_back(std::move(op));
    writeDue_ = false; // written here, with what the writer thread has not begun yet
    WriteKept();
}

bool Journal::Apply(const Operation& op)
{
    if (const auto* cs = std::get_if<NewChangeSet>(&op.what)) {
        Statement insert(Kept("INSERT INTO change_sets(time_ms, action, program, user, pid, serial,"
                              " type, port, address) VALUES(?,?,?,?,?,?,?,?,?)"));
        insert.Bind(1, cs->set.timeMs).Bind(2, cs->set.action).Bind(3, cs->set.program);
        insert.Bind(4, cs->set.user).Bind(5, cs->set.processId);
        insert.Bind(6, cs->set.device.serialNumber).Bind(7, cs->set.device.typeName);
        insert.Bind(8, cs->set.device.port).Bind(9, cs->set.device.address);
        if (insert.Step() != SQLITE_DONE)
            return false;
        changeSetIds_[cs->handle] = sqlite3_last_insert_rowid(db_);
        return true;
    }
    if (const auto* nr = std::get_if<NewRow>(&op.what)) {
        const auto set = changeSetIds_.find(nr->changeSet);
        if (set == changeSetIds_.end())
            return true; // a row of a change set this journal never began: nothing to file it in
        // The device of the row is its change set's; its number follows the highest so far.
        Statement insert(Kept(
            "INSERT INTO writes(serial, change_set, id, outcome, what, time_ms, type, port,"
            " address, program, user)"
            " SELECT serial, id, (SELECT coalesce(max(w.id), 0) + 1 FROM writes w), ?, ?, ?, type,"
            " port, address, ?, ? FROM change_sets WHERE id = ? RETURNING serial, id"));
        const WriteRow& r = nr->row;
        const EncodedWhat what = EncodeWhat(r.kind, r.channel, r.pieceOffset, r.before, r.written);
        insert.Bind(1, static_cast<int64_t>(r.outcome)).BindBlob(2, what.bytes, what.size);
        insert.Bind(3, r.timeMs).Bind(4, r.program).Bind(5, r.user).Bind(6, set->second);
        int code = insert.Step();
        if (code == SQLITE_ROW) {
            rowKeys_[nr->handle] = {insert.Text(0), set->second, insert.Int(1)};
            code = insert.Step();
        }
        return code == SQLITE_DONE;
    }
    if (const auto* so = std::get_if<SetOutcome>(&op.what)) {
        const auto row = rowKeys_.find(so->row);
        if (row == rowKeys_.end())
            return true;
        // By the table's own key: one descent of its b-tree, no index on the way.
        Statement update(
            Kept("UPDATE writes SET outcome = ? WHERE serial = ? AND change_set = ? AND id = ?"));
        const RowKey& key = row->second;
        update.Bind(1, static_cast<int64_t>(so->outcome)).Bind(2, key.serial);
        update.Bind(3, key.changeSet).Bind(4, key.id);
        if (update.Step() != SQLITE_DONE)
            return false;
        return true;
    }
    const Backup& b = std::get<Backup>(op.what);
    Statement insert(db_,
                     "INSERT INTO backups(time_ms, serial, type, port, address, reason, blocks)"
                     " VALUES(?,?,?,?,?,?,?)");
    insert.Bind(1, b.timeMs).Bind(2, b.device.serialNumber).Bind(3, b.device.typeName);
    insert.Bind(4, b.device.port).Bind(5, b.device.address).Bind(6, b.reason);
    insert.BindBlob(7, b.blocks.data(), b.blocks.size() * sizeof(ChannelParameterBlock));
    return insert.Step() == SQLITE_DONE;
}

size_t Journal::KeptInMemory()
{
    const auto settled = Settled();
    return pending_.size();
}

bool Journal::Flush()
{
    const auto settled = Settled();
    return WriteKept();
}

bool Journal::WriteKept()
{
    if (pending_.empty())
        return true;
    if (!db_ || Statement(Kept("BEGIN IMMEDIATE")).Step() != SQLITE_DONE)
        return false; // busy for kJournalBusyMs: kept for the next call
    size_t applied = 0;
    while (applied < pending_.size() && Apply(pending_[applied]))
        ++applied;
    if (applied == pending_.size() && Statement(Kept("COMMIT")).Step() == SQLITE_DONE) {
        // A row's outcome is set once: its number is not needed any more.
        for (const Operation& op : pending_)
            if (const auto* so = std::get_if<SetOutcome>(&op.what))
                rowKeys_.erase(so->row);
        pending_.clear();
        return true;
    }
    Statement(Kept("ROLLBACK")).Step();
    // Numbers handed out in the rolled-back transaction are forgotten again, and an outcome
    // applied there is applied again next time.
    for (size_t i = 0; i < applied; ++i) {
        const auto& what = pending_[i].what;
        if (const auto* cs = std::get_if<NewChangeSet>(&what))
            changeSetIds_.erase(cs->handle);
        else if (const auto* nr = std::get_if<NewRow>(&what))
            rowKeys_.erase(nr->handle);
    }
    return false;
}

namespace {

DeviceIdentity ReadDevice(const Statement& s, int first)
{
    return {s.Text(first), s.Text(first + 1), s.Text(first + 2),
            static_cast<int>(s.Int(first + 3))};
}

// A row's columns. SQLite's cost of a history is mostly a cost per column read, so those that
// not every reader needs come last and are left out when not needed.
constexpr const char* kRowColumns =
    "SELECT w.change_set, w.outcome, w.what, w.id, w.time_ms FROM writes w";
constexpr const char* kUntimedRowColumns = "SELECT w.change_set, w.outcome, w.what FROM writes w";

RowView ViewRow(const Statement& rows, bool timed = true)
{
    RowView r;
    r.changeSet = rows.Int(0);
    r.outcome = OutcomeFromNumber(rows.Int(1));
    DecodeWhat(rows.BlobView(2), r);
    if (timed) {
        r.id = rows.Int(3);
        r.timeMs = rows.Int(4);
    }
    return r;
}

// A row's device, program and user are its change set's (the row is inserted from it).
WriteRow RowFrom(const RowView& v, const ChangeSet& set)
{
    WriteRow r;
    r.id = v.id;
    r.changeSet = v.changeSet;
    r.timeMs = v.timeMs;
    r.kind = v.kind;
    r.channel = v.channel;
    r.pieceOffset = v.pieceOffset;
    r.before.assign(v.before.begin(), v.before.end());
    r.written.assign(v.written.begin(), v.written.end());
    r.outcome = v.outcome;
    r.program = set.program;
    r.user = set.user;
    r.device = set.device;
    return r;
}

constexpr const char* kChangeSetColumns =
    "SELECT id, time_ms, action, program, user, pid, serial, type, port, address FROM change_sets";

// Into `set`, whose texts' room is used again: a history reads one change set after another.
void ReadChangeSet(const Statement& s, ChangeSet& set)
{
    set.id = s.Int(0);
    set.timeMs = s.Int(1);
    s.TextInto(2, set.action);
    s.TextInto(3, set.program);
    s.TextInto(4, set.user);
    set.processId = s.Int(5);
    s.TextInto(6, set.device.serialNumber);
    s.TextInto(7, set.device.typeName);
    s.TextInto(8, set.device.port);
    set.device.address = static_cast<int>(s.Int(9));
}

std::vector<ChannelParameterBlock> BlocksFrom(const std::vector<uint8_t>& bytes)
{
    std::vector<ChannelParameterBlock> blocks(bytes.size() / sizeof(ChannelParameterBlock));
    if (!blocks.empty())
        std::memcpy(blocks.data(), bytes.data(), blocks.size() * sizeof(ChannelParameterBlock));
    return blocks;
}

} // namespace

namespace {

// A stretch of a history as a thread that reads it hands it over: change sets in the order
// they are read, each with its rows in the order they were written, their bytes copied; taken in
// on the reading thread by a part of the caller's reader where it has parts.
class HistoryBatch {
public:
    void SetPart(std::unique_ptr<HistoryReader> part) { part_ = std::move(part); }
    // On the reading thread, once full.
    void Ready()
    {
        if (part_)
            HandTo(*part_);
    }
    // On the calling thread, batch by batch in order: to `reader`, or its part given back to it.
    // False ends the history.
    bool Deliver(HistoryReader& reader) const
    {
        if (part_)
            return reader.TakePart(*part_);
        HandTo(reader);
        return true;
    }

    void Clear()
    {
        setCount_ = 0;
        rows_.clear();
        bytes_.clear();
    }
    // The next set's place, its texts' room used again.
    ChangeSet& NextSet()
    {
        if (setCount_ == sets_.size())
            sets_.emplace_back();
        return sets_[setCount_++].set;
    }
    size_t SetCount() const { return setCount_; }
    const ChangeSet& SetAt(size_t s) const { return sets_[s].set; }
    // The rows of the sets are added set by set, in order; those added so far are set s's.
    void EndRows(size_t s) { sets_[s].rowsEnd = rows_.size(); }
    void AddRow(const RowView& row)
    {
        const size_t at = bytes_.size();
        rows_.push_back({row, at, at + row.before.size()});
        bytes_.insert(bytes_.end(), row.before.begin(), row.before.end());
        bytes_.insert(bytes_.end(), row.written.begin(), row.written.end());
    }
    // The rows added since the count `from`, in the opposite order.
    void ReverseRowsFrom(size_t from) { std::reverse(rows_.begin() + from, rows_.end()); }
    size_t RowCount() const { return rows_.size(); }

private:
    void HandTo(HistoryReader& reader) const
    {
        size_t row = 0;
        for (size_t s = 0; s < setCount_; ++s) {
            const ChangeSet& set = sets_[s].set;
            const size_t end = sets_[s].rowsEnd;
            if (!reader.ChangeSetBegins(set)) {
                row = end;
                continue;
            }
            for (; row < end; ++row) {
                RowView view = rows_[row].row;
                view.before = std::span(bytes_).subspan(rows_[row].before, view.before.size());
                view.written = std::span(bytes_).subspan(rows_[row].written, view.written.size());
                reader.Row(set, view);
            }
        }
    }

    struct Set {
        ChangeSet set;
        size_t rowsEnd = 0; // its rows end before this one
    };
    struct Row {
        RowView row; // its bytes' views are stale: the bytes are in bytes_ at these places
        size_t before;
        size_t written;
    };
    std::vector<Set> sets_; // the first setCount_ are this batch's
    size_t setCount_ = 0;
    std::vector<Row> rows_;
    std::vector<uint8_t> bytes_;
    std::unique_ptr<HistoryReader> part_;
};

// The rows of a history in one pass along the table of writes, newest change set first, added
// set by set in the order they were written. The pass comes down the table, so the sets must be
// asked for in falling order of their numbers; a set asked for out of that turn (its time is later
// than that of a newer set: the clock went back) is read with a query of its own.
class HistoryRows {
public:
    HistoryRows(sqlite3* db, std::string_view serialNumber, bool timed)
        : db_(db), serialNumber_(serialNumber), columns_(timed ? kRowColumns : kUntimedRowColumns),
          timed_(timed),
          pass_(db, (std::string(columns_) +
                     (serialNumber.empty() ? " WHERE ?1 = ?1 AND" : " WHERE w.serial = ?1 AND") +
                     " w.change_set <= ?2 ORDER BY w.change_set DESC, w.id DESC")
                        .c_str())
    {
        pass_.Bind(1, serialNumber);
    }

    // The next set asked for is read by a new pass from there: the sets between were left to
    // another reader.
    void Restart()
    {
        pass_.Reset();
        pass_.Bind(1, serialNumber_);
        passed_ = 0;
    }

    void Read(const ChangeSet& set, HistoryBatch& batch)
    {
        if (passed_ == 0) {
            pass_.Bind(2, set.id);
            passed_ = set.id + 1;
            Step();
        }
        if (set.id >= passed_) {
            ReadAlone(set, batch);
            return;
        }
        while (hasRow_ && rowSet_ > set.id)
            Step();
        // Within a set the pass comes newest first.
        const size_t first = batch.RowCount();
        for (; hasRow_ && rowSet_ == set.id; Step())
            batch.AddRow(ViewRow(pass_, timed_));
        batch.ReverseRowsFrom(first);
        passed_ = set.id;
    }

private:
    // The change set of the row stepped to, read once.
    void Step()
    {
        hasRow_ = pass_.Step() == SQLITE_ROW;
        rowSet_ = hasRow_ ? pass_.Int(0) : 0;
    }
    void ReadAlone(const ChangeSet& set, HistoryBatch& batch)
    {
        if (!alone_)
            alone_ = std::make_unique<Statement>(
                db_, (std::string(columns_) + " WHERE w.change_set = ? ORDER BY w.id").c_str());
        alone_->Bind(1, set.id);
        while (alone_->Step() == SQLITE_ROW)
            batch.AddRow(ViewRow(*alone_, timed_));
        alone_->Reset();
    }

    sqlite3* db_;
    std::string_view serialNumber_;
    const char* columns_;
    bool timed_;
    Statement pass_;
    std::unique_ptr<Statement> alone_;
    int64_t passed_ = 0; // the pass has left every set numbered this or higher behind
    bool hasRow_ = false;
    int64_t rowSet_ = 0;
};

// A reading thread of a history and the batches it hands to the caller: a few go round between
// the two, so the reading runs ahead of the caller's reader by no more than those.
class HistoryPipe {
public:
    // `read(pipe)` runs on the reading thread, handing batches over with Hand(); a batch goes
    // to a part of `reader` of its own there, where `reader` has parts.
    template <class Read> HistoryPipe(HistoryReader& reader, Read read)
    {
        for (HistoryBatch& b : batches_) {
            b.SetPart(reader.NewPart());
            free_.push_back(&b);
        }
        thread_ = std::thread([this, read] {
            read(*this);
            const std::lock_guard lock(mutex_);
            done_ = true;
            changed_.notify_all();
        });
    }
    // Stops the reading thread, if it is still reading (the caller's reader gave up), and waits
    // for it.
    ~HistoryPipe()
    {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    HistoryPipe(const HistoryPipe&) = delete;
    HistoryPipe& operator=(const HistoryPipe&) = delete;

    // On the reading thread: an empty batch to fill, or null when the reading is to stop.
    HistoryBatch* Empty()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
        return stop_ ? nullptr : TakeFree();
    }
    void Hand(HistoryBatch* batch)
    {
        batch->Ready();
        const std::lock_guard lock(mutex_);
        full_.push_back(batch);
        changed_.notify_all();
    }
    // On the reading thread, where the caller lists the sets: the next batch of sets to read the
    // rows of, or null once there are no more or the reading is to stop.
    HistoryBatch* Listed()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || listingEnded_ || !listed_.empty(); });
        if (stop_ || listed_.empty())
            return nullptr;
        HistoryBatch* batch = listed_.front();
        listed_.pop_front();
        return batch;
    }
    // On the caller's thread: an empty batch to list sets into, or null when none is free.
    HistoryBatch* Free()
    {
        const std::lock_guard lock(mutex_);
        return free_.empty() ? nullptr : TakeFree();
    }
    void HandListed(HistoryBatch* batch)
    {
        const std::lock_guard lock(mutex_);
        listed_.push_back(batch);
        changed_.notify_all();
    }
    void EndListing()
    {
        const std::lock_guard lock(mutex_);
        listingEnded_ = true;
        changed_.notify_all();
    }
    // On the caller's thread: the next batch handed over, or null once the reading is done.
    HistoryBatch* Next()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return done_ || !full_.empty(); });
        if (full_.empty())
            return nullptr;
        HistoryBatch* batch = full_.front();
        full_.pop_front();
        return batch;
    }
    void Return(HistoryBatch* batch)
    {
        const std::lock_guard lock(mutex_);
        free_.push_back(batch);
        changed_.notify_all();
    }

private:
    // A free batch, emptied; mutex_ held and free_ not empty.
    HistoryBatch* TakeFree()
    {
        HistoryBatch* b = free_.back();
        free_.pop_back();
        b->Clear();
        return b;
    }

    std::array<HistoryBatch, 3> batches_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HistoryBatch*> free_;
    std::deque<HistoryBatch*> full_;
    std::deque<HistoryBatch*> listed_;
    bool listingEnded_ = false;
    bool done_ = false;
    bool stop_ = false;
    std::thread thread_; // last: started once the rest is ready
};

// Read transactions of several connections on one state of the database: begun while `db`
// holds the lock that every commit needs, so that no commit can come between them. Ended when
// destroyed.
class SharedSnapshot {
public:
    SharedSnapshot(sqlite3* db, const std::vector<sqlite3*>& readers)
    {
        // Another program's commit in progress is waited for briefly, never for long: the
        // history is then read on one connection.
        sqlite3_busy_timeout(db, kSnapshotWaitMs);
        if (Execute(db, "BEGIN IMMEDIATE") == SQLITE_OK) {
            for (sqlite3* reader : readers) {
                if (!BeginRead(reader))
                    break;
                begun_.push_back(reader);
            }
            Execute(db, "ROLLBACK");
        }
        sqlite3_busy_timeout(db, kJournalBusyMs);
        if (begun_.size() != readers.size())
            End();
    }
    ~SharedSnapshot() { End(); }
    SharedSnapshot(const SharedSnapshot&) = delete;
    SharedSnapshot& operator=(const SharedSnapshot&) = delete;

    bool Ok() const { return !begun_.empty(); }

private:
    static constexpr int kSnapshotWaitMs = 10;

    // A read transaction is begun by the first read within BEGIN.
    static bool BeginRead(sqlite3* reader)
    {
        if (Execute(reader, "BEGIN") != SQLITE_OK)
            return false;
        Statement first(reader, "SELECT 1 FROM change_sets LIMIT 1");
        const int code = first.Step();
        if (code == SQLITE_ROW || code == SQLITE_DONE)
            return true;
        Execute(reader, "ROLLBACK");
        return false;
    }
    void End()
    {
        for (sqlite3* reader : begun_)
            Execute(reader, "ROLLBACK");
        begun_.clear();
    }

    std::vector<sqlite3*> begun_;
};

constexpr size_t kChunkSets = 64;

// The change sets of a history, newest first, listed chunk by chunk.
class HistoryList {
public:
    HistoryList(sqlite3* db, std::string_view serialNumber, int64_t sinceMs, int64_t limit)
        : select_(db, (std::string(kChangeSetColumns) +
                       (serialNumber.empty() ? " WHERE time_ms >= ?"
                                             : " WHERE time_ms >= ? AND serial = ?") +
                       " ORDER BY time_ms DESC, id DESC LIMIT ?")
                          .c_str())
    {
        select_.Bind(1, sinceMs);
        int column = 2;
        if (!serialNumber.empty())
            select_.Bind(column++, serialNumber);
        select_.Bind(column, limit);
    }
    // The next kChunkSets sets (fewer at the end) into `batch`; false when none were left.
    bool Fill(HistoryBatch& batch)
    {
        while (!ended_ && batch.SetCount() < kChunkSets) {
            // A statement stepped once more after its end would begin again.
            ended_ = select_.Step() != SQLITE_ROW;
            if (!ended_)
                ReadChangeSet(select_, batch.NextSet());
        }
        return batch.SetCount() > 0;
    }

private:
    Statement select_;
    bool ended_ = false;
};

// The rows of a batch's sets, which come from anywhere in the history: a fresh pass for each.
void ReadRows(HistoryRows& rows, HistoryBatch& batch)
{
    rows.Restart();
    for (size_t s = 0; s < batch.SetCount(); ++s) {
        rows.Read(batch.SetAt(s), batch);
        batch.EndRows(s);
    }
}

// Collects what a history hands out.
class CollectedHistory : public HistoryReader {
public:
    std::vector<ChangeSet> sets;

    bool ChangeSetBegins(const ChangeSet& set) override
    {
        // Room for as many rows as the set before had, which is what a history of like actions
        // needs.
        const size_t lastCount = sets.empty() ? 0 : sets.back().rows.size();
        sets.push_back(set);
        sets.back().rows.reserve(lastCount);
        return true;
    }
    void Row(const ChangeSet&, const RowView& row) override
    {
        sets.back().rows.push_back(RowFrom(row, sets.back()));
    }
};

} // namespace

void Journal::ReadHistory(std::string_view serialNumber, int64_t sinceMs, size_t limit,
                          HistoryReader& reader)
{
    const auto settled = Settled();
    const int64_t most =
        limit > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit);
    const bool timed = reader.RowsTimed();
    // A long history is read by several connections at once, on one state of the database:
    // this thread lists the change sets on one of them, chunk by chunk, and hands each chunk to
    // a reading thread of its own, in turn, for its rows.
    const std::vector<sqlite3*> connections =
        limit > kChunkSets ? HistoryReaders() : std::vector<sqlite3*>();
    std::optional<SharedSnapshot> snapshot;
    if (!connections.empty())
        snapshot.emplace(db_, connections);
    if (!snapshot || !snapshot->Ok()) {
        ReadHistoryAlone(serialNumber, sinceMs, most, reader);
        return;
    }
    HistoryList list(connections[0], serialNumber, sinceMs, most);
    std::vector<std::unique_ptr<HistoryPipe>> pipes;
    for (size_t i = 1; i < connections.size(); ++i)
        pipes.push_back(std::make_unique<HistoryPipe>(
            reader, [db = connections[i], serialNumber, timed](HistoryPipe& to) {
                HistoryRows rows(db, serialNumber, timed);
                while (HistoryBatch* batch = to.Listed()) {
                    ReadRows(rows, *batch);
                    to.Hand(batch);
                }
            }));
    // The sets are listed as far ahead as there are batches free; otherwise the oldest chunk
    // is waited for and handed to `reader`.
    size_t listed = 0, handed = 0;
    bool listing = true;
    while (listing || handed < listed) {
        HistoryPipe& to = *pipes[listed % pipes.size()];
        HistoryBatch* free = listing ? to.Free() : nullptr;
        if (free && list.Fill(*free)) {
            to.HandListed(free);
            ++listed;
            continue;
        }
        if (free) {
            to.Return(free);
            listing = false;
            for (const auto& pipe : pipes)
                pipe->EndListing();
            continue;
        }
        HistoryPipe& from = *pipes[handed % pipes.size()];
        HistoryBatch* batch = from.Next();
        if (!batch)
            break;
        const bool more = batch->Deliver(reader);
        from.Return(batch);
        ++handed;
        if (!more)
            break;
    }
    pipes.clear(); // the reading threads end before the snapshot does
}

void Journal::ReadHistoryAlone(std::string_view serialNumber, int64_t sinceMs, int64_t limit,
                               HistoryReader& reader)
{
    HistoryPipe pipe(reader, [&](HistoryPipe& to) {
        HistoryList list(db_, serialNumber, sinceMs, limit);
        HistoryRows rows(db_, serialNumber, reader.RowsTimed());
        while (HistoryBatch* batch = to.Empty()) {
            if (!list.Fill(*batch)) {
                to.Return(batch);
                return;
            }
            ReadRows(rows, *batch);
            to.Hand(batch);
        }
    });
    while (HistoryBatch* batch = pipe.Next()) {
        const bool more = batch->Deliver(reader);
        pipe.Return(batch);
        if (!more)
            break;
    }
}

std::vector<sqlite3*> Journal::HistoryReaders()
{
    const unsigned cores = std::thread::hardware_concurrency();
    // One more than read rows: the sets are listed on it.
    const size_t wanted = cores > 2 ? std::min<size_t>(kHistoryReaders, cores - 1) + 1 : 0;
    while (readers_.size() < wanted) {
        sqlite3* reader = nullptr;
        if (sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            sqlite3_close_v2(reader);
            break;
        }
        sqlite3_busy_timeout(reader, kJournalBusyMs);
        Execute(reader, kReadMapping);
        readers_.push_back(reader);
    }
    return readers_.size() == wanted ? readers_ : std::vector<sqlite3*>();
}

std::vector<ChangeSet> Journal::History(std::string_view serialNumber, int64_t sinceMs,
                                        size_t limit)
{
    CollectedHistory history;
    ReadHistory(serialNumber, sinceMs, limit, history);
    return std::move(history.sets);
}

std::optional<ChangeSet> Journal::FindChangeSet(int64_t id)
{
    const auto settled = Settled();
    Statement select(db_, (std::string(kChangeSetColumns) + " WHERE id = ?").c_str());
    select.Bind(1, id);
    if (select.Step() != SQLITE_ROW)
        return std::nullopt;
    ChangeSet set;
    ReadChangeSet(select, set);
    Statement rows(db_,
                   (std::string(kRowColumns) + " WHERE w.change_set = ? ORDER BY w.id").c_str());
    rows.Bind(1, id);
    while (rows.Step() == SQLITE_ROW)
        set.rows.push_back(RowFrom(ViewRow(rows), set));
    return set;
}

std::optional<Backup> Journal::FindBackup(std::string_view serialNumber, int64_t timeMs)
{
    const auto settled = Settled();
    Statement select(db_, "SELECT id, time_ms, serial, type, port, address, reason, blocks"
                          " FROM backups WHERE serial = ? AND time_ms <= ?"
                          " ORDER BY time_ms DESC, id DESC LIMIT 1");
    select.Bind(1, serialNumber).Bind(2, timeMs);
    if (select.Step() != SQLITE_ROW)
        return std::nullopt;
    Backup b;
    b.id = select.Int(0);
    b.timeMs = select.Int(1);
    b.device = ReadDevice(select, 2);
    b.reason = select.Text(6);
    b.blocks = BlocksFrom(select.Blob(7));
    return b;
}

std::vector<Backup> Journal::Backups(std::string_view serialNumber)
{
    const auto settled = Settled();
    std::vector<Backup> backups;
    Statement select(db_, "SELECT id, time_ms, serial, type, port, address, reason"
                          " FROM backups WHERE serial = ? ORDER BY time_ms DESC, id DESC");
    select.Bind(1, serialNumber);
    while (select.Step() == SQLITE_ROW) {
        Backup b;
        b.id = select.Int(0);
        b.timeMs = select.Int(1);
        b.device = ReadDevice(select, 2);
        b.reason = select.Text(6);
        backups.push_back(std::move(b));
    }
    return backups;
}

} // namespace journal
