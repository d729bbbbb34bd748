// A recording file loaded with LoadRecording into an empty channel table.
#include <cstring>

#include "fuzz/harnesses/fuzz_harness.h"
#include "fuzz/harnesses/fuzz_support.h"
#include "platform/byte_order.h"
#include "recorder/recording_file.h"

int FuzzRecordingFile(const uint8_t* data, size_t size)
{
    static ScratchFolder folder;
    FuzzCheck(folder.Ok(), "the scratch folder exists");
    FuzzCheck(folder.WriteFile("input.rec", data, size), "the input file is written");
    FileDialogHelper path;
    const std::string full = folder.Path() + "/input.rec";
    SetFullPath(path, std::u16string(full.begin(), full.end()));

    RecorderChannels channels;
    RecordingLoadReport report;
    const Result result = LoadRecording(channels, path, &report);

    // The file header alone decides whether the load starts; an empty file gets a fresh header.
    Result expected = S_OK;
    if (size > 0 && size < sizeof(RecordingFileHeader))
        expected = E_FAIL;
    else if (size > 0 &&
             LoadU32(data + offsetof(RecordingFileHeader, magic)) != kRecordingFileMagic)
        expected = E_OUTOFMEMORY;
    FuzzCheck(result == expected, "the load's result follows the file header");
    if (Failed(result)) {
        FuzzCheck(channels.ChannelCount() == 0, "a refused file loads nothing");
        return 0;
    }

    int64_t samples = 0;
    int stores = 0;
    for (int slot = 0; slot < kRecorderSlotCount; ++slot) {
        if (RecorderDataStore* store = channels.Store(slot)) {
            ++stores;
            FuzzCheck(store->SampleCount() >= 0, "sample counts are not negative");
            samples += store->SampleCount();
        }
    }
    // Each sample loaded comes from a 16-byte record of the file.
    FuzzCheck(samples <= static_cast<int64_t>(size / kRecordingSampleSize),
              "no more samples than the file carries");
    FuzzCheck(stores <= report.chunksLoaded, "every channel comes from a loaded chunk");
    FuzzCheck(channels.ChannelCount() <= kRecorderSlotCount,
              "the channel count stays in the table");
    return 0;
}
