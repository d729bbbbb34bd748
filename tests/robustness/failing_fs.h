// Ways to make a save fail: the n-th write, fsync or rename through the whole-file seam, a small
// tmpfs filled to the last pages, and a read-only folder. Plus folder images, to see that a
// failed save left every byte and every name as it was.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/whole_file.h"
#include "tests/support/temp_folder.h"

namespace robust {

namespace fs = std::filesystem;

inline std::vector<uint8_t> ReadBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteBytes(const fs::path& p, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << p;
}

// Every regular file below folder by its relative path, with its bytes; folders by their path
// with a trailing slash. Two equal images mean nothing was changed, added or left behind.
using FolderImage = std::map<std::string, std::vector<uint8_t>>;
inline FolderImage ImageOf(const fs::path& folder)
{
    FolderImage image;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_directory()) {
            image[name + "/"] = {};
        } else {
            image[name] = ReadBytes(entry.path());
        }
    }
    return image;
}

// What differs between two images, one line per name ("" when they are equal), so that a
// failure shows names and sizes rather than bytes.
inline std::string Difference(const FolderImage& before, const FolderImage& after)
{
    std::string out;
    for (const auto& [name, bytes] : before) {
        const auto it = after.find(name);
        if (it == after.end()) {
            out += "gone: " + name + "\n";
        } else if (it->second != bytes) {
            out += "changed: " + name + " (" + std::to_string(bytes.size()) + " -> " +
                   std::to_string(it->second.size()) + " bytes)\n";
        }
    }
    for (const auto& [name, bytes] : after) {
        if (!before.count(name)) {
            out += "left behind: " + name + "\n";
        }
    }
    return out;
}

inline std::string MakeTempFolder(const char* tag)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return ::mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
}

inline void RemoveContents(const fs::path& folder)
{
    for (const auto& entry : fs::directory_iterator(folder)) {
        fs::remove_all(entry.path());
    }
}

inline constexpr size_t kPage = 4096;

// A tmpfs of a few pages on a fresh folder. Mounting needs root (CAP_SYS_ADMIN); without it
// Mounted() is false and Why() says so, for GTEST_SKIP.
class SmallTmpfs {
public:
    explicit SmallTmpfs(size_t bytes = 64 * 1024) : path_(MakeTempFolder("q5tmpfs"))
    {
        if (path_.empty()) {
            why_ = "no temporary folder";
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallTmpfs()
    {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
        if (!path_.empty()) {
            ::rmdir(path_.c_str());
        }
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }
    const fs::path& Path() const { return path_; }

    // Fills the file system with the file "zz-filler" until only freePages pages are left.
    // The filler is part of folder images, and unchanged by anything that fails for lack of room.
    bool Fill(size_t freePages)
    {
        const fs::path filler = path_ / "zz-filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            return false;
        }
        const std::vector<char> page(kPage, 'f');
        off_t size = 0;
        for (;;) {
            const ssize_t n = ::write(fd, page.data(), page.size());
            if (n <= 0) {
                break;
            }
            size += n;
        }
        const bool full = errno == ENOSPC;
        size -= size % static_cast<off_t>(kPage);
        const off_t keep = size - static_cast<off_t>(freePages * kPage);
        const bool ok = full && keep >= 0 && ::ftruncate(fd, keep) == 0;
        ::close(fd);
        return ok;
    }

    bool MakeReadOnly()
    {
        return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    bool MakeWritable()
    {
        return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT, nullptr) == 0;
    }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string why_;
};

// A folder nobody may write into. Access rights do not stop root, so as root it is a tmpfs
// remounted read-only (EROFS stops root too); otherwise a plain folder with mode 0555 whose
// files have mode 0444. Fill it through Path() first, then Protect().
class ReadOnlyFolder {
public:
    ReadOnlyFolder()
    {
        if (::geteuid() == 0) {
            tmpfs_ = std::make_unique<SmallTmpfs>(1024 * 1024);
            if (!tmpfs_->Mounted()) {
                why_ =
                    "running as root, where only a read-only mount stops writes: " + tmpfs_->Why();
            }
            path_ = tmpfs_->Path();
        } else {
            plain_ = std::make_unique<TempFolder>();
            path_ = plain_->Path();
        }
    }
    ~ReadOnlyFolder()
    {
        if (plain_) {
            std::error_code ignored;
            fs::permissions(path_, fs::perms::owner_all, ignored);
        }
    }
    bool Usable() const { return why_.empty(); }
    const std::string& Why() const { return why_; }
    const fs::path& Path() const { return path_; }

    bool Protect()
    {
        if (tmpfs_) {
            return tmpfs_->MakeReadOnly();
        }
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(path_)) {
            if (entry.is_regular_file()) {
                fs::permissions(
                    entry.path(),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, error);
            } else if (entry.is_directory()) {
                fs::permissions(entry.path(),
                                fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec,
                                error);
            }
        }
        fs::permissions(path_,
                        fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                        error);
        return !error;
    }
    // Undoes Protect, so that the folder can be cleaned.
    void Unprotect()
    {
        if (tmpfs_) {
            tmpfs_->MakeWritable();
            return;
        }
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, ignored);
        for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
            fs::permissions(entry.path(),
                            entry.is_directory() ? fs::perms::owner_all
                                                 : fs::perms::owner_read | fs::perms::owner_write,
                            ignored);
        }
    }

private:
    std::unique_ptr<SmallTmpfs> tmpfs_;
    std::unique_ptr<TempFolder> plain_;
    fs::path path_;
    std::string why_;
};

// The whole-file seam set to fail: the write numbered failWrite (1-based, 0 for none) with
// ENOSPC, every write short (half of what was asked, so that one save makes many writes), the
// fsync numbered failFsync with EIO, or every rename with EIO. One installed at a time.
struct FailurePlan {
    int failWrite = 0;
    bool shortWrites = false;
    int failFsync = 0;
    bool failRename = false;
};

class FailingCalls {
public:
    explicit FailingCalls(FailurePlan plan)
    {
        State() = {plan, 0, 0};
        base::FileSystemCalls calls;
        calls.write = &Write;
        calls.fsync = &Fsync;
        calls.rename = &Rename;
        base::SetFileSystemCalls(&calls);
    }
    ~FailingCalls() { base::SetFileSystemCalls(nullptr); }
    FailingCalls(const FailingCalls&) = delete;
    FailingCalls& operator=(const FailingCalls&) = delete;

    int Writes() const { return State().writes; }
    // True when the planned failure happened.
    bool Struck() const
    {
        const auto& s = State();
        return (s.plan.failWrite > 0 && s.writes >= s.plan.failWrite) ||
               (s.plan.failFsync > 0 && s.fsyncs >= s.plan.failFsync) || s.plan.failRename;
    }

private:
    struct Counters {
        FailurePlan plan;
        int writes;
        int fsyncs;
    };
    static Counters& State()
    {
        static Counters counters{};
        return counters;
    }
    static ssize_t Write(int fd, const void* data, size_t size)
    {
        Counters& s = State();
        if (++s.writes == s.plan.failWrite) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, s.plan.shortWrites && size > 1 ? size / 2 : size);
    }
    static int Fsync(int fd)
    {
        Counters& s = State();
        if (++s.fsyncs == s.plan.failFsync) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    }
    static int Rename(const char* from, const char* to)
    {
        if (State().plan.failRename) {
            errno = EIO;
            return -1;
        }
        return ::rename(from, to);
    }
};

} // namespace robust
