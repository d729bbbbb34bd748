#include "base/whole_file.h"

#include "platform/text_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// State of the injected system calls; reset by each test's fixture.
struct Injection {
    int failWriteNumber = 0; // 1-based number of the write that fails, 0 for none
    int writes = 0;
    size_t maxWrite = SIZE_MAX; // bytes one write takes at most
    bool failFsync = false;
    bool failRename = false;
    bool failOpen = false;
    int lastOpenFlags = -1;
    size_t maxRead = SIZE_MAX;
    struct SyncRange {
        off_t offset, size;
        unsigned flags;
    };
    std::vector<SyncRange> syncRanges; // the sync_file_range calls, in order
    int failStartErrno = 0;            // for the calls that only start the writing
    int failWaitErrno = 0;             // for the calls that wait
};
Injection gInjection;

ssize_t InjectedWrite(int fd, const void* buffer, size_t size)
{
    if (++gInjection.writes == gInjection.failWriteNumber) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, buffer, std::min(size, gInjection.maxWrite));
}

int InjectedFsync(int fd)
{
    if (gInjection.failFsync) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

int InjectedRename(const char* from, const char* to)
{
    if (gInjection.failRename) {
        errno = EXDEV;
        return -1;
    }
    return ::rename(from, to);
}

int InjectedOpen(const char* path, int flags, mode_t mode)
{
    gInjection.lastOpenFlags = flags;
    if (gInjection.failOpen) {
        errno = EACCES;
        return -1;
    }
    return ::open(path, flags, mode);
}

int InjectedSyncRange(int fd, off_t offset, off_t size, unsigned flags)
{
    gInjection.syncRanges.push_back({offset, size, flags});
    const int fail =
        flags == SYNC_FILE_RANGE_WRITE ? gInjection.failStartErrno : gInjection.failWaitErrno;
    if (fail != 0) {
        errno = fail;
        return -1;
    }
    return ::sync_file_range(fd, offset, size, flags);
}

ssize_t InjectedRead(int fd, void* buffer, size_t size)
{
    return ::read(fd, buffer, std::min(size, gInjection.maxRead));
}

class WholeFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/q5-whole-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        gInjection = Injection{};
    }
    void TearDown() override
    {
        base::SetFileSystemCalls(nullptr);
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    void Inject()
    {
        base::FileSystemCalls calls;
        calls.open = InjectedOpen;
        calls.read = InjectedRead;
        calls.write = InjectedWrite;
        calls.fsync = InjectedFsync;
        calls.rename = InjectedRename;
        calls.syncRange = InjectedSyncRange;
        base::SetFileSystemCalls(&calls);
    }
    std::u16string Path(const std::string& name) const { return FromUtf8((dir_ / name).string()); }
    void Put(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    std::string Get(const std::string& name) const
    {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t EntryCount() const
    {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }

    fs::path dir_;
};

std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST_F(WholeFileTest, SizeAndExistenceOfFilesFoldersAndMissingEntries)
{
    Put("five", "12345");
    fs::create_directory(dir_ / "folder");
    EXPECT_EQ(base::GetFileSize(Path("five")), 5u);
    EXPECT_EQ(base::FileExists(Path("five")), S_OK);
    EXPECT_EQ(base::GetFileSize(Path("folder")), 0u);
    EXPECT_EQ(base::FileExists(Path("folder")), S_OK);
    EXPECT_EQ(base::GetFileSize(Path("missing")), 0u);
    EXPECT_EQ(base::FileExists(Path("missing")), E_HANDLE);
    EXPECT_EQ(base::FileExists(u""), E_HANDLE);
    // A text with an embedded terminator must not name the shorter path before it.
    EXPECT_EQ(base::FileExists(Path("five") + u'\0' + u"x"), E_HANDLE);
}

TEST_F(WholeFileTest, ReadGivesTheContentsOrTheCaseOfFailure)
{
    Put("data", std::string("a\0b\xff", 4));
    Put("empty", "");
    fs::create_directory(dir_ / "folder");
    std::vector<uint8_t> data{1, 2, 3};
    EXPECT_EQ(base::ReadWholeFile(Path("data"), data), S_OK);
    EXPECT_EQ(data, Bytes(std::string("a\0b\xff", 4)));
    struct Case {
        const char* name;
        Result expected;
    };
    for (const Case& c : {Case{"missing", E_OUTOFMEMORY}, Case{"empty", E_OUTOFMEMORY},
                          Case{"folder", E_OUTOFMEMORY}}) {
        data = {1};
        EXPECT_EQ(base::ReadWholeFile(Path(c.name), data), c.expected) << c.name;
        EXPECT_TRUE(data.empty()) << c.name;
    }
}

TEST_F(WholeFileTest, WriteProtectedFileIsReadableAndOpenedForReadingOnly)
{
    // Guards against opening for writing too, which refuses write-protected files.
    Put("protected", "kept");
    fs::permissions(dir_ / "protected", fs::perms::owner_read | fs::perms::group_read);
    Inject();
    std::vector<uint8_t> data;
    EXPECT_EQ(base::ReadWholeFile(Path("protected"), data), S_OK);
    EXPECT_EQ(data, Bytes("kept"));
    EXPECT_EQ(gInjection.lastOpenFlags & O_ACCMODE, O_RDONLY);
}

TEST_F(WholeFileTest, UnopenableFileGivesHandleErrorWithTheBlockHandedOut)
{
    Put("data", "123456");
    Inject();
    gInjection.failOpen = true;
    std::vector<uint8_t> data;
    EXPECT_EQ(base::ReadWholeFile(Path("data"), data), E_HANDLE);
    EXPECT_EQ(data, std::vector<uint8_t>(6, 0));
    if (::geteuid() != 0) { // root reads any file, so only a real user sees the denial
        base::SetFileSystemCalls(nullptr);
        fs::permissions(dir_ / "data", fs::perms::none);
        EXPECT_EQ(base::ReadWholeFile(Path("data"), data), E_HANDLE);
    }
}

TEST_F(WholeFileTest, PiecewiseReadsAreJoinedAndAFileThatShrankIsAShortRead)
{
    Put("data", "0123456789");
    Inject();
    gInjection.maxRead = 3;
    std::vector<uint8_t> data;
    EXPECT_EQ(base::ReadWholeFile(Path("data"), data), S_OK);
    EXPECT_EQ(data, Bytes("0123456789"));
    // The file "ends" at once: the size taken from the entry is not met.
    base::FileSystemCalls calls;
    calls.read = [](int, void*, size_t) -> ssize_t { return 0; };
    base::SetFileSystemCalls(&calls);
    EXPECT_EQ(base::ReadWholeFile(Path("data"), data), E_FAIL);
    EXPECT_EQ(data.size(), 10u);
}

TEST_F(WholeFileTest, WriteCreatesAndReplacesWholly)
{
    EXPECT_EQ(base::WriteWholeFile(Path("new"), Bytes("first version, long")), S_OK);
    EXPECT_EQ(Get("new"), "first version, long");
    // A shorter file replaces a longer one without leaving its tail.
    EXPECT_EQ(base::WriteWholeFile(Path("new"), Bytes("second")), S_OK);
    EXPECT_EQ(Get("new"), "second");
    EXPECT_EQ(EntryCount(), 1u);
}

TEST_F(WholeFileTest, WriteRefusesBadArgumentsAndUncreatableFiles)
{
    const uint8_t byte = 7;
    fs::create_directory(dir_ / "folder");
    EXPECT_EQ(base::WriteWholeFile(Path("x"), &byte, 0), E_UNEXPECTED);
    EXPECT_EQ(base::WriteWholeFile(Path("x"), nullptr, 1), E_INVALIDARG);
    EXPECT_EQ(base::WriteWholeFile(Path("no/such/folder/x"), &byte, 1), E_HANDLE);
    EXPECT_EQ(base::WriteWholeFile(Path("folder"), &byte, 1), E_HANDLE);
    EXPECT_EQ(base::WriteWholeFile(u"", &byte, 1), E_HANDLE);
    EXPECT_EQ(EntryCount(), 1u);
}

TEST_F(WholeFileTest, InterruptedSaveLeavesTheOldFileAndNoTemporaryFile)
{
    // Guards against writing over the old file in place, which a failure in the middle destroys.
    const std::string old = "the saved parameters";
    const std::vector<uint8_t> replacement = Bytes("a new, longer set of parameters");
    Put("params.vrkd", old);
    Inject();
    gInjection.maxWrite = 8; // four writes for the replacement
    for (int n = 1; n <= 4; ++n) {
        gInjection.writes = 0;
        gInjection.failWriteNumber = n;
        EXPECT_EQ(base::WriteWholeFile(Path("params.vrkd"), replacement), E_FAIL) << n;
        EXPECT_EQ(Get("params.vrkd"), old) << n;
        EXPECT_EQ(EntryCount(), 1u) << n;
    }
    gInjection.failWriteNumber = 0;
    gInjection.failFsync = true;
    EXPECT_EQ(base::WriteWholeFile(Path("params.vrkd"), replacement), E_FAIL);
    gInjection.failFsync = false;
    gInjection.failRename = true;
    EXPECT_EQ(base::WriteWholeFile(Path("params.vrkd"), replacement), E_FAIL);
    EXPECT_EQ(Get("params.vrkd"), old);
    EXPECT_EQ(EntryCount(), 1u);
    gInjection.failRename = false;
    EXPECT_EQ(base::WriteWholeFile(Path("params.vrkd"), replacement), S_OK);
    EXPECT_EQ(Get("params.vrkd"), "a new, longer set of parameters");
}

// A long file is handed to the disk 8 MiB at a time while it is written, each window waited for
// one window later. Waiting takes a writing error from the file, so that fsync would no longer
// report it: such an error must fail the save itself.
TEST_F(WholeFileTest, LongFileGoesToTheDiskWhileWrittenAndItsErrorsFailTheSave)
{
    constexpr off_t kMiB = off_t{1} << 20;
    constexpr unsigned kWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    std::vector<uint8_t> piece(3 * kMiB); // pieces that do not end on a window
    for (size_t i = 0; i < piece.size(); ++i) {
        piece[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    }
    auto save = [&](int pieces) {
        base::ReplacingFileWriter writer;
        Result r = writer.Open(Path("rec"));
        for (int i = 0; i < pieces && r == S_OK; ++i) {
            r = writer.Write(piece.data(), piece.size());
        }
        return r == S_OK ? writer.Commit() : r;
    };
    Put("rec", "the old recording");
    Inject();

    ASSERT_EQ(save(9), S_OK); // 27 MiB
    const std::vector<Injection::SyncRange> expected = {
        {0, 8 * kMiB, SYNC_FILE_RANGE_WRITE},         // after 9 MiB
        {8 * kMiB, 8 * kMiB, SYNC_FILE_RANGE_WRITE},  // after 18 MiB
        {0, 8 * kMiB, kWait},                         //
        {16 * kMiB, 8 * kMiB, SYNC_FILE_RANGE_WRITE}, // after 24 MiB
        {8 * kMiB, 8 * kMiB, kWait},                  //
    };
    ASSERT_EQ(gInjection.syncRanges.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(gInjection.syncRanges[i].offset, expected[i].offset) << i;
        EXPECT_EQ(gInjection.syncRanges[i].size, expected[i].size) << i;
        EXPECT_EQ(gInjection.syncRanges[i].flags, expected[i].flags) << i;
    }
    std::string whole;
    for (int i = 0; i < 9; ++i) {
        whole.append(piece.begin(), piece.end());
    }
    EXPECT_EQ(Get("rec"), whole);

    Put("rec", "the old recording");
    gInjection.failWaitErrno = EIO;
    EXPECT_EQ(save(9), E_FAIL);
    EXPECT_EQ(Get("rec"), "the old recording");
    EXPECT_EQ(EntryCount(), 1u);

    // Without the call (a file system that refuses it), fsync does all the writing.
    gInjection = Injection{};
    gInjection.failStartErrno = EINVAL;
    ASSERT_EQ(save(9), S_OK);
    EXPECT_EQ(gInjection.syncRanges.size(), 1u);
    EXPECT_EQ(Get("rec"), whole);
}

TEST_F(WholeFileTest, ReplacementKeepsRightsAndWritesThroughSymlinks)
{
    Put("target", "old");
    fs::permissions(dir_ / "target",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(dir_ / "target", dir_ / "link");
    EXPECT_EQ(base::WriteWholeFile(Path("link"), Bytes("new")), S_OK);
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(Get("target"), "new");
    EXPECT_EQ(fs::status(dir_ / "target").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(WholeFileTest, WriteProtectedFileIsNotReplaced)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write any file";
    }
    Put("protected", "kept");
    fs::permissions(dir_ / "protected", fs::perms::owner_read);
    EXPECT_EQ(base::WriteWholeFile(Path("protected"), Bytes("lost")), E_HANDLE);
    EXPECT_EQ(Get("protected"), "kept");
}

TEST_F(WholeFileTest, UncommittedWriterLeavesNothingBehind)
{
    Put("rec", "recording");
    {
        base::ReplacingFileWriter writer;
        ASSERT_EQ(writer.Open(Path("rec")), S_OK);
        EXPECT_EQ(writer.Open(Path("rec")), E_UNEXPECTED);
        EXPECT_EQ(writer.Write("abc", 3), S_OK);
        EXPECT_EQ(EntryCount(), 2u);
    }
    EXPECT_EQ(Get("rec"), "recording");
    EXPECT_EQ(EntryCount(), 1u);

    base::ReplacingFileWriter writer;
    EXPECT_EQ(writer.Write("abc", 3), E_HANDLE);
    ASSERT_EQ(writer.Open(Path("rec")), S_OK);
    EXPECT_EQ(writer.Write("head", 4), S_OK);
    EXPECT_EQ(writer.Write("tail", 4), S_OK);
    EXPECT_EQ(writer.Commit(), S_OK);
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(Get("rec"), "headtail");
    EXPECT_EQ(EntryCount(), 1u);
}

// A save killed halfway (here: a child process that dies with its writer open) leaves its
// temporary file; the next save into the folder removes it, and only files of that pattern
// whose process is gone.
TEST_F(WholeFileTest, NextSaveRemovesTemporaryFilesOfKilledSaves)
{
    Put("rec", "recording");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        base::ReplacingFileWriter writer;
        if (writer.Open(Path("rec")) != S_OK || writer.Write("part", 4) != S_OK) {
            _exit(1);
        }
        ::raise(SIGKILL); // as a kill during the closing save: no destructor runs
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(EntryCount(), 2u); // the killed save's temporary file

    const std::string dead = std::to_string(child);
    const std::string self = std::to_string(::getpid());
    // Names of the pattern whose process is gone, and what must stay.
    Put(".rec." + dead + "-17.tmp", "stale");
    Put(".other.vrkd." + dead + "-4.tmp", "stale");
    const std::vector<std::string> kept = {
        ".rec." + self + "-5.tmp", // this process: a save may be running on another thread
        ".rec.1-5.tmp",            // a process that runs
        "rec." + dead + "-5.tmp",  // no leading dot
        ".rec." + dead + ".tmp",   // no tag
        ".rec." + dead + "-5.tmp.old",
        "." + dead + "-5.tmp", // no name part
        "notes.txt",
    };
    for (const std::string& name : kept) {
        Put(name, "kept");
    }
    fs::create_directory(dir_ / (".folder." + dead + "-6.tmp"));
    fs::create_symlink(dir_ / "notes.txt", dir_ / (".link." + dead + "-7.tmp"));

    // A save elsewhere does not look into this folder.
    const fs::path elsewhere = dir_ / "sub";
    fs::create_directory(elsewhere);
    ASSERT_EQ(base::WriteWholeFile(FromUtf8((elsewhere / "x").string()), Bytes("x")), S_OK);
    EXPECT_TRUE(fs::exists(dir_ / (".rec." + dead + "-17.tmp")));

    ASSERT_EQ(base::WriteWholeFile(Path("params.vrkd"), Bytes("params")), S_OK);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {"rec", "params.vrkd", "sub", ".folder." + dead + "-6.tmp",
                                     ".link." + dead + "-7.tmp"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(Get("rec"), "recording");
}

} // namespace
