#include "base/whole_file.h"

#include "platform/regular_file.h"
#include "platform/text_codec.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <signal.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace {

int RealOpen(const char* path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

int RealSyncRange(int fd, off_t offset, off_t size, unsigned flags)
{
    return ::sync_file_range(fd, offset, size, flags);
}

const FileSystemCalls kRealCalls{RealOpen, ::read, ::write, ::fsync, ::rename, RealSyncRange};

FileSystemCalls gInstalled;
std::atomic<const FileSystemCalls*> gCalls{&kRealCalls};

const FileSystemCalls& Calls()
{
    return *gCalls.load(std::memory_order_acquire);
}

// The system's form of a path; nullopt-like empty result for a text with an embedded zero, which
// would otherwise name a different, shorter path.
bool ToSystemPath(std::u16string_view path, std::string& out)
{
    if (path.empty() || path.find(u'\0') != std::u16string_view::npos) {
        return false;
    }
    out = ToUtf8(path);
    return true;
}

bool StatPath(std::u16string_view path, struct stat& st)
{
    std::string p;
    return ToSystemPath(path, p) && ::stat(p.c_str(), &st) == 0;
}

// Reads exactly size bytes unless the file ends or fails first; returns the bytes read or -1.
ssize_t ReadFully(int fd, uint8_t* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = Calls().read(fd, buffer + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool WriteFully(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = Calls().write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string TemporaryName(const std::string& target, unsigned attempt)
{
    static std::atomic<unsigned> counter{0};
    const size_t slash = target.rfind('/');
    const std::string prefix =
        slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    // The name part is shortened so that the temporary name stays within the system's limit.
    std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, 180);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long tag =
        static_cast<unsigned long>(now.tv_nsec) ^ (counter.fetch_add(1) * 2654435761u) ^ attempt;
    return prefix + "." + base + "." + std::to_string(::getpid()) + "-" + std::to_string(tag) +
           ".tmp";
}

// The process id in a name of TemporaryName's pattern, ".<name>.<pid>-<tag>.tmp"; 0 when the
// name is not of that pattern.
pid_t TemporaryNamePid(std::string_view name)
{
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() < 1 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) {
        return 0;
    }
    name.remove_suffix(kSuffix.size());
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < 2) { // the name part is not empty
        return 0;
    }
    const std::string_view ids = name.substr(dot + 1);
    const size_t dash = ids.find('-');
    const auto digits = [](std::string_view t) {
        return !t.empty() && t.size() <= 20 &&
               t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (dash == std::string_view::npos || !digits(ids.substr(0, dash)) ||
        !digits(ids.substr(dash + 1)) || dash > 9) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(std::string(ids.substr(0, dash))));
}

// Removes from the folder the temporary files that a save of this program left behind when it
// was killed: names of TemporaryName's pattern, regular files of this user, whose process no
// longer runs. A file of a running process (this one included: another thread may be saving)
// is left alone, as is anything of another user.
void RemoveStaleTemporaries(const std::string& folder)
{
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return;
    }
    DIR* entries = ::fdopendir(dir);
    if (entries == nullptr) {
        ::close(dir);
        return;
    }
    const pid_t self = ::getpid();
    const uid_t user = ::geteuid();
    while (const dirent* entry = ::readdir(entries)) {
        const pid_t pid = TemporaryNamePid(entry->d_name);
        if (pid <= 0 || pid == self || ::kill(pid, 0) == 0 || errno != ESRCH) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == user) {
            (void)::unlinkat(dir, entry->d_name, 0);
        }
    }
    ::closedir(entries);
}

} // namespace

void SetFileSystemCalls(const FileSystemCalls* calls)
{
    if (!calls) {
        gCalls.store(&kRealCalls, std::memory_order_release);
        return;
    }
    gCalls.store(&kRealCalls, std::memory_order_release);
    gInstalled = FileSystemCalls{calls->open ? calls->open : kRealCalls.open,
                                 calls->read ? calls->read : kRealCalls.read,
                                 calls->write ? calls->write : kRealCalls.write,
                                 calls->fsync ? calls->fsync : kRealCalls.fsync,
                                 calls->rename ? calls->rename : kRealCalls.rename,
                                 calls->syncRange ? calls->syncRange : kRealCalls.syncRange};
    gCalls.store(&gInstalled, std::memory_order_release);
}

uint64_t GetFileSize(std::u16string_view path)
{
    struct stat st {};
    if (!StatPath(path, st) || !S_ISREG(st.st_mode) || st.st_size < 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

Result FileExists(std::u16string_view path)
{
    struct stat st {};
    return StatPath(path, st) ? S_OK : E_HANDLE;
}

Result ReadWholeFile(std::u16string_view path, std::vector<uint8_t>& data, uint64_t maxSize)
{
    data.clear();
    const uint64_t size = GetFileSize(path);
    const uint32_t low = static_cast<uint32_t>(size);
    if (low == 0 || low == 0xFFFFFFFFu || size > SIZE_MAX || size > maxSize) {
        return E_OUTOFMEMORY;
    }
    try {
        data.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    std::string p;
    ToSystemPath(path, p);
    // What is opened must still be the regular file that was sized (not a FIFO or device put
    // in its place meanwhile); a file that grew is read up to the size taken.
    const UniqueFd fd = OpenRegularFile(p.c_str(), O_RDONLY, 0, nullptr, Calls().open);
    if (!fd.Valid()) {
        return E_HANDLE;
    }
    const ssize_t n = ReadFully(fd.Get(), data.data(), data.size());
    return n == static_cast<ssize_t>(data.size()) ? S_OK : E_FAIL;
}

Result WriteWholeFile(std::u16string_view path, const void* data, size_t size)
{
    if (size == 0) {
        return E_UNEXPECTED;
    }
    if (!data) {
        return E_INVALIDARG;
    }
    ReplacingFileWriter writer;
    Result r = writer.Open(path);
    if (Failed(r)) {
        return r;
    }
    r = writer.Write(data, size);
    if (Failed(r)) {
        return r;
    }
    return writer.Commit();
}

ReplacingFileWriter::~ReplacingFileWriter()
{
    Abandon();
}

Result ReplacingFileWriter::Open(std::u16string_view path)
{
    if (IsOpen()) {
        return E_UNEXPECTED;
    }
    std::string target;
    if (!ToSystemPath(path, target)) {
        return E_HANDLE;
    }
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Writing through a symlink replaces what it points to, not the link itself.
        if (char* resolved = ::realpath(target.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists &&
        (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)) {
        return E_HANDLE;
    }
    RemoveStaleTemporaries(FolderOf(target));
    int fd = -1;
    std::string temporary;
    for (unsigned attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = TemporaryName(target, attempt);
        fd = Calls().open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return E_HANDLE;
    }
    if (exists) {
        // Best effort: the new file keeps the owner and the rights of the one it replaces. Where
        // the owner cannot be kept (another user's file), the group is; where not even that, the
        // rights the old file gave its group are not handed to the group of ours.
        mode_t mode = st.st_mode & 07777;
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 &&
            ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
            mode &= ~static_cast<mode_t>(S_IRWXG);
        }
        (void)::fchmod(fd, mode);
    }
    fd_ = fd;
    written_ = 0;
    started_ = 0;
    waited_ = 0;
    streaming_ = true;
    target_ = std::move(target);
    temporary_ = std::move(temporary);
    folder_ = FolderOf(target_);
    return S_OK;
}

Result ReplacingFileWriter::Write(const void* data, size_t size)
{
    if (!IsOpen()) {
        return E_HANDLE;
    }
    if (size == 0) {
        return S_OK;
    }
    if (!data) {
        return E_INVALIDARG;
    }
    if (!WriteFully(fd_, static_cast<const uint8_t*>(data), size)) {
        Abandon();
        return E_FAIL;
    }
    written_ += size;
    if (streaming_ && written_ - started_ >= kWritebackBytes && Failed(StreamWriteback())) {
        Abandon();
        return E_FAIL;
    }
    return S_OK;
}

Result ReplacingFileWriter::StreamWriteback()
{
    // The disk starts on what was written since the last call, the window before it is waited
    // for and dropped from the page cache. A large file is then on the disk when it is complete
    // (Commit's fsync finds little left), and it is written through a small set of cache pages
    // instead of as much fresh memory as the file is long.
    const uint64_t end = written_ & ~(kWritebackBytes - 1);
    auto call = [&](uint64_t from, uint64_t to, unsigned flags) {
        return Calls().syncRange(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                                 flags);
    };
    if (call(started_, end, SYNC_FILE_RANGE_WRITE) != 0) {
        // Not to be had here: Commit's fsync does all the writing, and reports its errors (only
        // waiting takes them from the file).
        streaming_ = false;
        return S_OK;
    }
    if (started_ > waited_) {
        // Waiting takes the writing's error from the file, which fsync would then no longer
        // see: any failure here is the save's failure.
        if (call(waited_, started_,
                 SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                     SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            return E_FAIL;
        }
        (void)::posix_fadvise(fd_, static_cast<off_t>(waited_),
                              static_cast<off_t>(started_ - waited_), POSIX_FADV_DONTNEED);
        waited_ = started_;
    }
    started_ = end;
    return S_OK;
}

Result ReplacingFileWriter::Commit()
{
    if (!IsOpen()) {
        return E_HANDLE;
    }
    if (Calls().fsync(fd_) != 0) {
        Abandon();
        return E_FAIL;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 || Calls().rename(temporary_.c_str(), target_.c_str()) != 0) {
        ::unlink(temporary_.c_str());
        return E_FAIL;
    }
    // The rename itself reaches the disk only with the folder; a folder that cannot be synced
    // (some file systems refuse) does not undo a replacement that has already happened.
    const int folder = Calls().open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (folder >= 0) {
        (void)Calls().fsync(folder);
        ::close(folder);
    }
    return S_OK;
}

void ReplacingFileWriter::Abandon()
{
    if (!IsOpen()) {
        return;
    }
    ::close(fd_);
    fd_ = -1;
    ::unlink(temporary_.c_str());
}

} // namespace base
