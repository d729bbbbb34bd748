#include "recorder/recording_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/text_codec.h"
#include "ui/day_number.h"

namespace {

// Reads up to size bytes at offset; the bytes read (fewer at the end of the file), -1 on error.
ssize_t ReadAt(int fd, void* buffer, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, static_cast<uint8_t*>(buffer) + done, size - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Reads count sample records at offset into a new series, many chunks per system call.
// S_OK, kRecordingEndOfData (short or failed read), E_OUTOFMEMORY.
Result ReadSamples(int fd, uint64_t offset, size_t count, SampleSeries& out)
{
    SampleSeries samples;
    if (Failed(samples.Reserve(count, false))) {
        return E_OUTOFMEMORY;
    }
    // 256 KiB per read: the summary of what was read is built while it is still in the cache.
    constexpr size_t kRunsPerRead = 4;
    while (samples.Size() < count) {
        iovec runs[kRunsPerRead];
        size_t used = 0;
        for (size_t index = samples.Size(); used < kRunsPerRead && index < count; ++used) {
            const std::span<RecorderSample> room = samples.RoomAt(index);
            const size_t take = std::min(room.size(), count - index);
            runs[used].iov_base = room.data();
            runs[used].iov_len = take * sizeof(RecorderSample);
            index += take;
        }
        ssize_t n;
        do {
            n = ::preadv(fd, runs, static_cast<int>(used), static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            return kRecordingEndOfData;
        }
        // A short read of a regular file means that it ends here (it shrank meanwhile); a
        // partial record at the end of a read is read again with the next call.
        const size_t whole = static_cast<size_t>(n) / sizeof(RecorderSample);
        if (whole == 0) {
            return kRecordingEndOfData;
        }
        samples.Commit(whole);
        offset += whole * sizeof(RecorderSample);
    }
    out = std::move(samples);
    return S_OK;
}

// Reads and checks a recording's file header: S_OK, E_HANDLE (cannot open), E_FAIL (shorter
// than a header), E_OUTOFMEMORY (another magic).
Result ReadFileHeader(const std::string& path, RecordingFileHeader& header, int* keepOpen)
{
    // Non-blocking, and only a regular file: a name that turned into a pipe or a device since its
    // size was looked up must not hang the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return E_HANDLE;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return E_HANDLE;
    }
    RecordingFileHeader read;
    const ssize_t n = ReadAt(fd, &read, sizeof read, 0);
    Result r = S_OK;
    if (n != static_cast<ssize_t>(sizeof read)) {
        r = E_FAIL;
    } else if (read.magic != kRecordingFileMagic) {
        r = E_OUTOFMEMORY;
    }
    if (Failed(r) || !keepOpen) {
        ::close(fd);
    } else {
        *keepOpen = fd;
    }
    if (Succeeded(r)) {
        header = read;
    }
    return r;
}

// The ".bak" of a save, made in two steps around the replacement of the old file, so that a
// save that fails leaves both the old file and the older backup as they were.
struct PendingBackup {
    std::string target;
    std::string backup;
    std::string link;   // a second name of the old file, given the backup's name once saved
    bool moved = false; // no hard link possible: the old file itself was moved to the backup
};

// Before the replacement: a second name for the file at target, or, on a file system without
// hard links, the file moved to the backup name, as the backup has always been made.
// Failures are not reported: a save goes on without its backup.
PendingBackup PrepareBackup(const std::string& target, const std::string& backup)
{
    PendingBackup pending{target, backup, {}, false};
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return pending;
    }
    const std::string link = backup + "." + std::to_string(::getpid()) + ".link";
    ::unlink(link.c_str());
    if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        pending.link = link;
    } else {
        pending.moved = ::rename(target.c_str(), backup.c_str()) == 0;
    }
    return pending;
}

// After the replacement: the backup takes its name when the new file is in place; when it is
// not, the link goes and a moved file comes back.
void FinishBackup(const PendingBackup& pending, bool saved)
{
    if (!pending.link.empty()) {
        if (!saved || ::rename(pending.link.c_str(), pending.backup.c_str()) != 0) {
            ::unlink(pending.link.c_str());
        }
    } else if (pending.moved && !saved) {
        (void)::rename(pending.backup.c_str(), pending.target.c_str());
    }
}

// The runs covering samples [start, start + n) of runs.
void SliceRuns(const std::vector<std::span<const RecorderSample>>& runs, size_t start, size_t n,
               std::vector<std::span<const RecorderSample>>& out)
{
    out.clear();
    size_t offset = 0;
    for (const auto& run : runs) {
        if (n == 0) {
            break;
        }
        if (start < offset + run.size()) {
            const size_t from = start > offset ? start - offset : 0;
            const size_t take = std::min(run.size() - from, n);
            out.push_back(run.subspan(from, take));
            n -= take;
            start += take;
        }
        offset += run.size();
    }
}

} // namespace

RecordingFileHeader FreshRecordingFileHeader(double now)
{
    RecordingFileHeader header;
    std::memset(static_cast<void*>(&header), 0, sizeof header);
    std::memcpy(header.text, kRecordingFileText, sizeof kRecordingFileText);
    header.magic = kRecordingFileMagic;
    header.version = kRecordingFileVersion;
    header.created = now;
    header.modified = now;
    return header;
}

RecordingFile::RecordingFile()
{
    OpenRecordingFile(nullptr, RecordingAccess::Load);
}

RecordingFile::~RecordingFile()
{
    if (access_ == RecordingAccess::Load) {
        CloseRecordingFile();
    } else {
        Abandon();
    }
}

Result RecordingFile::OpenRecordingFile(const FileDialogHelper* path, RecordingAccess access)
{
    Abandon();
    path_ = FileDialogHelper{};
    header_ = FreshRecordingFileHeader(Now());
    dirty_ = 0;
    return path ? Open(*path, access) : S_OK;
}

void RecordingFile::Abandon()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    writer_.Abandon();
    writeFailed_ = false;
    dirty_ = 0;
    fileSize_ = position_ = 0;
}

Result RecordingFile::Fail(Result r)
{
    writeFailed_ = true;
    writer_.Abandon();
    return r;
}

Result RecordingFile::Open(const FileDialogHelper& path, RecordingAccess access)
{
    if (IsOpen()) {
        return E_ACCESSDENIED;
    }
    FileDialogHelper p = path;
    // A path that had to be cut would name another file.
    if (SetExtension(p, kRecordingExtension) != S_OK || p.fullPath.empty()) {
        return E_HANDLE;
    }
    const std::string file = ToUtf8(p.fullPath);
    const uint64_t size = GetFileSize(p.fullPath);

    if (access == RecordingAccess::Load) {
        if (size == 0) {
            RecordingFileHeader fresh = FreshRecordingFileHeader(Now());
            if (Failed(WriteWholeFile(p.fullPath, &fresh, sizeof fresh))) {
                return E_HANDLE;
            }
        }
        int fd = -1;
        const Result r = ReadFileHeader(file, header_, &fd);
        if (Failed(r)) {
            return r;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return E_HANDLE;
        }
        fd_ = fd;
        fileSize_ = static_cast<uint64_t>(st.st_size);
        position_ = sizeof(RecordingFileHeader);
    } else {
        if (access == RecordingAccess::Save && size > 0) {
            const Result r = ReadFileHeader(file, header_, nullptr);
            if (Failed(r)) {
                return r;
            }
        } else {
            header_ = FreshRecordingFileHeader(Now());
            dirty_ = 1;
        }
        if (Failed(writer_.Open(p.fullPath))) {
            return E_HANDLE;
        }
        writeFailed_ = false;
        if (Failed(writer_.Write(&header_, sizeof header_))) {
            writer_.Abandon();
            return E_FAIL;
        }
    }
    access_ = access;
    path_ = p;
    return S_OK;
}

Result RecordingFile::CloseRecordingFile()
{
    if (access_ == RecordingAccess::Load) {
        if (fd_ < 0) {
            return S_FALSE;
        }
        ::close(fd_);
        fd_ = -1;
        return S_OK;
    }
    if (writeFailed_) {
        Abandon();
        return E_FAIL;
    }
    if (!writer_.IsOpen()) {
        return S_FALSE;
    }
    PendingBackup backup;
    if (access_ == RecordingAccess::SaveWithBackup) {
        FileDialogHelper backupPath = path_;
        SetExtension(backupPath, kBackupExtension);
        backup = PrepareBackup(ToUtf8(path_.fullPath), ToUtf8(backupPath.fullPath));
    }
    dirty_ = 0;
    const Result r = writer_.Commit();
    FinishBackup(backup, Succeeded(r));
    return r;
}

Result RecordingFile::WriteChunk(RecordingChunkHead& head, const RecorderStoreHeader* header,
                                 std::span<const std::span<const RecorderSample>> samples)
{
    if (access_ == RecordingAccess::Load || writeFailed_ || !writer_.IsOpen()) {
        return E_HANDLE;
    }
    uint64_t dataSize = 0;
    for (const auto& run : samples) {
        dataSize += run.size_bytes();
    }
    const uint32_t headerSize = header ? kRecordingStoreHeaderSize : 0;
    const uint64_t total = sizeof(RecordingChunkHead) + headerSize + dataSize;
    if (total > UINT32_MAX) {
        return E_INVALIDARG;
    }
    std::memset(static_cast<void*>(&head), 0, sizeof head);
    head.magic = kRecordingChunkMagic;
    head.recordSize = kRecordingSampleSize;
    head.headerSize = headerSize;
    head.dataSize = static_cast<uint32_t>(dataSize);
    head.time = Now();
    head.totalSize = static_cast<uint32_t>(total);
    if (Failed(writer_.Write(&head, sizeof head))) {
        return Fail(E_FAIL);
    }
    if (header && Failed(writer_.Write(header, sizeof *header))) {
        return Fail(E_FAIL);
    }
    for (const auto& run : samples) {
        if (!run.empty() && Failed(writer_.Write(run.data(), run.size_bytes()))) {
            return Fail(E_FAIL);
        }
    }
    return S_OK;
}

Result RecordingFile::ReadChunk(RecordingChunkHead& head, RecorderDataStore& store)
{
    if (access_ != RecordingAccess::Load || fd_ < 0) {
        return E_HANDLE;
    }
    RecordingChunkHead read;
    const ssize_t n = ReadAt(fd_, &read, sizeof read, position_);
    if (n <= 0) {
        return kRecordingEndOfData;
    }
    if (n != static_cast<ssize_t>(sizeof read)) {
        return E_FAIL;
    }
    if (read.magic != kRecordingChunkMagic) {
        return E_ACCESSDENIED;
    }
    const uint64_t headerSize = read.headerSize;
    const uint64_t dataSize = read.dataSize;
    if (uint64_t{read.totalSize} != sizeof read + headerSize + dataSize) {
        return E_UNEXPECTED;
    }
    head = read;
    const uint64_t start = position_ + sizeof read;
    position_ = start + headerSize + dataSize;
    if (read.recordSize != kRecordingSampleSize) {
        return S_FALSE;
    }
    // Nothing is read or allocated for a chunk that the file does not hold whole.
    if (headerSize + dataSize > fileSize_ - std::min(fileSize_, start)) {
        position_ = fileSize_;
        return kRecordingEndOfData;
    }
    RecorderStoreHeader header = store.Header();
    if (headerSize > 0 && headerSize <= sizeof header) {
        if (ReadAt(fd_, &header, headerSize, start) != static_cast<ssize_t>(headerSize)) {
            return kRecordingEndOfData;
        }
    }
    const size_t records = static_cast<size_t>(dataSize / kRecordingSampleSize);
    const size_t count = std::min(static_cast<size_t>(std::max(header.count, 0)), records);
    SampleSeries samples;
    if (count > 0) {
        const Result r = ReadSamples(fd_, start + headerSize, count, samples);
        if (r != S_OK) {
            return r;
        }
    }
    header.count = static_cast<int32_t>(count);
    return store.AdoptLoaded(header, std::move(samples));
}

Result SaveRecording(const RecorderChannels& channels, const FileDialogHelper& path,
                     const RecordingSaveOptions& options)
{
    RecordingFile file;
    const RecordingAccess access =
        options.backup ? RecordingAccess::SaveWithBackup : RecordingAccess::Save;
    Result r = file.Open(path, access);
    if (Failed(r)) {
        return r;
    }
    const size_t perChunk = std::clamp<size_t>(options.maxChunkSamples, 1, kMaxChunkSamples);
    RecorderDataStore::Snapshot snapshot;
    std::vector<std::span<const RecorderSample>> part;
    for (int slot = 0; slot < channels.ChannelCount(); ++slot) {
        const RecorderDataStore* store = channels.Store(slot);
        if (!store || Failed(store->TakeSnapshot(snapshot))) {
            continue; // a channel whose store cannot be locked is left out
        }
        size_t start = 0;
        do {
            const size_t n = std::min(perChunk, snapshot.count - start);
            RecorderStoreHeader header = snapshot.header;
            header.count = static_cast<int32_t>(n);
            try {
                SliceRuns(snapshot.runs, start, n, part);
            } catch (const std::bad_alloc&) {
                file.Abandon();
                return E_OUTOFMEMORY;
            }
            RecordingChunkHead head;
            r = file.WriteChunk(head, &header, part);
            if (Failed(r)) {
                file.Abandon();
                return r;
            }
            start += n;
        } while (start < snapshot.count);
    }
    return file.CloseRecordingFile();
}

Result LoadRecording(RecorderChannels& channels, const FileDialogHelper& path,
                     RecordingLoadReport* report)
{
    RecordingLoadReport local;
    RecordingLoadReport& info = report ? *report : local;
    info = RecordingLoadReport{};
    RecordingFile file;
    const Result opened = file.Open(path, RecordingAccess::Load);
    if (Failed(opened)) {
        return opened;
    }
    std::unique_ptr<RecorderDataStore> loading = StoreFromDescription(nullptr);
    while (loading) {
        loading->InitStore();
        RecordingChunkHead head;
        const Result r = file.ReadChunk(head, *loading);
        if (r == kRecordingEndOfData || Failed(r)) {
            info.stop = r;
            break;
        }
        if (r == S_FALSE) {
            ++info.chunksSkipped;
            continue;
        }
        const int slot = channels.FindSlot(DescriptionFromStore(*loading));
        if (slot < 0) {
            ++info.chunksDropped;
            continue;
        }
        if (RecorderDataStore* held = channels.Store(slot)) {
            if (Failed(held->MergeFrom(*loading))) {
                ++info.chunksDropped;
                continue;
            }
        } else {
            if (Failed(channels.Place(slot, std::move(loading)))) {
                ++info.chunksDropped;
                loading = StoreFromDescription(nullptr);
                continue;
            }
            loading = StoreFromDescription(nullptr);
        }
        ++info.chunksLoaded;
    }
    if (!loading) {
        info.stop = E_OUTOFMEMORY;
    }
    file.CloseRecordingFile();
    return S_OK;
}

FileDialogHelper DefaultRecordingPath(std::u16string_view documentsFolder, double now,
                                      double localOffset)
{
    FileDialogHelper p;
    std::u16string name = u"RecordingData_";
    name += FormatDate(now, localOffset);
    name += kRecordingExtension;
    SetFullPath(p, name);
    if (!documentsFolder.empty()) {
        SetDocumentsFolder(p, documentsFolder);
    }
    return p;
}
