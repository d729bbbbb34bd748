/*
 * Tests saving and loading of recordings, from the exact bytes of the format to damaged, shortened
 * and foreign files. Most tests fill a RecorderChannels through AddChannel, save it into a
 * temporary folder, change the bytes if the case needs it, and load the result into a second
 * recorder to compare. The sizes they expect follow from one layout: a file header of 1024 bytes,
 * then for each chunk a head of 32 bytes, a store header of 1024 and 16 bytes per sample. Failing
 * writes come from functions put in place of the system calls, whose counters and flags are
 * globals that SeamGuard resets.
 */
#include "recorder/recording_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "base/day_number.h"
#include "platform/text_codec.h"
#include "tests/recorder/expect_same_bins.h"
#include "tests/support/temp_folder.h"

namespace {

// A whole day number, so midnight; the path test at the end adds its time of day to it.
constexpr double kT = 736758.0;
constexpr double kSecond = 1.0 / 86400.0;

// Turns a file system path into the form the recording functions take. Some tests leave out the
// extension on purpose: "run" ends up as run.rec.
base::FileDialogHelper PathOf(const std::filesystem::path& p)
{
    base::FileDialogHelper path;
    base::SetFullPath(path, FromUtf8(p.string()));
    return path;
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The stream is closed on return, so a load that follows sees the new
// bytes.
void WriteBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Adds a channel with n samples one second apart from start; the values tell the samples apart.
int AddChannel(RecorderChannels& channels, const std::u16string& serial, int n, double start,
               float base = 0.0f)
{
    ChannelParameterBlock block = DefaultBlock();
    // Wide enough for every value the tests append, so the range plays no part in the comparisons.
    block.rangeFrom = -1e6f;
    block.rangeTo = 1e6f;
    SetScaleName(block, u"Temp");
    RecorderChannelDescription d;
    EXPECT_EQ(DescriptionFromDevice(serial, u"VRKD", {&block, 1}, 0, d), S_OK);
    const int slot = channels.AnnounceChannel(d);
    EXPECT_GE(slot, 0);
    for (int i = 0; i < n; ++i) {
        // Each time is computed from start rather than from the previous sample, so rounding does
        // not add up over long channels.
        EXPECT_EQ(channels.Store(slot)->AppendSample(base + static_cast<float>(i), 0,
                                                     start + i * kSecond),
                  S_OK);
    }
    return slot;
}

std::vector<RecorderSample> SamplesOf(const RecorderDataStore& store)
{
    std::vector<RecorderSample> out;
    for (int i = 0; i < store.SampleCount(); ++i) {
        out.push_back(store.SampleAt(static_cast<size_t>(i)));
    }
    return out;
}

// Reads a header field in the byte order of the machine. Copying the bytes avoids an unaligned
// access; the caller must keep offset + 4 within the vector.
uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}
void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v)
{
    std::memcpy(bytes.data() + offset, &v, 4);
}

class RecordingFileTest : public ::testing::Test {
protected:
    // A recorder with three channels of 10, 20 and 30 samples.
    void FillThree(RecorderChannels& channels)
    {
        AddChannel(channels, u"A", 10, kT, 100);
        AddChannel(channels, u"B", 20, kT, 200);
        AddChannel(channels, u"C", 30, kT, 300);
    }
    int TotalSamples(const RecorderChannels& channels)
    {
        int n = 0;
        for (int i = 0; i < channels.ChannelCount(); ++i) {
            // A slot can be without a store, and then adds nothing.
            n += channels.Store(i) ? channels.Store(i)->SampleCount() : 0;
        }
        return n;
    }

    // Must stay declared before file_, whose initializer uses it.
    TempFolder folder_;
    std::filesystem::path file_ = folder_ / "run.rec";
};

TEST_F(RecordingFileTest, EmptyRecorderSavesTheFileHeaderOnly)
{
    RecorderChannels channels;
    // Taken before the save, as the lower bound for the creation time in the header.
    const double before = base::Now();
    ASSERT_EQ(SaveRecording(channels, PathOf(folder_ / "run")), S_OK);
    const std::vector<uint8_t> bytes = ReadBytes(file_);
    ASSERT_EQ(bytes.size(), 1024u);
    RecordingFileHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(std::u16string(header.text), kRecordingFileText);
    EXPECT_EQ(header.magic, kRecordingFileMagic);
    EXPECT_EQ(header.version, kRecordingFileVersion);
    EXPECT_GE(header.created, before);
    EXPECT_EQ(header.modified, header.created);
    // The whole folder is listed, so a temporary file left behind by the save would show up here.
    EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"run.rec"});
}

TEST_F(RecordingFileTest, ThreeChannelsRoundTrip)
{
    RecorderChannels channels;
    FillThree(channels);
    ASSERT_EQ(SaveRecording(channels, PathOf(file_)), S_OK);
    const std::vector<uint8_t> bytes = ReadBytes(file_);
    // 1024 for the file header, 3 * 1056 for the chunk and store headers and 60 * 16 for the
    // samples make 5152.
    ASSERT_EQ(bytes.size(), 5152u);
    // The fields of the first chunk head in order: magic, size of one sample record, total size
    // including the head itself, size of the store header, size of the sample data. For ten
    // samples that is 32 + 1024 + 160 = 1216 in total.
    EXPECT_EQ(U32At(bytes, 1024), kRecordingChunkMagic);
    EXPECT_EQ(U32At(bytes, 1024 + 4), 16u);
    EXPECT_EQ(U32At(bytes, 1024 + 8), 32u + 1024u + 160u);
    EXPECT_EQ(U32At(bytes, 1024 + 12), 1024u);
    EXPECT_EQ(U32At(bytes, 1024 + 16), 160u);
    EXPECT_EQ(U32At(bytes, 1024 + 32 + 544), 10u) << "the store header's count";

    RecorderChannels loaded;
    RecordingLoadReport report;
    ASSERT_EQ(LoadRecording(loaded, PathOf(file_), &report), S_OK);
    EXPECT_EQ(report.chunksLoaded, 3);
    // The normal way for a load to end: no further bytes after a complete chunk.
    EXPECT_EQ(report.stop, kRecordingEndOfData);
    ASSERT_EQ(loaded.ChannelCount(), 3);
    for (int slot = 0; slot < 3; ++slot) {
        const RecorderDataStore& a = *channels.Store(slot);
        const RecorderDataStore& b = *loaded.Store(slot);
        const RecorderStoreHeader ha = a.Header();
        const RecorderStoreHeader hb = b.Header();
        // Compares the raw headers, so a field added to them later is covered without a change
        // here.
        EXPECT_EQ(std::memcmp(&ha, &hb, sizeof ha), 0) << "slot " << slot;
        // A loaded store has room for just its samples.
        EXPECT_EQ(b.Capacity(), b.SampleCount());
        const auto sa = SamplesOf(a);
        const auto sb = SamplesOf(b);
        ASSERT_EQ(sa.size(), sb.size());
        EXPECT_EQ(std::memcmp(sa.data(), sb.data(), sa.size() * sizeof sa[0]), 0);
    }
}

TEST_F(RecordingFileTest, LoadingTwiceDoublesEveryChannel)
{
    RecorderChannels channels;
    FillThree(channels);
    ASSERT_EQ(SaveRecording(channels, PathOf(file_)), S_OK);
    RecorderChannels loaded;
    ASSERT_EQ(LoadRecording(loaded, PathOf(file_)), S_OK);
    ASSERT_EQ(LoadRecording(loaded, PathOf(file_)), S_OK);
    ASSERT_EQ(loaded.ChannelCount(), 3);
    const int expected[] = {20, 40, 60};
    for (int slot = 0; slot < 3; ++slot) {
        const auto s = SamplesOf(*loaded.Store(slot));
        ASSERT_EQ(static_cast<int>(s.size()), expected[slot]);
        // The second load must merge by time, not append: the two copies of a sample then stand
        // side by side, at 0 and 1, 2 and 3, and so on. Appending would put the copy of sample 0
        // of channel A at index 10.
        for (size_t i = 0; i + 1 < s.size(); i += 2) {
            EXPECT_EQ(s[i].time, s[i + 1].time);
            EXPECT_EQ(s[i].value, s[i + 1].value);
        }
    }
}

TEST_F(RecordingFileTest, NewIdentitiesGoAfterTheHeldChannels)
{
    RecorderChannels file;
    AddChannel(file, u"Y", 3, kT);
    // Starts ten seconds later than the two samples of the held channel, so no times coincide in
    // the merged store.
    AddChannel(file, u"X", 4, kT + 10 * kSecond);
    AddChannel(file, u"Z", 5, kT);
    ASSERT_EQ(SaveRecording(file, PathOf(file_)), S_OK);

    RecorderChannels held;
    AddChannel(held, u"x", 2, kT); // the same channel as "X", in another letter case
    ASSERT_EQ(LoadRecording(held, PathOf(file_)), S_OK);
    ASSERT_EQ(held.ChannelCount(), 3);
    // The spelling already held wins over the one in the file. The store has 2 + 4 = 6 samples,
    // and the two unknown channels follow in the order of the file.
    EXPECT_EQ(SerialNumberOf(held.Store(0)->Header()), u"x");
    EXPECT_EQ(held.Store(0)->SampleCount(), 6);
    EXPECT_EQ(SerialNumberOf(held.Store(1)->Header()), u"Y");
    EXPECT_EQ(SerialNumberOf(held.Store(2)->Header()), u"Z");
}

TEST_F(RecordingFileTest, AFileCutInAChunkKeepsTheCompleteChunks)
{
    RecorderChannels channels;
    FillThree(channels);
    ASSERT_EQ(SaveRecording(channels, PathOf(file_)), S_OK);
    const std::vector<uint8_t> whole = ReadBytes(file_);
    // 1024 + 2112 + 480 = 3616. The cuts below go on from here through the chunk head (32 bytes),
    // the store header (up to 1056) and the samples.
    const size_t third = 1024 + 2 * 1056 + 16 * 30; // where the third chunk starts
    struct Cut {
        size_t length;
        // A cut inside the chunk head gives E_FAIL; once the head is complete, missing data behind
        // it counts as the end of the data.
        Result stop;
        int damaged; // the report names a cut chunk unless the file ends between chunks
    } cuts[] = {
        {third, kRecordingEndOfData, 0},
        {third + 1, E_FAIL, 1},
        {third + 31, E_FAIL, 1},
        {third + 32, kRecordingEndOfData, 1},
        {third + 600, kRecordingEndOfData, 1},
        {third + 1056 + 17, kRecordingEndOfData, 1},
        {whole.size() - 1, kRecordingEndOfData, 1},
    };
    for (const Cut& cut : cuts) {
        WriteBytes(file_, std::vector<uint8_t>(whole.begin(), whole.begin() + cut.length));
        RecorderChannels loaded;
        RecordingLoadReport report;
        // The load succeeds with what it could keep; that something was lost is told by the report
        // alone.
        ASSERT_EQ(LoadRecording(loaded, PathOf(file_), &report), S_OK) << cut.length;
        EXPECT_EQ(loaded.ChannelCount(), 2) << cut.length;
        // The 10 and 20 samples of the first two chunks. A chunk cut within its samples gives
        // none, even when some of its records are whole.
        EXPECT_EQ(TotalSamples(loaded), 30) << cut.length;
        EXPECT_EQ(report.stop, cut.stop) << cut.length;
        EXPECT_EQ(report.chunksDamaged, cut.damaged) << cut.length;
        EXPECT_EQ(report.chunksLoaded, 2) << cut.length;
    }
}

// Guards against a recording path that names a pipe: opening it would block the window for
// good, and a save would put a file in its place. Both are refused at once.
TEST_F(RecordingFileTest, APipeIsRefusedWithoutBlocking)
{
    const std::filesystem::path fifo = folder_ / "pipe.rec";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RecorderChannels channels;
    FillThree(channels);
    EXPECT_EQ(LoadRecording(channels, PathOf(fifo)), E_HANDLE);
    EXPECT_EQ(SaveRecording(channels, PathOf(fifo)), E_HANDLE);
    RecordingSaveOptions backup;
    // The backup save moves the old file aside instead of reading it, so it needs a check of its
    // own.
    backup.backup = true;
    EXPECT_EQ(SaveRecording(channels, PathOf(fifo), backup), E_HANDLE);
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe stays as it was";
    EXPECT_FALSE(std::filesystem::exists(folder_ / "pipe.bak"));
}

TEST_F(RecordingFileTest, SavingOverALongerFileLeavesNoTraceAndKeepsItsHeader)
{
    RecorderChannels channels;
    FillThree(channels);
    ASSERT_EQ(SaveRecording(channels, PathOf(file_)), S_OK);
    const std::vector<uint8_t> old = ReadBytes(file_);
    channels.Reset();
    AddChannel(channels, u"D", 4, kT);
    ASSERT_EQ(SaveRecording(channels, PathOf(file_)), S_OK);
    const std::vector<uint8_t> bytes = ReadBytes(file_);
    // 2144 bytes for one channel of four samples. The earlier file had 5152, so any remainder of
    // it would show in the size.
    ASSERT_EQ(bytes.size(), 1024u + 1056u + 64u);
    EXPECT_TRUE(std::equal(old.begin(), old.begin() + 1024, bytes.begin()))
        << "a save into an existing recording keeps its file header";
    RecorderChannels loaded;
    ASSERT_EQ(LoadRecording(loaded, PathOf(file_)), S_OK);
    EXPECT_EQ(loaded.ChannelCount(), 1);
    EXPECT_EQ(TotalSamples(loaded), 4);
}

TEST_F(RecordingFileTest, ExplicitSaveKeepsThePreviousFileAsBak)
{
    RecorderChannels channels;
    AddChannel(channels, u"A", 3, kT);
    ASSERT_EQ(SaveRecording(channels, PathOf(file_)), S_OK);
    const std::vector<uint8_t> first = ReadBytes(file_);
    AddChannel(channels, u"B", 5, kT);
    // The dialog proposes the extension in upper case; the recording goes to ".rec" all the same.
    RecordingSaveOptions backup;
    backup.backup = true;
    ASSERT_EQ(SaveRecording(channels, PathOf(folder_ / "run.REC"), backup), S_OK);
    EXPECT_EQ(ReadBytes(folder_ / "run.bak"), first);
    // Two chunks with 3 + 5 = 8 samples, 3264 bytes; the backup above still has the one channel of
    // the first save.
    EXPECT_EQ(ReadBytes(file_).size(), 1024u + 2 * 1056u + 16u * 8);
    EXPECT_EQ(folder_.Entries(), (std::vector<std::string>{"run.bak", "run.rec"}));
    // A second explicit save replaces the backup.
    const std::vector<uint8_t> second = ReadBytes(file_);
    // The backup now has to be the file of two channels, not the first one again.
    ASSERT_EQ(SaveRecording(channels, PathOf(file_), backup), S_OK);
    EXPECT_EQ(ReadBytes(folder_ / "run.bak"), second);
}

// Write failures injected through the file system seam.
int gWrites = 0;
// The counter is raised before it is compared, so its first value is 1 and a setting of 0 never
// matches.
int gFailWrite = 0; // the write that fails (1-based), 0 for none
bool gFailFsync = false;
bool gFailRename = false;

// Stands in for write: it counts the calls and lets the chosen one fail as on a full disk, with
// nothing written.
ssize_t CountingWrite(int fd, const void* data, size_t size)
{
    if (++gWrites == gFailWrite) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, data, size);
}
int FailingFsync(int fd)
{
    if (gFailFsync) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}
int FailingRename(const char* from, const char* to)
{
    if (gFailRename) {
        errno = EIO;
        return -1;
    }
    return ::rename(from, to);
}

// Puts the three functions above in place for its lifetime. The destructor resets the counters and
// flags too, so a test that leaves early through an ASSERT does not pass its failures on to the
// next one.
class SeamGuard {
public:
    SeamGuard()
    {
        base::FileSystemCalls calls;
        calls.write = CountingWrite;
        calls.fsync = FailingFsync;
        calls.rename = FailingRename;
        base::SetFileSystemCalls(&calls);
    }
    ~SeamGuard()
    {
        base::SetFileSystemCalls(nullptr);
        gWrites = gFailWrite = 0;
        gFailFsync = gFailRename = false;
    }
};

TEST_F(RecordingFileTest, AnInterruptedSaveLeavesTheOldFileAsItWas)
{
    RecorderChannels channels;
    FillThree(channels);
    ASSERT_EQ(SaveRecording(channels, PathOf(file_)), S_OK);
    const std::vector<uint8_t> old = ReadBytes(file_);

    AddChannel(channels, u"E", 5000, kT + 1.0); // two sample runs in its chunk
    SeamGuard seam;
    // A trial run that succeeds, to learn how many writes this recorder needs; the loop then lets
    // each of them fail once.
    ASSERT_EQ(SaveRecording(channels, PathOf(folder_ / "count.rec")), S_OK);
    const int writes = gWrites;
    // At least 14 writes: the file header, three for each of the four chunks (head, store header,
    // samples) and one more for the second sample run of channel E. Fewer would mean that the save
    // goes past the counting function.
    ASSERT_GE(writes, 1 + 4 * 3 + 1);
    std::filesystem::remove(folder_ / "count.rec");

    for (int k = 1; k <= writes; ++k) {
        // The count starts again for every save, so that k means the k-th write of this one.
        gWrites = 0;
        gFailWrite = k;
        EXPECT_EQ(SaveRecording(channels, PathOf(file_)), E_FAIL) << "write " << k;
        EXPECT_EQ(ReadBytes(file_), old) << "write " << k;
        // The failed save must also clear away whatever it had begun to write.
        EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"run.rec"}) << "write " << k;
    }
    gFailWrite = 0;
    // After all writes have succeeded, syncing or renaming can still fail; the old file must
    // survive these late steps as well.
    for (bool* failing : {&gFailFsync, &gFailRename}) {
        *failing = true;
        EXPECT_EQ(SaveRecording(channels, PathOf(file_)), E_FAIL);
        EXPECT_EQ(ReadBytes(file_), old);
        EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"run.rec"});
        *failing = false;
    }
    // The same recorder saves in full after all the failures, so they changed nothing in its
    // channels. The size is the 5152 from before plus one chunk of 5000 samples.
    ASSERT_EQ(SaveRecording(channels, PathOf(file_)), S_OK);
    EXPECT_EQ(ReadBytes(file_).size(), 5152u + 1056u + 16u * 5000);
}

TEST_F(RecordingFileTest, ForeignAndMissingFiles)
{
    RecorderChannels channels;
    AddChannel(channels, u"A", 3, kT);
    const std::vector<uint8_t> shortFile(500, 0x55);
    std::vector<uint8_t> foreign(2000, 0x55);
    struct Case {
        const std::vector<uint8_t>* bytes;
        // 500 bytes are too few for a file header. 2000 bytes are enough, but hold no recording
        // header; E_OUTOFMEMORY is the result for that case and has nothing to do with memory.
        Result result;
    } cases[] = {{&shortFile, E_FAIL}, {&foreign, E_OUTOFMEMORY}};
    for (const Case& c : cases) {
        WriteBytes(file_, *c.bytes);
        EXPECT_EQ(LoadRecording(channels, PathOf(file_)), c.result);
        // A plain save refuses a foreign file as well, since it would otherwise destroy somebody
        // else's data.
        EXPECT_EQ(SaveRecording(channels, PathOf(file_)), c.result);
        EXPECT_EQ(ReadBytes(file_), *c.bytes) << "the foreign file is untouched";
    }
    EXPECT_EQ(channels.ChannelCount(), 1);
    // The explicit save moves whatever was there to the backup.
    RecordingSaveOptions backup;
    backup.backup = true;
    ASSERT_EQ(SaveRecording(channels, PathOf(file_), backup), S_OK);
    // The loop left the foreign file of 2000 bytes in place, so this is what the backup holds.
    EXPECT_EQ(ReadBytes(folder_ / "run.bak"), foreign);

    // Loading a missing file creates an empty recording there.
    RecorderChannels fresh;
    ASSERT_EQ(LoadRecording(fresh, PathOf(folder_ / "new")), S_OK);
    EXPECT_EQ(ReadBytes(folder_ / "new.rec").size(), 1024u);
    EXPECT_EQ(fresh.ChannelCount(), 0);

    // A missing file is created, a missing folder is not.
    EXPECT_EQ(LoadRecording(fresh, PathOf(folder_ / "no" / "such.rec")), E_HANDLE);
    EXPECT_EQ(SaveRecording(channels, PathOf(folder_ / "no" / "such.rec")), E_HANDLE);

    // A pipe under the name is refused, not opened (opening it would block until a writer came).
    ASSERT_EQ(::mkfifo((folder_ / "pipe.rec").c_str(), 0600), 0);
    EXPECT_EQ(LoadRecording(fresh, PathOf(folder_ / "pipe.rec")), E_HANDLE);
    EXPECT_EQ(SaveRecording(channels, PathOf(folder_ / "pipe.rec")), E_HANDLE);

    RecordingFile file;
    ASSERT_EQ(file.Open(PathOf(file_), RecordingAccess::Load), S_OK);
    // A RecordingFile holds one file at a time: a second Open is refused until it is closed, and
    // closing it twice is harmless but reported as S_FALSE.
    EXPECT_EQ(file.Open(PathOf(file_), RecordingAccess::Load), E_ACCESSDENIED);
    EXPECT_EQ(file.CloseRecordingFile(), S_OK);
    EXPECT_EQ(file.CloseRecordingFile(), S_FALSE);
}

// A file of two channels of three samples each, the base of the damage tests.
std::vector<uint8_t> SmallRecording(const std::filesystem::path& p)
{
    RecorderChannels channels;
    AddChannel(channels, u"A", 3, kT);
    AddChannel(channels, u"B", 3, kT);
    EXPECT_EQ(SaveRecording(channels, PathOf(p)), S_OK);
    return ReadBytes(p);
}

TEST_F(RecordingFileTest, ChunkSizesAreCheckedBeforeAnythingIsRead)
{
    const std::vector<uint8_t> base = SmallRecording(file_);
    ASSERT_EQ(base.size(), 1024u + 2 * (1056u + 48u));
    constexpr size_t kHead = 1024;              // first chunk head
    constexpr size_t kCount = kHead + 32 + 544; // its store header's sample count
    // 1024 + 1104 = 2128: each chunk has 1056 bytes of headers and 48 of samples.
    constexpr size_t kSecondHead = kHead + 1056 + 48;
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below cannot capture; they can use the offsets
        // because these are constexpr.
        void (*damage)(std::vector<uint8_t>&);
        int channels;
        int samples;
        Result stop;
    } cases[] = {
        {"count beyond the data is cut to the samples present",
         [](std::vector<uint8_t>& b) { PutU32(b, kCount, 1000); }, 2, 6, kRecordingEndOfData},
        {"a negative count gives no samples",
         [](std::vector<uint8_t>& b) { PutU32(b, kCount, 0x80000000u); }, 2, 3,
         kRecordingEndOfData},
        {"a huge data size with a huge count allocates nothing",
         [](std::vector<uint8_t>& b) {
             // The three fields agree with one another: the total is the data size plus the two
             // headers, without overflow. Only a comparison with the bytes actually present can
             // refuse the chunk, and it must come before memory is reserved. The load ends there,
             // so the second channel is missing too.
             PutU32(b, kCount, INT32_MAX);
             PutU32(b, kHead + 16, 0xFFFF0000u);
             PutU32(b, kHead + 8, 0xFFFF0000u + 32 + 1024);
         },
         0, 0, kRecordingEndOfData},
        {"another record size skips the chunk",
         [](std::vector<uint8_t>& b) { PutU32(b, kHead + 4, 12); }, 1, 3, kRecordingEndOfData},
        {"a total size that does not add up ends the load",
         [](std::vector<uint8_t>& b) { PutU32(b, kSecondHead + 8, 7); }, 1, 3, E_UNEXPECTED},
        {"a chunk without its magic ends the load",
         [](std::vector<uint8_t>& b) { PutU32(b, kSecondHead, 0x12345678); }, 1, 3, E_ACCESSDENIED},
        {"a header size beyond a store header is skipped",
         [](std::vector<uint8_t>& b) {
             // 1072 bytes of header and no data still add up to the old total of 1104. The header
             // takes in the 48 bytes of samples, so the first channel loads empty and the next
             // chunk is found where it was.
             PutU32(b, kHead + 12, 1024 + 48);
             PutU32(b, kHead + 16, 0);
         },
         2, 3, kRecordingEndOfData},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = base;
        c.damage(bytes);
        WriteBytes(file_, bytes);
        RecorderChannels loaded;
        RecordingLoadReport report;
        ASSERT_EQ(LoadRecording(loaded, PathOf(file_), &report), S_OK) << c.what;
        int channels = 0;
        for (int i = 0; i < loaded.ChannelCount(); ++i) {
            // Counts the slots that have a store, as ChannelCount alone may include empty ones.
            channels += loaded.Store(i) ? 1 : 0;
        }
        EXPECT_EQ(channels, c.channels) << c.what;
        EXPECT_EQ(TotalSamples(loaded), c.samples) << c.what;
        EXPECT_EQ(report.stop, c.stop) << c.what;
    }
}

TEST_F(RecordingFileTest, ABlockWithoutSignatureIsReplacedByTheDefaults)
{
    std::vector<uint8_t> bytes = SmallRecording(file_);
    // The parameter block is the first part of the store header, so its signature is at 1056.
    PutU32(bytes, 1024 + 32, 0); // the first channel's block signature
    WriteBytes(file_, bytes);
    RecorderChannels loaded;
    ASSERT_EQ(LoadRecording(loaded, PathOf(file_)), S_OK);
    ASSERT_EQ(loaded.ChannelCount(), 2);
    const ChannelParameterBlock block = loaded.Store(0)->Block();
    EXPECT_TRUE(IsValidBlock(block));
    // The scale was saved as "Temp"; "Norm" shows that the whole block was replaced. The serial
    // number and the samples lie outside the block and are kept.
    EXPECT_EQ(GetScaleName(block), u"Norm");
    EXPECT_EQ(SerialNumberOf(loaded.Store(0)->Header()), u"A");
    EXPECT_EQ(loaded.Store(0)->SampleCount(), 3);
}

// Every bit flip and every truncation of a small file loads or is refused, never reading out of
// bounds (the ASan build runs this) and never holding more samples than the file has room for.
TEST_F(RecordingFileTest, DamagedFilesLoadOrAreRefusedWithinTheirBounds)
{
    const std::vector<uint8_t> base = SmallRecording(file_);
    auto check = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
        WriteBytes(file_, bytes);
        RecorderChannels loaded;
        const Result r = LoadRecording(loaded, PathOf(file_));
        if (bytes.size() > 0 && bytes.size() < 1024) {
            EXPECT_EQ(r, E_FAIL) << what;
        }
        // The most samples the bytes behind the file header could hold if there were no chunk
        // headers. For the undamaged file that is 2208 / 16 = 138.
        const size_t room = bytes.size() > 1024 ? (bytes.size() - 1024) / 16 : 0;
        EXPECT_LE(static_cast<size_t>(TotalSamples(loaded)), room) << what;
        for (int i = 0; i < loaded.ChannelCount(); ++i) {
            if (const RecorderDataStore* s = loaded.Store(i)) {
                EXPECT_EQ(s->Capacity(), s->SampleCount()) << what;
                RecorderDataStore* drawn = loaded.Store(i);
                // Damaged times and values may pass the load, so they are sent through the drawing
                // code as well, with a view of two days around the samples.
                EXPECT_GE(drawn->BuildBins(RecorderView{kT - 1, kT + 1, 0, 1, {0, 0}}), 0);
            }
        }
    };
    for (size_t i = 0; i < base.size(); ++i) {
        std::vector<uint8_t> bytes = base;
        // One bit for each byte, moving up with the position: byte 10 has bit 2 flipped. The
        // inversion below starts from the undamaged byte again, so the two do not mix.
        bytes[i] ^= static_cast<uint8_t>(1u << (i % 8));
        check(bytes, "flip at " + std::to_string(i));
        bytes[i] = static_cast<uint8_t>(~base[i]);
        check(bytes, "inverted byte at " + std::to_string(i));
    }
    for (size_t n = 1; n < base.size(); ++n) {
        check(std::vector<uint8_t>(base.begin(), base.begin() + n), "cut at " + std::to_string(n));
    }
}

TEST_F(RecordingFileTest, ALongChannelIsSavedInSeveralChunksAndLoadedAsOne)
{
    RecorderChannels channels;
    AddChannel(channels, u"A", 20, kT);
    RecordingSaveOptions options;
    options.maxChunkSamples = 7;
    ASSERT_EQ(SaveRecording(channels, PathOf(file_), options), S_OK);
    // Twenty samples at seven a chunk make chunks of 7, 7 and 6. They carry the same identity, so
    // the load puts them back into one slot.
    EXPECT_EQ(ReadBytes(file_).size(), 1024u + 3 * 1056u + 20 * 16u);
    RecorderChannels loaded;
    ASSERT_EQ(LoadRecording(loaded, PathOf(file_)), S_OK);
    ASSERT_EQ(loaded.ChannelCount(), 1);
    const auto a = SamplesOf(*channels.Store(0));
    const auto b = SamplesOf(*loaded.Store(0));
    ASSERT_EQ(b.size(), a.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]), 0);
}

// Channels long enough to be read by several threads (a thread reads at least 16 chunks of
// 4096 samples): 50 chunks, the last one partial, and 130 chunks.
constexpr int kThreePartSamples = 49 * 4096 + 123;
// With at least 16 chunks to a thread, 50 chunks allow up to three readers and 130 up to eight.
constexpr int kEightPartSamples = 130 * 4096;

// A channel of n samples a tenth of a second apart with values that go up and down.
int AddLongChannel(RecorderChannels& channels, const std::u16string& serial, int n)
{
    // With no samples, AddChannel just announces the channel and gives its slot.
    const int slot = AddChannel(channels, serial, 0, kT);
    RecorderDataStore* store = channels.Store(slot);
    // Makes the room in one step, as the count is known.
    EXPECT_EQ(store->Grow(n), S_OK);
    uint32_t x = 12345;
    for (int i = 0; i < n; ++i) {
        // A fixed sequence, the same in every run; unsigned arithmetic wraps around by definition.
        // The shift below drops the low bits, which repeat after few steps.
        x = x * 1103515245u + 12345u;
        // Gives values from -1000.0 to 999.9 in steps of 0.1.
        const float value = static_cast<float>((x >> 8) % 20000) * 0.1f - 1000.0f;
        // A plain test with a break reports the first failure once, not again for hundreds of
        // thousands of samples.
        if (store->AppendSample(value, 0, kT + i * 0.1 * kSecond) != S_OK) {
            ADD_FAILURE() << "append " << i;
            break;
        }
    }
    return slot;
}

TEST_F(RecordingFileTest, AChannelReadBySeveralThreadsEqualsTheRecordedOne)
{
    RecorderChannels channels;
    AddLongChannel(channels, u"A", kThreePartSamples);
    AddLongChannel(channels, u"B", kEightPartSamples);
    ASSERT_EQ(SaveRecording(channels, PathOf(file_)), S_OK);
    RecorderChannels loaded;
    RecordingLoadReport report;
    ASSERT_EQ(LoadRecording(loaded, PathOf(file_), &report), S_OK);
    // Each channel is still a single chunk of the file; the pieces of 4096 samples divide the work
    // within it.
    EXPECT_EQ(report.chunksLoaded, 2);
    ASSERT_EQ(loaded.ChannelCount(), 2);
    for (int slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE(::testing::Message() << "slot " << slot);
        RecorderDataStore& a = *channels.Store(slot);
        RecorderDataStore& b = *loaded.Store(slot);
        const auto sa = SamplesOf(a);
        const auto sb = SamplesOf(b);
        ASSERT_EQ(sb.size(), sa.size());
        EXPECT_EQ(std::memcmp(sa.data(), sb.data(), sa.size() * sizeof sa[0]), 0);
        // The bins come from the summary built while reading: they must be those of the
        // recorded channel, whose summary was built sample by sample.
        const double end = sa.back().time;
        // The views are: exactly the samples, a wider one with empty margins, 600 s in the middle
        // (about 6000 samples), and 2 s (about 20 samples). Between them the bins cover both many
        // samples and very few.
        const RecorderView views[] = {
            {kT, end, 0, 1, {0, 0}},
            {kT - 0.1, end + 0.1, 0, 1, {0, 0}},
            {kT + 0.3 * (end - kT), kT + 0.3 * (end - kT) + 600 * kSecond, 0, 1, {0, 0}},
            {kT + 0.77 * (end - kT), kT + 0.77 * (end - kT) + 2 * kSecond, 0, 1, {0, 0}},
        };
        for (const RecorderView& view : views) {
            ASSERT_GE(a.BuildBins(view), 0);
            ASSERT_GE(b.BuildBins(view), 0);
            // Two empty sets of bins would also be equal, so at least one bin must have been
            // filled.
            size_t drawn = 0;
            for (size_t g = 0; g < kRecorderBinCount; ++g)
                drawn += b.Bins()[g].weight > 0 ? 1 : 0;
            ASSERT_NO_FATAL_FAILURE(ExpectSameBins(b, a));
            EXPECT_GT(drawn, 0u) << "a view across the samples";
        }
    }
}

// Guards against keeping a partly read chunk when the file shrinks after it was opened, in
// whichever reader's part it now ends.
TEST_F(RecordingFileTest, AFileThatShrinksWhileOpenGivesNoSamplesForTheCutChunk)
{
    RecorderChannels channels;
    AddLongChannel(channels, u"A", kThreePartSamples);
    ASSERT_EQ(SaveRecording(channels, PathOf(file_)), S_OK);
    const std::vector<uint8_t> whole = ReadBytes(file_);
    constexpr size_t kData = 1024 + 32 + 1024; // the first sample record
    const size_t cuts[] = {
        kData,                       // no sample left
        kData + 16 * 1000,           // in the first reader's part
        kData + 16 * 20 * 4096 + 16, // in the second
        kData + 16 * 45 * 4096 + 7,  // in the last, inside a record
        whole.size() - 1,            // one byte short
    };
    for (const size_t cut : cuts) {
        // The previous round shortened the file, so it is written anew before it is opened.
        WriteBytes(file_, whole);
        RecordingFile file;
        ASSERT_EQ(file.Open(PathOf(file_), RecordingAccess::Load), S_OK);
        // Shortened after Open, so a length taken at opening no longer holds and the missing bytes
        // are noticed only while reading.
        ASSERT_EQ(::truncate(file_.c_str(), static_cast<off_t>(cut)), 0);
        RecorderDataStore store;
        RecordingChunkHead head;
        EXPECT_EQ(file.ReadChunk(head, store), kRecordingEndOfData) << cut;
        // A reader whose part is complete must not leave its samples in the store when another one
        // fails.
        EXPECT_EQ(store.SampleCount(), 0) << cut;
    }
    // Whole again, the same file object reads the chunk in full.
    WriteBytes(file_, whole);
    RecordingFile file;
    ASSERT_EQ(file.Open(PathOf(file_), RecordingAccess::Load), S_OK);
    RecorderDataStore store;
    RecordingChunkHead head;
    ASSERT_EQ(file.ReadChunk(head, store), S_OK);
    EXPECT_EQ(store.SampleCount(), kThreePartSamples);
}

TEST(RecordingPath, DefaultPathIsDatedInTheDocumentsFolder)
{
    // 2017-03-05 23:30 UTC is already the 6th one hour east of UTC.
    const double t = kT + 23.5 / 24.0;
    // The last argument is the offset from UTC in days: 23:30 plus one hour is 00:30 on the 6th.
    // The date in the name follows local time.
    EXPECT_EQ(DefaultRecordingPath(u"/home/u/Documents", t, 1.0 / 24.0).fullPath,
              u"/home/u/Documents/RecordingData_2017-03-06.rec");
    // Without a folder the path falls back to the current directory of the process, written with a
    // slash at its end.
    const base::FileDialogHelper here = DefaultRecordingPath(u"", t, 0.0);
    EXPECT_EQ(here.name, u"RecordingData_2017-03-05");
    EXPECT_EQ(here.extension, u".rec");
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(here.folder, FromUtf8(std::string(cwd) + "/"));
}

} // namespace
