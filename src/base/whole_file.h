// Whole-file operations of the parameter files and the recorder: size, existence, reading a file
// whole and replacing a file whole. Paths are the program's UTF-16 texts (a `FileDialogHelper`'s
// full path); they are handed to the system as UTF-8. No Qt. Every function may be called from
// any thread; the system-call table below is process-wide and meant for tests only.
#pragma once

#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace base {

// Size of the regular file at path (a symlink is followed); 0 when there is no such file or the
// entry is not a regular file (a folder, a device, a pipe).
uint64_t GetFileSize(std::u16string_view path);

// S_OK when something exists at path (file or folder, a symlink followed), else E_HANDLE.
Result FileExists(std::u16string_view path);

// Reads the whole regular file at path into data. The file is opened for reading only, so a
// write-protected file is readable.
//  E_OUTOFMEMORY  missing or empty file, a size whose low 32 bits are 0xFFFFFFFF or 0, or the
//                 memory could not be had;
//  E_HANDLE       the file cannot be opened;
//  E_FAIL         a read error or fewer bytes than the size (the file shrank meanwhile).
// Once the size is known and the memory allocated, data holds exactly size bytes whatever the
// result (zero where nothing was read); before that it is empty.
// With maxSize, a file longer than maxSize is refused with E_OUTOFMEMORY before any memory is
// taken or anything read. The size is taken from the directory entry and checked again on the
// open file, which is opened without waiting (a FIFO put in the file's place is refused).
Result ReadWholeFile(std::u16string_view path, std::vector<uint8_t>& data,
                     uint64_t maxSize = UINT64_MAX);

// Replaces the file at path with size bytes from data, or creates it. The old file is replaced
// only once the new contents are complete and on disk (temporary file in the same folder, fsync,
// rename, fsync of the folder); on any failure the old file is left byte for byte as it was and
// no temporary file stays behind. A symlink at path is followed: its target is replaced. The new
// file keeps the permission bits of the file it replaces. Temporary files that a killed save of
// this program left in the folder (the same name pattern, a process that no longer runs, this
// user's) are removed first.
//  E_UNEXPECTED  size 0;
//  E_INVALIDARG  data null;
//  E_HANDLE      the file cannot be created: no such folder, no right to write the folder, path
//                names a folder, or the existing file is write-protected;
//  E_FAIL        a write, fsync or the rename failed.
Result WriteWholeFile(std::u16string_view path, const void* data, size_t size);
inline Result WriteWholeFile(std::u16string_view path, std::span<const uint8_t> data)
{
    return WriteWholeFile(path, data.data(), data.size());
}

// A file written piece by piece that replaces the file at its path only when committed; the
// streaming form of WriteWholeFile, with the same rules and results. Abandoning (or destroying
// an uncommitted writer) removes the temporary file and leaves the old file untouched.
// One thread at a time.
class ReplacingFileWriter {
public:
    ReplacingFileWriter() = default;
    ~ReplacingFileWriter();
    ReplacingFileWriter(const ReplacingFileWriter&) = delete;
    ReplacingFileWriter& operator=(const ReplacingFileWriter&) = delete;

    // Creates the temporary file next to path. S_OK, or E_HANDLE (see WriteWholeFile);
    // E_UNEXPECTED while another file is open in this writer.
    Result Open(std::u16string_view path);
    // Appends size bytes. E_FAIL on a write error (the writer is then abandoned), E_HANDLE when
    // not open, E_INVALIDARG for null data with a size. A long file goes to the disk while it is
    // written, 8 MiB at a time, and does not stay in the page cache; an error of that writing is
    // a write error too.
    Result Write(const void* data, size_t size);
    // fsync, rename over the target, fsync of the folder. S_OK when the file is in place; E_FAIL
    // when it is not (the writer is then abandoned); E_HANDLE when not open.
    Result Commit();
    void Abandon();
    bool IsOpen() const { return fd_ >= 0; }

private:
    // Every 8 MiB written, the disk is started on them and the 8 MiB before are waited for.
    static constexpr uint64_t kWritebackBytes = uint64_t{8} << 20;
    Result StreamWriteback();

    int fd_ = -1;
    uint64_t written_ = 0; // bytes written so far
    uint64_t started_ = 0; // bytes below this are being written to the disk
    uint64_t waited_ = 0;  // bytes below this are on the disk
    bool streaming_ = true;
    std::string target_;    // UTF-8 path that is replaced
    std::string temporary_; // UTF-8 path of the file being written
    std::string folder_;
};

// Test seam: every system call of the functions above goes through this table, so that a test
// can make, say, the third write fail with ENOSPC. Members left null use the real call.
struct FileSystemCalls {
    int (*open)(const char* path, int flags, mode_t mode) = nullptr;
    ssize_t (*read)(int fd, void* buffer, size_t size) = nullptr;
    ssize_t (*write)(int fd, const void* buffer, size_t size) = nullptr;
    int (*fsync)(int fd) = nullptr;
    int (*rename)(const char* from, const char* to) = nullptr;
    int (*syncRange)(int fd, off_t offset, off_t size, unsigned flags) = nullptr; // sync_file_range
};
// Installs calls (copied); nullptr restores the real calls. Not for use while files are written.
void SetFileSystemCalls(const FileSystemCalls* calls);

} // namespace base
