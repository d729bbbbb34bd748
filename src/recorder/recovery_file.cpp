#include "recorder/recovery_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/day_number.h"
#include "platform/regular_file.h"
#include "platform/text_codec.h"

namespace {

constexpr uint32_t kRecoveryVersion = 1;
constexpr size_t kFileHeadSize = 32;
constexpr size_t kRecordHeadSize = 16;
// Samples the journal keeps when a store cannot hold them (a minute of 16 channels, twice).
constexpr size_t kUnheldRoom = 16 * 600 * 2;
// A record's payload never exceeds this (a samples record is cut into pieces below it).
constexpr uint32_t kMaxPayload = 1u << 24;
constexpr size_t kMaxSamplesPerRecord = (kMaxPayload - 8) / sizeof(RecorderSample);

struct FileHead {
    uint32_t magic;
    uint32_t version;
    double created;
    uint8_t zero[16];
};
static_assert(sizeof(FileHead) == kFileHeadSize);

struct RecordHead {
    uint32_t magic;
    uint32_t kind;
    uint32_t size;
    uint32_t crc;
};
static_assert(sizeof(RecordHead) == kRecordHeadSize);

constexpr uint32_t kCrc32cPolynomial = 0x82F63B78; // Castagnoli, reflected

std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? kCrc32cPolynomial ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

// The inverted running CRC over the bytes, a byte at a time.
uint32_t Crc32cBytes(const uint8_t* p, size_t size, uint32_t crc)
{
    static const std::array<uint32_t, 256> table = MakeCrcTable();
    for (size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

#if defined(__x86_64__)
// The same with the processor's CRC-32C instruction, 8 bytes at a time (a replay of a day checks
// 221 MB: a byte at a time that took half of the replay).
__attribute__((target("sse4.2"))) uint32_t Crc32cWords(const uint8_t* p, size_t size, uint32_t crc)
{
    uint64_t c = crc;
    for (; size >= 8; p += 8, size -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
    }
    return Crc32cBytes(p, size, static_cast<uint32_t>(c));
}

uint32_t Crc32cRun(const uint8_t* p, size_t size, uint32_t crc)
{
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    return hardware ? Crc32cWords(p, size, crc) : Crc32cBytes(p, size, crc);
}
#else
uint32_t Crc32cRun(const uint8_t* p, size_t size, uint32_t crc)
{
    return Crc32cBytes(p, size, crc);
}
#endif

uint32_t RecordCrc(uint32_t kind, uint32_t size, const uint8_t* payload)
{
    uint32_t crc = Crc32c(&kind, sizeof kind);
    crc = Crc32c(&size, sizeof size, crc);
    return Crc32c(payload, size, crc);
}

void AppendRecord(std::vector<uint8_t>& out, uint32_t kind, const void* a, size_t aSize,
                  const void* b, size_t bSize)
{
    const size_t at = out.size();
    const uint32_t size = static_cast<uint32_t>(aSize + bSize);
    out.resize(at + kRecordHeadSize + size);
    uint8_t* payload = out.data() + at + kRecordHeadSize;
    std::memcpy(payload, a, aSize);
    if (bSize > 0) {
        std::memcpy(payload + aSize, b, bSize);
    }
    const RecordHead head{kRecoveryRecordMagic, kind, size, RecordCrc(kind, size, payload)};
    std::memcpy(out.data() + at, &head, sizeof head);
}

void AppendSamples(std::vector<uint8_t>& out, uint32_t id, const RecorderSample* samples,
                   size_t count)
{
    while (count > 0) {
        const size_t n = std::min(count, kMaxSamplesPerRecord);
        const uint32_t lead[2] = {id, static_cast<uint32_t>(n)};
        AppendRecord(out, kRecoverySamplesRecord, lead, sizeof lead, samples,
                     n * sizeof(RecorderSample));
        samples += n;
        count -= n;
    }
}

ssize_t ReadFully(int fd, void* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, static_cast<uint8_t*>(buffer) + done, size - done);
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

// A new file at path holding its head only, locked; none when it cannot be made.
UniqueFd CreateFresh(const std::string& path)
{
    UniqueFd file = OpenRegularFile(path.c_str(), O_RDWR | O_CREAT, 0600);
    const int fd = file.Get();
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
        return {};
    }
    FileHead head{kRecoveryFileMagic, kRecoveryVersion, base::Now(), {}};
    if (::pwrite(fd, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        ::lseek(fd, 0, SEEK_END) < 0 || ::fdatasync(fd) != 0) {
        return {};
    }
    return file;
}

} // namespace

uint32_t Crc32c(const void* data, size_t size, uint32_t crc)
{
    return ~Crc32cRun(static_cast<const uint8_t*>(data), size, ~crc);
}

std::string RecoveryPathFor(const base::FileDialogHelper& recording)
{
    return ToUtf8(recording.fullPath) + ".recovery";
}

RecoveryJournal::RecoveryJournal(std::string path, std::chrono::milliseconds flushPeriod)
    : path_(std::move(path)), flushPeriod_(flushPeriod)
{
    try {
        unheld_.reserve(kUnheldRoom);
    } catch (const std::bad_alloc&) {
    }
}

RecoveryJournal::~RecoveryJournal() = default;

Result RecoveryJournal::OpenAndReplay(RecorderChannels& channels, RecoveryReplayReport* report)
{
    RecoveryReplayReport local;
    RecoveryReplayReport& info = report ? *report : local;
    info = RecoveryReplayReport{};
    if (fd_.Valid()) {
        return S_FALSE;
    }
    struct stat named {};
    if (::stat(path_.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        return E_HANDLE;
    }
    struct stat st {};
    UniqueFd file = OpenRegularFile(path_.c_str(), O_RDWR | O_CREAT, 0600, &st);
    const int fd = file.Get();
    if (fd < 0) {
        return E_HANDLE;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return E_ACCESSDENIED;
    }
    FileHead head{};
    const bool headOk = ReadFully(fd, &head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                        head.magic == kRecoveryFileMagic && head.version == kRecoveryVersion;
    Result result = S_OK;
    if (!headOk) {
        // New, empty or not ours: a fresh file (a file that is not a recovery file holds nothing
        // to replay).
        info.tornTail = st.st_size > 0;
        head = FileHead{kRecoveryFileMagic, kRecoveryVersion, base::Now(), {}};
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
            ::fdatasync(fd) != 0) {
            return E_HANDLE;
        }
        info.validBytes = kFileHeadSize;
    } else {
        // Read the records in large pieces; the samples of each channel id are gathered and
        // merged once at the end.
        std::map<uint32_t, RecorderStoreHeader> headers;
        std::map<uint32_t, std::vector<RecorderSample>> samples;
        std::vector<uint8_t> buffer;
        uint64_t offset = kFileHeadSize;
        try {
            std::vector<uint8_t> payload;
            for (;;) {
                RecordHead rh{};
                if (ReadFully(fd, &rh, sizeof rh) != static_cast<ssize_t>(sizeof rh)) {
                    break;
                }
                if (rh.magic != kRecoveryRecordMagic || rh.size > kMaxPayload) {
                    break;
                }
                payload.resize(rh.size);
                if (ReadFully(fd, payload.data(), rh.size) != static_cast<ssize_t>(rh.size) ||
                    RecordCrc(rh.kind, rh.size, payload.data()) != rh.crc) {
                    break;
                }
                uint32_t id = 0;
                if (rh.size >= 8) {
                    std::memcpy(&id, payload.data(), 4);
                }
                if (rh.kind == kRecoveryChannelRecord &&
                    rh.size == 8 + sizeof(RecorderStoreHeader)) {
                    RecorderStoreHeader h;
                    std::memcpy(static_cast<void*>(&h), payload.data() + 8, sizeof h);
                    headers[id] = h;
                } else if (rh.kind == kRecoverySamplesRecord && rh.size >= 8) {
                    uint32_t count = 0;
                    std::memcpy(&count, payload.data() + 4, 4);
                    if (uint64_t{count} * sizeof(RecorderSample) != rh.size - 8) {
                        break;
                    }
                    if (headers.count(id) != 0) {
                        std::vector<RecorderSample>& to = samples[id];
                        const size_t had = to.size();
                        to.resize(had + count);
                        std::memcpy(static_cast<void*>(to.data() + had), payload.data() + 8,
                                    size_t{count} * sizeof(RecorderSample));
                        info.samplesRead += count;
                    }
                } else {
                    break;
                }
                ++info.records;
                offset += sizeof rh + rh.size;
                nextId_ = std::max(nextId_, id + 1);
            }
        } catch (const std::bad_alloc&) {
            result = E_OUTOFMEMORY;
        }
        info.validBytes = offset;
        info.tornTail = static_cast<uint64_t>(st.st_size) > offset;
        // A damaged tail is cut off, so that the records written from now on follow valid ones.
        if (info.tornTail && result == S_OK && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
            return E_HANDLE;
        }
        for (auto& [id, list] : samples) {
            const RecorderStoreHeader& h = headers[id];
            auto loaded = StoreFromDescription(nullptr);
            if (!loaded) {
                result = E_OUTOFMEMORY;
                continue;
            }
            loaded->InitStore(&h.block);
            RecorderChannelDescription description = DescriptionFromStore(*loaded);
            std::memcpy(description.serialNumber, h.serialNumber, sizeof h.serialNumber);
            std::memcpy(description.typeName, h.typeName, sizeof h.typeName);
            const int slot = channels.FindSlot(description);
            if (slot < 0) {
                continue;
            }
            RecorderDataStore* held = channels.Store(slot);
            // Nothing twice: only what is later than the held channel's last sample.
            const double after =
                held ? held->LastSampleTime() : -std::numeric_limits<double>::infinity();
            SampleSeries series;
            size_t first = 0;
            while (first < list.size() && !(list[first].time > after)) {
                ++first;
            }
            if (Failed(series.Reserve(list.size() - first, false))) {
                result = E_OUTOFMEMORY;
                continue;
            }
            // Whole chunks of the series at a time: its summary is built per chunk.
            for (size_t i = first; i < list.size();) {
                const std::span<RecorderSample> room = series.RoomAt(series.Size());
                const size_t n = std::min(room.size(), list.size() - i);
                std::memcpy(static_cast<void*>(room.data()), list.data() + i,
                            n * sizeof(RecorderSample));
                series.Commit(n);
                i += n;
            }
            list = {};
            const uint64_t n = series.Size();
            RecorderStoreHeader adopted = h;
            adopted.count = static_cast<int32_t>(n);
            if (n == 0) {
                continue;
            }
            if (adopted.firstTime == 0.0) {
                adopted.firstTime = series[0].time;
            }
            adopted.lastTime = series[series.Size() - 1].time;
            loaded->AdoptLoaded(adopted, std::move(series));
            if (held) {
                if (Failed(held->MergeFrom(*loaded))) {
                    result = E_OUTOFMEMORY;
                    continue;
                }
            } else if (Failed(channels.Place(slot, std::move(loaded)))) {
                result = E_OUTOFMEMORY;
                continue;
            } else {
                ++info.channelsAdded;
            }
            info.samplesMerged += n;
        }
    }
    if (::lseek(fd, 0, SEEK_END) < 0) {
        return E_HANDLE;
    }
    fd_ = std::move(file);
    lastFlush_ = std::chrono::steady_clock::now();
    return result;
}

std::string RecoveryJournal::Path() const
{
    std::lock_guard<std::mutex> guard(mailboxMutex_);
    return path_;
}

RecoveryJournal::Marks RecoveryJournal::TakeMarks(const RecorderChannels& channels)
{
    Marks marks;
    channels.ForEachStore([&](int slot, const RecorderDataStore& store) {
        marks.store[static_cast<size_t>(slot)] = store.Serial();
        marks.lastTime[static_cast<size_t>(slot)] = store.LastSampleTime();
    });
    return marks;
}

void RecoveryJournal::Start(const Marks& marks)
{
    std::lock_guard<std::mutex> guard(mailboxMutex_);
    requests_.push_back({Request::Start, marks, {}});
    requested_.store(true, std::memory_order_release);
}

void RecoveryJournal::Saved(const Marks& marks, std::string path)
{
    std::lock_guard<std::mutex> guard(mailboxMutex_);
    requests_.push_back({Request::Saved, marks, std::move(path)});
    requested_.store(true, std::memory_order_release);
}

void RecoveryJournal::Loaded(const Marks& marks, std::string path)
{
    std::lock_guard<std::mutex> guard(mailboxMutex_);
    requests_.push_back({Request::Loaded, marks, std::move(path)});
    requested_.store(true, std::memory_order_release);
}

Result RecoveryJournal::Remove()
{
    if (!renameTo_.empty()) {
        (void)::unlink((renameTo_ + ".new").c_str());
        renameTo_.clear();
    }
    fd_.Reset();
    oldFd_.Reset();
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        return E_FAIL;
    }
    return S_OK;
}

Result RecoveryJournal::Reopen(const std::string& path)
{
    // The new file is made beside its name and takes it only once the flush that follows has
    // written and synced what it must hold (FinishReopen): a crash in between leaves the old file,
    // which holds all of that too.
    const std::string fresh = path + ".new";
    UniqueFd file = CreateFresh(fresh);
    if (!file.Valid()) {
        return E_HANDLE;
    }
    if (!renameTo_.empty()) { // an earlier new file that never took its name
        (void)::unlink((renameTo_ + ".new").c_str());
    } else {
        oldFd_ = std::move(fd_);
    }
    fd_ = std::move(file);
    renameTo_ = path;
    nextId_ = 1;
    for (Track& track : tracks_) {
        track.id = 0; // channel records are written again into the new file
    }
    return S_OK;
}

void RecoveryJournal::FinishReopen()
{
    if (renameTo_.empty() || ::rename((renameTo_ + ".new").c_str(), renameTo_.c_str()) != 0) {
        return;
    }
    if (renameTo_ != path_) {
        (void)::unlink(path_.c_str()); // what it held is in the recording saved or loaded
    }
    oldFd_.Reset();
    std::lock_guard<std::mutex> guard(mailboxMutex_);
    path_ = renameTo_;
    renameTo_.clear();
}

void RecoveryJournal::Apply(const Request& request)
{
    const double never = -std::numeric_limits<double>::infinity();
    switch (request.kind) {
    case Request::Start:
        for (size_t slot = 0; slot < tracks_.size(); ++slot) {
            Track& track = tracks_[slot];
            track.store = request.marks.store[slot];
            track.upTo = track.saved =
                request.marks.store[slot] ? request.marks.lastTime[slot] : never;
        }
        break;
    case Request::Saved:
        if (Failed(Reopen(request.path))) {
            failing_.store(true, std::memory_order_release);
            break;
        }
        for (size_t slot = 0; slot < tracks_.size(); ++slot) {
            Track& track = tracks_[slot];
            if (request.marks.store[slot] == 0) {
                continue; // a channel that came after the save began: all of it is unsaved
            }
            track.store = request.marks.store[slot];
            track.upTo = track.saved = request.marks.lastTime[slot];
        }
        break;
    case Request::Loaded:
        if (Failed(Reopen(request.path))) {
            failing_.store(true, std::memory_order_release);
            break;
        }
        for (size_t slot = 0; slot < tracks_.size(); ++slot) {
            Track& track = tracks_[slot];
            if (track.store != 0 && track.store == request.marks.store[slot]) {
                track.upTo = track.saved; // the unsaved samples go into the new file
            } else if (request.marks.store[slot] != 0) {
                track.store = request.marks.store[slot]; // a loaded channel: in its file
                track.upTo = track.saved = request.marks.lastTime[slot];
            }
        }
        break;
    }
}

void RecoveryJournal::KeepUnheld(int slot, const RecorderDataStore& store,
                                 const RecorderSample& sample)
{
    if (unheld_.size() >= unheld_.capacity()) {
        unheldLost_.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    unheld_.push_back({slot, store.Header(), sample}); // room reserved: no allocation
}

void RecoveryJournal::UnheldSink(void* journal, int slot, const RecorderDataStore& store,
                                 const RecorderSample& sample)
{
    static_cast<RecoveryJournal*>(journal)->KeepUnheld(slot, store, sample);
}

void RecoveryJournal::AfterCycle(RecorderChannels& channels)
{
    const auto now = std::chrono::steady_clock::now();
    if (!requested_.load(std::memory_order_acquire) && unheld_.empty() &&
        now - lastFlush_ < flushPeriod_) {
        return;
    }
    (void)Flush(channels);
}

Result RecoveryJournal::WriteAll(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return E_FAIL;
        }
        done += static_cast<size_t>(n);
    }
    return ::fdatasync(fd_.Get()) == 0 ? S_OK : E_FAIL;
}

Result RecoveryJournal::Flush(RecorderChannels& channels)
{
    lastFlush_ = std::chrono::steady_clock::now();
    if (requested_.exchange(false, std::memory_order_acq_rel)) {
        std::vector<Request> requests;
        {
            std::lock_guard<std::mutex> guard(mailboxMutex_);
            requests.swap(requests_);
        }
        for (const Request& request : requests) {
            Apply(request);
        }
    }
    if (!fd_.Valid()) {
        return E_HANDLE;
    }
    // Copy what is new under the table lock and the stores' locks; write without them.
    struct New {
        int slot;
        uint64_t store;
        RecorderStoreHeader header;
        std::vector<RecorderSample> samples;
    };
    std::vector<New> fresh;
    Result result = S_OK;
    try {
        channels.ForEachStore([&](int slot, const RecorderDataStore& store) {
            Track& track = tracks_[static_cast<size_t>(slot)];
            if (track.store != store.Serial()) {
                // A channel not seen before (announced, or after a reset): all of it is new.
                track = Track{store.Serial(), 0, -std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
            }
            New item{slot, track.store, {}, {}};
            if (Failed(store.CopySamplesAfter(track.upTo, item.samples, item.header))) {
                return;
            }
            if (!item.samples.empty() || track.id == 0) {
                fresh.push_back(std::move(item));
            }
        });
    } catch (const std::bad_alloc&) {
        result = E_OUTOFMEMORY; // what was copied is written; the rest comes next time
    }
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, uint32_t>> newIds; // (slot, id) given in this flush
    uint64_t count = 0;
    try {
        auto channelId = [&](int slot, const RecorderStoreHeader& header) {
            Track& track = tracks_[static_cast<size_t>(slot)];
            if (track.id == 0) {
                const uint32_t id = nextId_++;
                const uint32_t lead[2] = {id, 0};
                AppendRecord(bytes, kRecoveryChannelRecord, lead, sizeof lead, &header,
                             sizeof header);
                newIds.emplace_back(static_cast<size_t>(slot), id);
                track.id = id;
            }
            return track.id;
        };
        for (const New& item : fresh) {
            if (item.samples.empty()) {
                continue;
            }
            const uint32_t id = channelId(item.slot, item.header);
            AppendSamples(bytes, id, item.samples.data(), item.samples.size());
            count += item.samples.size();
        }
        for (const Unheld& u : unheld_) {
            // A sample its store could not hold: its own channel record, so that the replay
            // brings it to the same channel.
            const uint32_t id = channelId(u.slot, u.header);
            AppendSamples(bytes, id, &u.sample, 1);
            ++count;
        }
    } catch (const std::bad_alloc&) {
        for (const auto& [slot, id] : newIds) {
            tracks_[slot].id = 0;
        }
        failing_.store(true, std::memory_order_release);
        return E_OUTOFMEMORY;
    }
    if (bytes.empty()) {
        FinishReopen(); // the new file holds all it must (nothing), and is synced
        return result;
    }
    const off_t before = ::lseek(fd_.Get(), 0, SEEK_CUR);
    if (Failed(WriteAll(bytes))) {
        // The next flush writes it all again after the last whole record. Where the file will
        // not be cut, those records overwrite the part written, and what is left beyond them is
        // a damaged tail, which the replay cuts off.
        if (before >= 0) {
            [[maybe_unused]] const int cut = ::ftruncate(fd_.Get(), before);
            (void)::lseek(fd_.Get(), before, SEEK_SET);
        }
        for (const auto& [slot, id] : newIds) {
            tracks_[slot].id = 0;
        }
        failing_.store(true, std::memory_order_release);
        return E_FAIL;
    }
    for (const New& item : fresh) {
        if (!item.samples.empty()) {
            tracks_[static_cast<size_t>(item.slot)].upTo = item.samples.back().time;
        }
    }
    unheld_.clear();
    FinishReopen();
    failing_.store(false, std::memory_order_release);
    flushes_.fetch_add(1, std::memory_order_acq_rel);
    written_.fetch_add(count, std::memory_order_acq_rel);
    return result;
}
