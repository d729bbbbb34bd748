// Recording files (".rec"): a 1024-byte file header, then one chunk per channel (a 32-byte chunk
// head, the channel's 1024-byte store header, its samples), back to back to the end of the file.
// All numbers little-endian; times are DayNumbers (UTC).
//
// A save never writes into the file it replaces: the new file is written next to it and takes
// its place only once it is complete and on disk, so a crash, a full disk or a failed write in
// the middle of a save leaves the old recording as it was. A load never reads beyond the file and
// never allocates more than the file can hold, whatever the file's sizes and counts claim.
//
// Threads: a RecordingFile is used by one thread at a time. SaveRecording and LoadRecording run
// on the thread that owns the channel table (the UI thread), beside the recording thread.
// ReadChunk reads the samples of a large chunk on up to 16 threads of its own (fresh memory
// faults in faster on several cores), all joined before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/file_dialog_helper.h"
#include "base/whole_file.h"
#include "platform/result.h"
#include "platform/unique_fd.h"
#include "recorder/recorder_channels.h"
#include "recorder/recorder_data_store.h"

inline constexpr uint32_t kRecordingFileMagic = 0x20161223;
inline constexpr uint32_t kRecordingFileVersion = 0x01000000;
inline constexpr uint32_t kRecordingChunkMagic = 0x20161225;
inline constexpr uint32_t kRecordingSampleSize = sizeof(RecorderSample);
inline constexpr uint32_t kRecordingStoreHeaderSize = sizeof(RecorderStoreHeader);
inline constexpr char16_t kRecordingFileText[] =
    u"Talvor Universal Recording Data File, (C)2016-2017\n";
inline constexpr char16_t kRecordingExtension[] = u".rec";
inline constexpr char16_t kBackupExtension[] = u".bak";

// ReadChunk: no further chunk (end of the file, or a chunk cut short by the end of the file).
inline constexpr Result kRecordingEndOfData = 38;

struct RecordingFileHeader {
    char16_t text[128];    // 0: kRecordingFileText, NUL-terminated, rest zero
    uint32_t magic;        // 256: kRecordingFileMagic
    uint32_t version;      // 260: kRecordingFileVersion
    double created;        // 264: time the file was created
    double modified;       // 272: time the header was last written
    uint8_t reserved[744]; // 280: zero
};
static_assert(sizeof(RecordingFileHeader) == 1024);
static_assert(offsetof(RecordingFileHeader, magic) == 256);
static_assert(offsetof(RecordingFileHeader, version) == 260);
static_assert(offsetof(RecordingFileHeader, created) == 264);
static_assert(offsetof(RecordingFileHeader, modified) == 272);
static_assert(offsetof(RecordingFileHeader, reserved) == 280);

struct RecordingChunkHead {
    uint32_t magic;      // 0: kRecordingChunkMagic
    uint32_t recordSize; // 4: size of one sample record, 16
    uint32_t totalSize;  // 8: 32 + headerSize + dataSize
    uint32_t headerSize; // 12: 1024, or 0 for a chunk without a store header
    uint32_t dataSize;   // 16: sample count * 16
    uint32_t reserved;   // 20: 0
    double time;         // 24: time the chunk was written
};
static_assert(sizeof(RecordingChunkHead) == 32);
static_assert(offsetof(RecordingChunkHead, dataSize) == 16);
static_assert(offsetof(RecordingChunkHead, time) == 24);

// The largest number of samples one chunk can carry (its sizes are 32-bit); a longer channel is
// saved as several chunks of the same channel, which a load merges back into one.
inline constexpr size_t kMaxChunkSamples =
    (UINT32_MAX - sizeof(RecordingChunkHead) - sizeof(RecorderStoreHeader)) /
    sizeof(RecorderSample);

// A fresh file header: the text, magic, version, created = modified = now.
RecordingFileHeader FreshRecordingFileHeader(double now);

enum class RecordingAccess {
    Load,           // read chunks; a missing or empty file is created with a fresh header
    Save,           // write a new file; an existing recording keeps its file header
    SaveWithBackup, // write a new file with a fresh header; the old file is kept as ".bak"
};

class RecordingFile {
public:
    RecordingFile();
    ~RecordingFile(); // closes; a save that was not closed is abandoned
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Clears the object (abandoning what was open), prepares a fresh header image, then opens
    // path when one is given. S_OK without a path, else the result of Open.
    Result OpenRecordingFile(const base::FileDialogHelper* path, RecordingAccess access);

    // Opens path with the extension ".rec".
    //  E_ACCESSDENIED  a file is open already;
    //  E_HANDLE        the file cannot be opened or created (also for a path that had to be cut,
    //                  and for a name that is not a regular file: a pipe or a device is refused
    //                  before it is opened, so that nothing blocks);
    //  E_FAIL          an existing file holds fewer than 1024 bytes (Load and Save);
    //  E_OUTOFMEMORY   an existing file's header has another magic (Load and Save).
    // Load: an existing non-empty file's header becomes the image; a missing or empty file is
    // first created holding a fresh header. Save: the existing file's header is kept, a new file
    // gets a fresh one. Both save kinds write the header image as the new file's first 1024 bytes;
    // the old file stays untouched until CloseRecordingFile.
    Result Open(const base::FileDialogHelper& path, RecordingAccess access);

    // Load: closes. Save: puts the new file in place of the old one, which SaveWithBackup keeps
    // as ".bak" (a failure there is ignored). S_FALSE when nothing is open; E_FAIL when a write
    // failed or the new file could not be put in place (the old file is then untouched, and so
    // is an older ".bak" on a file system with hard links).
    Result CloseRecordingFile();
    // Drops what is open; an unfinished save leaves no trace.
    void Abandon();

    // Writes one chunk: the head (filled in here: magic, record size, sizes, time now), the
    // store header when given, and the samples, whole runs per write. S_OK; E_HANDLE when no save
    // is open or an earlier write failed; E_INVALIDARG when the chunk's size does not fit its
    // 32-bit size fields; E_FAIL when a write fails (the save is then abandoned).
    Result WriteChunk(RecordingChunkHead& head, const RecorderStoreHeader* header,
                      std::span<const std::span<const RecorderSample>> samples);

    // Reads the next chunk into store (a default store).
    //  S_OK                 the store holds the chunk's header (bytes beyond a short header stay
    //                       as they were) and its samples: as many as the header's count says,
    //                       cut to the sample records the chunk carries;
    //  S_FALSE              a chunk with another record size, skipped;
    //  kRecordingEndOfData  the file ends (or a read fails) before or inside the chunk;
    //  E_FAIL               the file ends inside a chunk head;
    //  E_ACCESSDENIED       a chunk head without the chunk magic;
    //  E_UNEXPECTED         a total size other than 32 + header size + data size;
    //  E_OUTOFMEMORY        memory for the samples could not be had;
    //  E_HANDLE             no file open for loading.
    // The head is copied to head once its magic and sizes are accepted.
    Result ReadChunk(RecordingChunkHead& head, RecorderDataStore& store);

    bool IsOpen() const { return fd_.Valid() || writer_.IsOpen(); }
    // After ReadChunk answered kRecordingEndOfData: true when a chunk was cut short (or a read
    // failed), false at the clean end of the file.
    bool ChunkCut() const { return chunkCut_; }
    const RecordingFileHeader& HeaderImage() const { return header_; }
    const base::FileDialogHelper& Path() const { return path_; }

private:
    Result Fail(Result r);

    base::FileDialogHelper path_;
    RecordingAccess access_ = RecordingAccess::Load;
    RecordingFileHeader header_{};
    int dirty_ = 0;
    // Loading.
    UniqueFd fd_;
    uint64_t fileSize_ = 0;
    uint64_t position_ = 0;
    bool chunkCut_ = false;
    // Saving.
    base::ReplacingFileWriter writer_;
    bool writeFailed_ = false;
};

struct RecordingSaveOptions {
    bool backup = false; // the explicit save: keep the old file as ".bak"
    size_t maxChunkSamples = kMaxChunkSamples;
};

// Saves every channel of the table (slots 0 .. count - 1 that hold a store) into path with the
// extension ".rec", one chunk per channel (more for a channel beyond maxChunkSamples). A channel
// whose store cannot be locked is left out. The file holds exactly these chunks afterwards.
// S_OK; the failures of Open; E_FAIL for a failed write or replacement, E_OUTOFMEMORY (the old
// file is then untouched and no temporary file stays).
Result SaveRecording(const RecorderChannels& channels, const base::FileDialogHelper& path,
                     const RecordingSaveOptions& options = {});

// What a load met (for the caller's information; the load's result does not depend on it).
struct RecordingLoadReport {
    int chunksLoaded = 0;              // chunks placed in a new slot or merged into a held channel
    int chunksSkipped = 0;             // other record size
    int chunksDropped = 0;             // no slot left, or the merge found no memory
    int chunksDamaged = 0;             // 1 when a cut or damaged chunk ended the load
    Result stop = kRecordingEndOfData; // why reading ended
};

// Loads path (extension ".rec") and merges its channels into the table: a channel already held
// (same serial number, type name and scale name) gets the file's samples merged in, a new one
// takes the first free slot up to count + 1. Chunks read before a damaged chunk stay loaded.
// The chunks of a held channel are merged in one go after the last chunk (PendingMerge), so a
// channel saved as many chunks loads in time linear in its samples. The report counts what was
// loaded and what was not (skipped, dropped, the cut or damaged chunk that ended the load).
// S_OK once the file was opened and its header accepted, else the failure of Open (nothing
// changed).
Result LoadRecording(RecorderChannels& channels, const base::FileDialogHelper& path,
                     RecordingLoadReport* report = nullptr);

// The recorder's initial recording path: "RecordingData_<date>.rec" (the date of now in local
// time, year-month-day) in the documents folder; in the current directory when documentsFolder
// is empty.
base::FileDialogHelper DefaultRecordingPath(std::u16string_view documentsFolder, double now,
                                            double localOffset);
