// Recordings read for a report: the channel table and the CSV export that q5vrkd-cli's rec-info
// and rec-export print. The text goes to a sink, so that tests and the fuzzing harness drive the
// same code as the tool.
//
// Threads: any one thread; the channel table is the caller's own (no recording thread runs on it).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "recorder/recorder_channels.h"
#include "recorder/recording_file.h"

// Receives the text in pieces; false when it cannot be written (the report then stops).
using ReportSink = std::function<bool(std::string_view)>;

// A sample time that can be shown: a finite DayNumber on the day-number scale (a damaged file
// may carry NaN, infinities or numbers that belong to no date).
bool IsShowableSampleTime(double t);

// A local time with milliseconds for spreadsheets: "YYYY-MM-DD hh:mm:ss.mmm" of t + localOffset,
// zeros for a time off the day-number scale.
std::string LocalTimeText(double t, double localOffset);

// Reads the recording at file (UTF-8 path) without ever writing to it (the recorder's own load
// creates a missing or empty file, which a reading tool must not do). S_OK with the file header
// and the channels loaded; else a failure with refusal set to why ("no such file", "not a file",
// "too short for a recording file", "not a recording file (.rec)", "not a recording file (wrong
// magic)", "cannot be read"). A file name that is not a regular file (a pipe, a device) is
// refused before it is opened, so that nothing blocks.
Result ReadRecordingForReport(const std::string& file, RecordingFileHeader& header,
                              RecorderChannels& channels, RecordingLoadReport& report,
                              std::string& refusal);

// What a load dropped, for the user: empty when every chunk of the file was loaded, else for
// example "2 chunks dropped (1 cut short by the end of the file, 1 with no free channel slot)".
std::string DroppedChunksText(const RecordingLoadReport& report);
// Chunks of the file that did not reach the channel table (skipped, dropped or damaged).
int DroppedChunkCount(const RecordingLoadReport& report);

// The table of rec-info: file, created and modified times, channel count, then one line per
// channel (slot, serial, type, scale, unit, samples, first and last time), tab-separated.
// S_OK, E_FAIL when the sink fails.
Result WriteRecordingInfo(std::string_view file, const RecordingFileHeader& header,
                          const RecorderChannels& channels, double localOffset,
                          const ReportSink& sink);

struct RecordingExportCounts {
    uint64_t rows = 0;
    uint64_t values = 0;
    uint64_t damagedTimes = 0; // samples skipped for a time that IsShowableSampleTime refuses
};

// The CSV of rec-export: a heading "time,<scale (unit) serial>,...", then one row per distinct
// sample time, earliest first, with each channel's value at that time or an empty field; only
// channel onlyChannel when it is 0 or more. Samples whose time cannot be shown are skipped and
// counted. S_OK; E_INVALIDARG when onlyChannel names no channel; E_FAIL when the sink fails;
// E_ACCESSDENIED when a store cannot be read.
Result ExportRecordingCsv(const RecorderChannels& channels, int onlyChannel, double localOffset,
                          const ReportSink& sink, RecordingExportCounts& counts);
