/*
 * Turns recording files into text: a tab-separated summary of the channels, a CSV table of their
 * samples, and a sentence about chunks that did not load. ReadRecordingForReport comes first and
 * fills the header image, channel table and load report that the other functions take as input.
 * Both writers build their text piece by piece and hand it to the caller's sink; a sink that
 * answers false ends the output with E_FAIL, leaving what was already passed on as it is. Times go
 * through LocalTimeText in both outputs.
 */
#include "recorder/recording_report.h"

#include <cstdio>
#include <sys/stat.h>
#include <vector>

#include "base/day_number.h"
#include "platform/text_codec.h"

namespace {

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string CsvField(const std::string& text)
{
    // Quotes inside a quoted field are doubled, so a"b becomes "a""b", while plain text passes
    // through unchanged.
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

std::string Plural(int n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One channel's samples in a CSV export: its runs, read in order, damaged times stepped over.
struct Column {
    // Between calls, run and index name the next unread sample, or run equals runs.size() when the
    // column is used up. Head relies on this and does not check index itself.
    RecorderDataStore::Snapshot snapshot;
    size_t run = 0;
    size_t index = 0;

    const RecorderSample* Head() const
    {
        return run < snapshot.runs.size() ? &snapshot.runs[run][index] : nullptr;
    }
    // Needs a non-null Head(), since it reads the current run's size without checking run.
    void Advance()
    {
        if (++index >= snapshot.runs[run].size()) {
            index = 0;
            ++run;
        }
        SkipEmptyRuns();
    }
    // Also needed once after the snapshot is taken: Advance only skips empty runs that follow a
    // sample, and Head would index into an empty first run.
    void SkipEmptyRuns()
    {
        while (run < snapshot.runs.size() && snapshot.runs[run].empty())
            ++run;
    }
    // Steps over the samples whose time cannot be shown (a row needs a time, and a NaN time
    // equals no other), counting them.
    void SkipDamaged(uint64_t& damaged)
    {
        for (const RecorderSample* head = Head(); head && !IsShowableSampleTime(head->time);
             head = Head()) {
            ++damaged;
            Advance();
        }
    }
};

} // namespace

// The conversion itself is the test; the calendar fields are thrown away.
bool IsShowableSampleTime(double t)
{
    base::CalendarTime c;
    return Succeeded(base::TimeFromDayNumber(t, c));
}

std::string LocalTimeText(double t, double localOffset)
{
    base::CalendarTime c;
    // A time that cannot be converted still yields text of the usual shape, so the summary's
    // columns stay in place.
    if (Failed(base::LocalTimeFromDayNumber(t, localOffset, c)))
        return "0000-00-00 00:00:00.000";
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", unsigned{c.year},
                  unsigned{c.month}, unsigned{c.day}, unsigned{c.hour}, unsigned{c.minute},
                  unsigned{c.second}, unsigned{c.milliseconds});
    return text;
}

// On failure, refusal holds a short reason for the user. S_OK does not mean that every chunk was
// loaded: a damaged or skipped chunk shows only in report.
Result ReadRecordingForReport(const std::string& file, RecordingFileHeader& header,
                              RecorderChannels& channels, RecordingLoadReport& report,
                              std::string& refusal)
{
    // These checks must come before the open, because RecordingAccess::Load creates a missing or
    // empty file, and a report must not leave a new recording behind.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        refusal = "no such file";
        return E_HANDLE;
    }
    if (!S_ISREG(st.st_mode)) {
        refusal = "not a file";
        return E_HANDLE;
    }
    if (static_cast<uint64_t>(st.st_size) < sizeof(RecordingFileHeader)) {
        refusal = "too short for a recording file";
        return E_FAIL;
    }
    base::FileDialogHelper path;
    (void)base::SetFullPath(path, FromUtf8(file));
    // Open works on the path with the extension ".rec", so another extension is refused here
    // rather than reporting on a different file than the one named.
    if (path.extension != kRecordingExtension) {
        refusal = "not a recording file (.rec)";
        return E_INVALIDARG;
    }
    RecordingFile reader;
    const Result opened = reader.OpenRecordingFile(&path, RecordingAccess::Load);
    if (Failed(opened)) {
        // Open uses E_OUTOFMEMORY for a header with the wrong magic, not for a lack of memory.
        refusal = opened == E_OUTOFMEMORY ? "not a recording file (wrong magic)" : "cannot be read";
        return opened;
    }
    header = reader.HeaderImage();
    // The reader served only to get the file header; LoadRecording opens the path again by itself.
    reader.CloseRecordingFile();
    const Result loaded = LoadRecording(channels, path, &report);
    if (Failed(loaded)) {
        refusal = "cannot be read";
        return loaded;
    }
    return S_OK;
}

int DroppedChunkCount(const RecordingLoadReport& report)
{
    return report.chunksSkipped + report.chunksDropped + report.chunksDamaged;
}

// Empty when nothing was dropped. With two skipped chunks and one damaged at the end of the file,
// the text is "3 chunks dropped (1 cut short by the end of the file, 2 of another record size)".
std::string DroppedChunksText(const RecordingLoadReport& report)
{
    const int dropped = DroppedChunkCount(report);
    if (dropped == 0)
        return {};
    std::vector<std::string> why;
    if (report.chunksDamaged > 0)
        why.push_back(report.stop == kRecordingEndOfData
                          ? std::to_string(report.chunksDamaged) +
                                " cut short by the end of the file"
                          : std::to_string(report.chunksDamaged) + " damaged");
    if (report.chunksSkipped > 0)
        why.push_back(std::to_string(report.chunksSkipped) + " of another record size");
    if (report.chunksDropped > 0)
        why.push_back(std::to_string(report.chunksDropped) +
                      (report.stop == E_OUTOFMEMORY ? " for want of memory"
                                                    : " with no free channel slot or memory"));
    std::string text = Plural(dropped, "chunk", "chunks") + " dropped (";
    for (size_t i = 0; i < why.size(); ++i)
        text += (i ? ", " : "") + why[i];
    return text + ")";
}

Result WriteRecordingInfo(std::string_view file, const RecordingFileHeader& header,
                          const RecorderChannels& channels, double localOffset,
                          const ReportSink& sink)
{
    // The channels line gives the number of slots, so fewer rows follow when some slots hold no
    // store.
    std::string text = "file\t" + std::string(file) + "\ncreated\t" +
                       LocalTimeText(header.created, localOffset) + "\nmodified\t" +
                       LocalTimeText(header.modified, localOffset) + "\nchannels\t" +
                       std::to_string(channels.ChannelCount()) + "\n";
    text += "slot\tserial\ttype\tscale\tunit\tsamples\tfirst\tlast\n";
    if (!sink(text))
        return E_FAIL;
    for (int slot = 0; slot < channels.ChannelCount(); ++slot) {
        const RecorderDataStore* store = channels.Store(slot);
        if (store == nullptr)
            continue;
        const RecorderStoreHeader h = store->Header();
        const int32_t count = store->SampleCount();
        // First and last go by position in the store. The count check also keeps count - 1 from
        // wrapping around for an empty channel, which shows "-" instead.
        const std::string first =
            count > 0 ? LocalTimeText(store->SampleAt(0).time, localOffset) : std::string("-");
        const std::string last =
            count > 0
                ? LocalTimeText(store->SampleAt(static_cast<size_t>(count) - 1).time, localOffset)
                : std::string("-");
        const ChannelParameterBlock block = store->Block();
        text = std::to_string(slot) + "\t" + TerminalText(SerialNumberOf(h)) + "\t" +
               TerminalText(TypeNameOf(h)) + "\t" + TerminalText(GetScaleName(block)) + "\t" +
               TerminalText(GetUnitText(block)) + "\t" + std::to_string(count) + "\t" + first +
               "\t" + last + "\n";
        if (!sink(text))
            return E_FAIL;
    }
    return S_OK;
}

// Merges the channels by time, one column each. With samples at times 1 and 2 in one channel and 2
// and 3 in another, the rows are 1 (first only), 2 (both) and 3 (second only). A negative
// onlyChannel exports all channels; otherwise it is a slot number as listed by WriteRecordingInfo.
Result ExportRecordingCsv(const RecorderChannels& channels, int onlyChannel, double localOffset,
                          const ReportSink& sink, RecordingExportCounts& counts)
{
    counts = RecordingExportCounts{};
    std::vector<Column> columns;
    std::string heading = "time";
    for (int slot = 0; slot < channels.ChannelCount(); ++slot) {
        const RecorderDataStore* store = channels.Store(slot);
        if (store == nullptr || (onlyChannel >= 0 && slot != onlyChannel))
            continue;
        Column column;
        // Snapshots are all taken before the heading is sent, so a failure here leaves the sink
        // without any output.
        if (Failed(store->TakeSnapshot(column.snapshot)))
            return E_ACCESSDENIED;
        column.SkipEmptyRuns();
        const ChannelParameterBlock block = store->Block();
        heading += "," + CsvField(TerminalText(GetScaleName(block)) + " (" +
                                  TerminalText(GetUnitText(block)) + ") " +
                                  TerminalText(SerialNumberOf(column.snapshot.header)));
        columns.push_back(std::move(column));
    }
    // The chosen slot is out of range or holds no store. Without a choice, an empty table is no
    // error and gives just the heading "time".
    if (onlyChannel >= 0 && columns.empty())
        return E_INVALIDARG;
    if (!sink(heading + "\n"))
        return E_FAIL;
    std::string row;
    for (;;) {
        // The earliest time among the channels' next samples makes the row; every row takes at
        // least that sample, so the export ends after as many rows as there are samples at most.
        const RecorderSample* earliest = nullptr;
        for (Column& column : columns) {
            // Must run before Head is compared: a NaN chosen as earliest would match no column
            // below, so nothing would advance and the loop would not end.
            column.SkipDamaged(counts.damagedTimes);
            const RecorderSample* head = column.Head();
            if (head != nullptr && (earliest == nullptr || head->time < earliest->time))
                earliest = head;
        }
        if (earliest == nullptr)
            break;
        const double t = earliest->time;
        row = LocalTimeText(t, localOffset);
        for (Column& column : columns) {
            row += ',';
            const RecorderSample* head = column.Head();
            // The match is exact, so times that differ by less than a millisecond get separate
            // rows even if their text is the same. A channel with two samples at one time gives
            // one per row; a column without a match leaves its field empty.
            if (head != nullptr && head->time == t) {
                char value[32];
                // Seven significant digits, so 1234.56789 is written as 1234.568.
                std::snprintf(value, sizeof value, "%.7g", static_cast<double>(head->value));
                row += value;
                column.Advance();
                ++counts.values;
            }
        }
        row += '\n';
        ++counts.rows;
        if (!sink(row))
            return E_FAIL;
    }
    return S_OK;
}
