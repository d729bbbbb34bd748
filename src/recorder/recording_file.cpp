#include "recorder/recording_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/day_number.h"
#include "platform/regular_file.h"
#include "platform/text_codec.h"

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

// Loading fills fresh memory, and the page faults of that memory cost more than the reads: the
// chunks are read by up to kMaxReaders threads at once, each allocating, reading and summarising
// its own contiguous part of them (at least kMinPartChunks chunks, 1 MiB, per thread).
constexpr size_t kMaxReaders = 16;
constexpr size_t kMinPartChunks = 16;
// 256 KiB per read: the summary of what was read is built while it is still in the cache.
constexpr size_t kChunksPerRead = 4;

struct SampleFill {
    int fd;
    uint64_t offset; // of the first sample record
    size_t count;
    SampleSeries& samples;
    std::atomic<bool> stop{false}; // a part failed: the others need not go on
};

// Faults fresh memory in here, before a read writes it: a page fault taken inside a read holds
// the process's address-space lock, which the heap's growth in the other readers (mprotect, brk)
// takes exclusively, so that the readers would wait for each other; a fault taken here locks
// only the mapping it falls in. The room is written by the read afterwards.
void TouchPages(void* room, size_t bytes)
{
    constexpr uintptr_t kPage = 4096; // the smallest page size; larger pages are touched repeatedly
    if (bytes == 0) {
        return;
    }
    const uintptr_t first = reinterpret_cast<uintptr_t>(room);
    const uintptr_t last = first + bytes - 1;
    static_cast<volatile uint8_t*>(room)[0] = 0;
    // The start of every further page the room reaches into (the room need not start on a page).
    for (uintptr_t page = (first | (kPage - 1)) + 1; page <= last; page += kPage) {
        static_cast<volatile uint8_t*>(room)[page - first] = 0;
    }
}

// Allocates, reads and summarises the chunks [first, end) of the fill. S_OK; kRecordingEndOfData
// (the file ends or a read fails before the part is read); E_OUTOFMEMORY; S_FALSE when stopped
// because another part failed.
Result ReadPart(SampleFill& fill, size_t first, size_t end)
{
    constexpr size_t kChunk = SampleSeries::kChunkSamples;
    for (size_t c = first; c < end;) {
        if (fill.stop.load(std::memory_order_relaxed)) {
            return S_FALSE;
        }
        iovec runs[kChunksPerRead];
        size_t takes[kChunksPerRead];
        const size_t used = std::min(kChunksPerRead, end - c);
        for (size_t i = 0; i < used; ++i) {
            const std::span<RecorderSample> room = fill.samples.FillChunk(c + i);
            if (room.empty()) {
                return E_OUTOFMEMORY;
            }
            takes[i] = std::min(kChunk, fill.count - (c + i) * kChunk);
            TouchPages(room.data(), takes[i] * sizeof(RecorderSample));
            runs[i].iov_base = room.data();
            runs[i].iov_len = takes[i] * sizeof(RecorderSample);
        }
        uint64_t at = fill.offset + uint64_t{c} * kChunk * sizeof(RecorderSample);
        // A short read goes on at the byte where it stopped; a chunk is summarised once whole.
        for (size_t next = 0; next < used;) {
            ssize_t n;
            do {
                n = ::preadv(fill.fd, runs + next, static_cast<int>(used - next),
                             static_cast<off_t>(at));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                return kRecordingEndOfData; // the file shrank since its size was taken
            }
            at += static_cast<uint64_t>(n);
            for (size_t left = static_cast<size_t>(n); left > 0;) {
                if (left < runs[next].iov_len) {
                    runs[next].iov_base = static_cast<uint8_t*>(runs[next].iov_base) + left;
                    runs[next].iov_len -= left;
                    break;
                }
                left -= runs[next].iov_len;
                fill.samples.SummariseChunk(c + next, takes[next]);
                ++next;
            }
        }
        c += used;
    }
    return S_OK;
}

// Reads count sample records at offset into a new series. S_OK, kRecordingEndOfData (short or
// failed read), E_OUTOFMEMORY; out is left as it was unless S_OK.
Result ReadSamples(int fd, uint64_t offset, size_t count, SampleSeries& out)
{
    SampleSeries samples;
    if (Failed(samples.PrepareFill(count))) {
        return E_OUTOFMEMORY;
    }
    const size_t chunks = (count + SampleSeries::kChunkSamples - 1) / SampleSeries::kChunkSamples;
    // The processor count reads files of the system on every call: asked once, and only for a
    // chunk that is read in parts (a recording of many small chunks asks for it never).
    const size_t parts = chunks / kMinPartChunks < 2 ? 1 : [&] {
        static const size_t processors = std::thread::hardware_concurrency();
        return std::clamp<size_t>(
            std::min<size_t>({processors, kMaxReaders, chunks / kMinPartChunks}), 1, kMaxReaders);
    }();
    SampleFill fill{fd, offset, count, samples};
    std::array<Result, kMaxReaders> results{};
    auto run = [&](size_t part) {
        results[part] = ReadPart(fill, chunks * part / parts, chunks * (part + 1) / parts);
        if (Failed(results[part]) || results[part] == kRecordingEndOfData) {
            fill.stop.store(true, std::memory_order_relaxed);
        }
    };
    // Part 0 is read here, and so is every part whose thread cannot be started.
    std::array<std::thread, kMaxReaders> readers;
    std::array<bool, kMaxReaders> started{};
    for (size_t part = 1; part < parts; ++part) {
        try {
            readers[part] = std::thread(run, part);
            started[part] = true;
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    run(0);
    for (size_t part = 1; part < parts; ++part) {
        if (!started[part]) {
            run(part);
        }
    }
    for (size_t part = 1; part < parts; ++part) {
        if (started[part]) {
            readers[part].join();
        }
    }
    // The first part that failed tells why; nothing read is kept then.
    for (size_t part = 0; part < parts; ++part) {
        if (results[part] != S_OK && results[part] != S_FALSE) {
            return results[part];
        }
    }
    if (Failed(samples.FinishFill(count))) {
        return E_OUTOFMEMORY;
    }
    out = std::move(samples);
    return S_OK;
}

// Reads and checks a recording's file header: S_OK, E_HANDLE (cannot open), E_FAIL (shorter
// than a header), E_OUTOFMEMORY (another magic).
Result ReadFileHeader(const std::string& path, RecordingFileHeader& header, UniqueFd* keepOpen)
{
    // Non-blocking, and only a regular file: a name that turned into a pipe or a device since its
    // size was looked up must not hang the caller.
    UniqueFd fd = OpenRegularFile(path.c_str(), O_RDONLY);
    if (!fd.Valid()) {
        return E_HANDLE;
    }
    RecordingFileHeader read;
    const ssize_t n = ReadAt(fd.Get(), &read, sizeof read, 0);
    Result r = S_OK;
    if (n != static_cast<ssize_t>(sizeof read)) {
        r = E_FAIL;
    } else if (read.magic != kRecordingFileMagic) {
        r = E_OUTOFMEMORY;
    }
    if (Succeeded(r) && keepOpen) {
        *keepOpen = std::move(fd);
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

Result RecordingFile::OpenRecordingFile(const base::FileDialogHelper* path, RecordingAccess access)
{
    Abandon();
    path_ = base::FileDialogHelper{};
    header_ = FreshRecordingFileHeader(base::Now());
    dirty_ = 0;
    return path ? Open(*path, access) : S_OK;
}

void RecordingFile::Abandon()
{
    fd_.Reset();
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

Result RecordingFile::Open(const base::FileDialogHelper& path, RecordingAccess access)
{
    if (IsOpen()) {
        return E_ACCESSDENIED;
    }
    base::FileDialogHelper p = path;
    // A path that had to be cut would name another file.
    if (base::SetExtension(p, kRecordingExtension) != S_OK || p.fullPath.empty()) {
        return E_HANDLE;
    }
    const std::string file = ToUtf8(p.fullPath);
    // A name that is there but is no regular file (a pipe, a device, a folder) is refused before
    // anything opens it: opening a pipe blocks until a writer comes, and a save would put a file
    // in its place.
    struct stat named {};
    if (::stat(file.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        return E_HANDLE;
    }
    const uint64_t size = base::GetFileSize(p.fullPath);

    if (access == RecordingAccess::Load) {
        if (size == 0) {
            RecordingFileHeader fresh = FreshRecordingFileHeader(base::Now());
            if (Failed(base::WriteWholeFile(p.fullPath, &fresh, sizeof fresh))) {
                return E_HANDLE;
            }
        }
        UniqueFd fd;
        const Result r = ReadFileHeader(file, header_, &fd);
        if (Failed(r)) {
            return r;
        }
        struct stat st {}; // for the size; the header's open made sure it is a regular file
        if (::fstat(fd.Get(), &st) != 0) {
            return E_HANDLE;
        }
        fd_ = std::move(fd);
        fileSize_ = static_cast<uint64_t>(st.st_size);
        position_ = sizeof(RecordingFileHeader);
    } else {
        if (access == RecordingAccess::Save && size > 0) {
            const Result r = ReadFileHeader(file, header_, nullptr);
            if (Failed(r)) {
                return r;
            }
        } else {
            header_ = FreshRecordingFileHeader(base::Now());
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
        if (!fd_.Valid()) {
            return S_FALSE;
        }
        fd_.Reset();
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
        base::FileDialogHelper backupPath = path_;
        base::SetExtension(backupPath, kBackupExtension);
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
    head.time = base::Now();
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
    if (access_ != RecordingAccess::Load || !fd_.Valid()) {
        return E_HANDLE;
    }
    chunkCut_ = false;
    RecordingChunkHead read;
    const ssize_t n = ReadAt(fd_.Get(), &read, sizeof read, position_);
    if (n <= 0) {
        chunkCut_ = n < 0 || position_ < fileSize_;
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
        chunkCut_ = true;
        return kRecordingEndOfData;
    }
    RecorderStoreHeader header = store.Header();
    if (headerSize > 0 && headerSize <= sizeof header) {
        if (ReadAt(fd_.Get(), &header, headerSize, start) != static_cast<ssize_t>(headerSize)) {
            chunkCut_ = true;
            return kRecordingEndOfData;
        }
    }
    const size_t records = static_cast<size_t>(dataSize / kRecordingSampleSize);
    const size_t count = std::min(static_cast<size_t>(std::max(header.count, 0)), records);
    SampleSeries samples;
    if (count > 0) {
        const Result r = ReadSamples(fd_.Get(), start + headerSize, count, samples);
        if (r != S_OK) {
            chunkCut_ = r == kRecordingEndOfData;
            return r;
        }
    }
    header.count = static_cast<int32_t>(count);
    return store.AdoptLoaded(header, std::move(samples));
}

Result SaveRecording(const RecorderChannels& channels, const base::FileDialogHelper& path,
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

Result LoadRecording(RecorderChannels& channels, const base::FileDialogHelper& path,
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
    // The chunks for a channel already held wait here and are merged in one go at the end, so
    // that a channel saved as many chunks costs time linear in its samples, not a rebuild of
    // the whole series for every chunk.
    std::vector<PendingMerge> pending;
    try {
        pending.resize(kRecorderSlotCount);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    std::unique_ptr<RecorderDataStore> loading = StoreFromDescription(nullptr);
    while (loading) {
        loading->InitStore();
        RecordingChunkHead head;
        const Result r = file.ReadChunk(head, *loading);
        if (r == kRecordingEndOfData || Failed(r)) {
            info.stop = r;
            if (Failed(r) || file.ChunkCut()) {
                info.chunksDamaged = 1;
            }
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
        if (channels.Store(slot)) {
            // The samples wait for the end; the store reads the next chunk.
            if (Failed(pending[static_cast<size_t>(slot)].Add(*loading))) {
                ++info.chunksDropped;
            }
            continue;
        }
        if (Failed(channels.Place(slot, std::move(loading)))) {
            ++info.chunksDropped;
        } else {
            ++info.chunksLoaded;
        }
        loading = StoreFromDescription(nullptr);
    }
    if (!loading) {
        info.stop = E_OUTOFMEMORY;
    }
    file.CloseRecordingFile();
    for (int slot = 0; slot < kRecorderSlotCount; ++slot) {
        PendingMerge& gathered = pending[static_cast<size_t>(slot)];
        if (gathered.Empty()) {
            continue;
        }
        const int n = gathered.Count();
        RecorderDataStore* held = channels.Store(slot);
        if (held && Succeeded(held->MergeAllFrom(gathered))) {
            info.chunksLoaded += n;
        } else {
            info.chunksDropped += n;
        }
    }
    return S_OK;
}

base::FileDialogHelper DefaultRecordingPath(std::u16string_view documentsFolder, double now,
                                            double localOffset)
{
    base::FileDialogHelper p;
    std::u16string name = u"RecordingData_";
    name += base::FormatDate(now, localOffset);
    name += kRecordingExtension;
    base::SetFullPath(p, name);
    if (!documentsFolder.empty()) {
        base::SetDocumentsFolder(p, documentsFolder);
    }
    return p;
}
