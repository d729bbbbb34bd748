// Recording files: saving and loading a recording against a dd-style sequential write and read of
// the same size in the same folder (1 MiB blocks; the write ends with fsync, as the save does).
//
//   --recording_mb=N     size of the samples (default 256; 2048 for the 2 GB figure)
//   --bench_folder=PATH  folder for the files (default: the system's temporary folder)
//
// Ratios printed at the end (same run): save throughput / write throughput and load throughput /
// read throughput (goal >= 0.5 each; the reads once from the page cache, once from the storage
// device with the file dropped from the cache before each round), and load throughput /
// throughput of the same read into newly allocated memory (a load must fill fresh memory; dd
// reads into one reused buffer).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench/recorder_ratios.h"
#include "platform/text_codec.h"
#include "recorder/recording_file.h"

namespace {

constexpr double kT = 736758.0;
constexpr double kTenth = 0.1 / 86400.0;
constexpr int kChannels = 4;
constexpr size_t kBlock = 1 << 20;

size_t gMegabytes = 256;
std::filesystem::path gFolder;

std::filesystem::path DdFile()
{
    return gFolder / "q5-bench-dd.bin";
}
base::FileDialogHelper RecordingPath()
{
    base::FileDialogHelper p;
    base::SetFullPath(p, FromUtf8((gFolder / "q5-bench-recording.rec").string()));
    return p;
}

RecorderChannels& Channels()
{
    static RecorderChannels* channels = [] {
        auto* c = new RecorderChannels;
        const size_t perChannel =
            gMegabytes * (size_t{1} << 20) / sizeof(RecorderSample) / kChannels;
        for (int i = 0; i < kChannels; ++i) {
            ChannelParameterBlock block = DefaultBlock();
            block.rangeTo = 1e9f;
            RecorderChannelDescription d;
            DescriptionFromDevice(u"BENCH" + std::u16string(1, static_cast<char16_t>(u'0' + i)),
                                  u"VRKD", {&block, 1}, 0, d);
            RecorderDataStore* store = c->Store(c->AnnounceChannel(d));
            store->Grow(static_cast<int64_t>(perChannel));
            for (size_t k = 0; k < perChannel; ++k) {
                store->AppendSample(static_cast<float>(k % 1000), kSampleAveraged,
                                    kT + static_cast<double>(k) * kTenth);
            }
        }
        return c;
    }();
    return *channels;
}

size_t TotalBytes()
{
    return gMegabytes * (size_t{1} << 20);
}

void BM_DdWrite(benchmark::State& state)
{
    std::vector<char> block(kBlock, 'x');
    const std::string path = DdFile().string();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (size_t done = 0; done < TotalBytes(); done += kBlock) {
            if (::write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) {
                state.SkipWithError("write failed");
                break;
            }
        }
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

void BM_SaveRecording(benchmark::State& state)
{
    RecorderChannels& channels = Channels();
    const base::FileDialogHelper path = RecordingPath();
    for (auto _ : state) {
        if (Failed(SaveRecording(channels, path))) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

// The files the reading benchmarks read, when the writing ones did not run before them.
void EnsureFiles()
{
    std::error_code missing;
    if (std::filesystem::file_size(DdFile(), missing) != TotalBytes()) {
        std::vector<char> block(kBlock, 'x');
        const int fd = ::open(DdFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (size_t done = 0; done < TotalBytes(); done += kBlock) {
            if (::write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) {
                break;
            }
        }
        ::close(fd);
    }
    if (base::GetFileSize(RecordingPath().fullPath) < TotalBytes()) {
        SaveRecording(Channels(), RecordingPath());
    }
}

// Drops the file's pages from the page cache (they are clean: the files were written with
// fsync or read since), so that the next read comes from the storage device.
bool DropFromCache(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::fdatasync(fd);
    const bool dropped = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return dropped;
}

// Reads the whole file once, so that the rounds that read from the page cache find it there (a
// save leaves its file on the disk only, as a long write does not stay in the cache).
void ReadIntoCache(const std::string& path)
{
    std::vector<char> block(kBlock);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (::read(fd, block.data(), kBlock) > 0) {
        }
        ::close(fd);
    }
}

// The dd-style read and the load, of the file in the page cache or, with fromStorage, of a file
// dropped from it before each round: the machine's sequential read throughput from its storage,
// the counterpart of the write baseline (which ends with fsync).
void DdReadRounds(benchmark::State& state, bool fromStorage)
{
    EnsureFiles();
    std::vector<char> block(kBlock);
    const std::string path = DdFile().string();
    if (!fromStorage) {
        ReadIntoCache(path);
    }
    for (auto _ : state) {
        if (fromStorage) {
            state.PauseTiming();
            if (!DropFromCache(path)) {
                state.SkipWithError("cannot drop the file from the page cache");
                break;
            }
            state.ResumeTiming();
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        while (::read(fd, block.data(), kBlock) > 0) {
        }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

void LoadRounds(benchmark::State& state, bool fromStorage)
{
    EnsureFiles();
    const base::FileDialogHelper path = RecordingPath();
    if (!fromStorage) {
        ReadIntoCache(ToUtf8(path.fullPath));
    }
    for (auto _ : state) {
        if (fromStorage) {
            state.PauseTiming();
            if (!DropFromCache(ToUtf8(path.fullPath))) {
                state.SkipWithError("cannot drop the file from the page cache");
                break;
            }
            state.ResumeTiming();
        }
        auto channels = std::make_unique<RecorderChannels>();
        RecordingLoadReport report;
        if (Failed(LoadRecording(*channels, path, &report)) || report.chunksLoaded != kChannels) {
            state.SkipWithError("load failed");
            break;
        }
        state.PauseTiming();
        channels.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

void BM_DdRead(benchmark::State& state)
{
    DdReadRounds(state, false);
}
void BM_DdReadFromStorage(benchmark::State& state)
{
    DdReadRounds(state, true);
}
void BM_LoadRecording(benchmark::State& state)
{
    LoadRounds(state, false);
}
void BM_LoadRecordingFromStorage(benchmark::State& state)
{
    LoadRounds(state, true);
}

// The same read into memory allocated for it, as a load must: the pages are fresh.
void BM_ReadIntoNewMemory(benchmark::State& state)
{
    EnsureFiles();
    const std::string path = DdFile().string();
    for (auto _ : state) {
        std::unique_ptr<char[]> memory(new char[TotalBytes()]);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        for (size_t done = 0; done < TotalBytes(); done += kBlock) {
            if (::read(fd, memory.get() + done, kBlock) <= 0) {
                break;
            }
        }
        ::close(fd);
        benchmark::DoNotOptimize(memory.get());
        state.PauseTiming();
        memory.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

} // namespace

int main(int argc, char** argv)
{
    gFolder = std::filesystem::temp_directory_path();
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--recording_mb=", 15) == 0) {
            gMegabytes = std::max<size_t>(4, std::strtoul(argv[i] + 15, nullptr, 10));
        } else if (std::strncmp(argv[i], "--bench_folder=", 15) == 0) {
            gFolder = argv[i] + 15;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) {
        return 1;
    }
    std::printf("recording of %zu MiB in %s\n", gMegabytes, gFolder.string().c_str());
    Channels(); // fill before timing
    constexpr int kRounds = 3;
    // In this order: each read follows the write of its file.
    const std::pair<const char*, void (*)(benchmark::State&)> rounds[] = {
        {"BM_DdWrite", BM_DdWrite},
        {"BM_SaveRecording", BM_SaveRecording},
        {"BM_DdRead", BM_DdRead},
        {"BM_ReadIntoNewMemory", BM_ReadIntoNewMemory},
        {"BM_LoadRecording", BM_LoadRecording},
        {"BM_DdReadFromStorage", BM_DdReadFromStorage},
        {"BM_LoadRecordingFromStorage", BM_LoadRecordingFromStorage},
    };
    for (const auto& [name, run] : rounds) {
        benchmark::RegisterBenchmark(name, run)->Iterations(kRounds)->UseRealTime()->Unit(
            benchmark::kMillisecond);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (same run, same size, same folder):\n");
    reporter.PrintRatio("save throughput / sequential write throughput",
                        "BM_DdWrite/iterations:3/real_time",
                        "BM_SaveRecording/iterations:3/real_time", 0.5, true);
    reporter.PrintRatio("load throughput / sequential read throughput",
                        "BM_DdRead/iterations:3/real_time",
                        "BM_LoadRecording/iterations:3/real_time", 0.5, true);
    reporter.PrintRatio("load throughput / sequential read throughput, from storage",
                        "BM_DdReadFromStorage/iterations:3/real_time",
                        "BM_LoadRecordingFromStorage/iterations:3/real_time", 0.5, true);
    reporter.PrintRatio("load throughput / read into new memory throughput",
                        "BM_ReadIntoNewMemory/iterations:3/real_time",
                        "BM_LoadRecording/iterations:3/real_time", 0.5, true);
    std::error_code ignored;
    std::filesystem::remove(DdFile(), ignored);
    std::filesystem::remove(ToUtf8(RecordingPath().fullPath), ignored);
    benchmark::Shutdown();
    return 0;
}
