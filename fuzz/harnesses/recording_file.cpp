// A recording file loaded with LoadRecording into an empty channel table, then reported as
// q5vrkd-cli's rec-info and rec-export report it.
#include <cstring>

#include "fuzz/harnesses/fuzz_harness.h"
#include "fuzz/harnesses/fuzz_support.h"
#include "platform/byte_order.h"
#include "recorder/recording_file.h"
#include "recorder/recording_report.h"

int FuzzRecordingFile(const uint8_t* data, size_t size)
{
    static ScratchFolder folder;
    FuzzCheck(folder.Ok(), "the scratch folder exists");
    FuzzCheck(folder.WriteFile("input.rec", data, size), "the input file is written");
    base::FileDialogHelper path;
    const std::string full = folder.Path() + "/input.rec";
    base::SetFullPath(path, std::u16string(full.begin(), full.end()));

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

    // The reports end, whatever the times: every export row takes at least one sample, and
    // every sample is either exported or counted as damaged. The local offset of Berlin in
    // summer moves times across the ends of the day-number scale too.
    uint64_t pieces = 0;
    const ReportSink sink = [&](std::string_view text) {
        pieces += !text.empty();
        return true;
    };
    FuzzCheck(WriteRecordingInfo("input.rec", FreshRecordingFileHeader(1.0), channels, 2.0 / 24.0,
                                 sink) == S_OK,
              "the info table is written");
    // (Texts from the file may hold line breaks: the pieces, not the lines, are counted.)
    FuzzCheck(pieces == 1 + static_cast<uint64_t>(stores), "one info piece per channel");
    pieces = 0;
    RecordingExportCounts counts;
    FuzzCheck(ExportRecordingCsv(channels, -1, 2.0 / 24.0, sink, counts) == S_OK,
              "the export is written");
    FuzzCheck(counts.values + counts.damagedTimes == static_cast<uint64_t>(samples),
              "every sample is exported or counted as damaged");
    FuzzCheck(counts.rows <= counts.values, "every row holds a sample");
    FuzzCheck(pieces == counts.rows + 1, "a heading and one piece per row");
    if (const int last = channels.ChannelCount() - 1; last >= 0 && channels.Store(last)) {
        FuzzCheck(ExportRecordingCsv(channels, last, 0.0, sink, counts) == S_OK,
                  "one channel is exported");
        FuzzCheck(counts.values + counts.damagedTimes ==
                      static_cast<uint64_t>(channels.Store(last)->SampleCount()),
                  "every sample of the channel is exported or counted as damaged");
    }
    return 0;
}
