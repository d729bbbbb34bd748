// The text export of live values: the header block and data lines of an export and the file
// they are appended to. The file is 8-bit text that spreadsheet tools read: each UTF-16 unit up
// to U+00FF is written as the byte of the same value, anything above as "?", and every line feed
// as carriage return plus line feed; fields are separated by a blank and a tab. No Qt; the main
// window uses it on the UI thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/day_number.h"
#include "device/device_manager.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

// A header or data line holds at most this many characters; longer text is cut.
inline constexpr size_t kExportLineMaxChars = 1022;
// Each date, time and value column is cut to this many characters.
inline constexpr size_t kExportFieldMaxChars = 63;

// Composes, for the device `device`, the header block (t <= 0: the current time is used) or a
// data line for the clock time t, into out. Times are shown shifted by localOffset days (whole
// seconds on the calendar); values are formatted with languageIndex's decimal separator.
// Header: "\n\nData export from \"<type>\", device serial number \"<serial>\", <date> - <time>\n"
// "Date \tTime " then " \t<name> (<unit>)" per channel, then "\n\n".
// Data line: "<date> \t<time>", then " \t<value>" for each channel whose working block carries
// the signature, then "\n".
// S_OK; E_ACCESSDENIED (out unchanged) when device is null.
Result BuildExportLine(const DeviceRecordData* device, base::ClockTime t, double localOffset,
                       int languageIndex, std::u16string& out);
// The header block with the date and time of the clock time at; BuildExportLine's header.
Result BuildExportHeader(const DeviceRecordData* device, base::ClockTime at, double localOffset,
                         std::u16string& out);

// The bytes of text as they go into the file (see above); a surrogate pair is one "?".
std::string EncodeExportText(std::u16string_view text);

// An export file opened for appending. Every Append goes to the file at once (no buffer in the
// program), so a failing write is seen by the call that made it.
class TextExportFile {
public:
    TextExportFile() = default;
    ~TextExportFile();
    TextExportFile(const TextExportFile&) = delete;
    TextExportFile& operator=(const TextExportFile&) = delete;

    // Opens (creating it when missing, mode 0666 less the umask) path for appending. Closes a
    // file already open first. S_OK, or the positive errno of the failed open; EINVAL, without
    // waiting, for a path that is not a regular file (a FIFO, a device; a folder gives EISDIR).
    Result Open(const std::string& path);
    bool IsOpen() const { return fd_.Valid(); }
    // Appends the encoded text. S_OK; E_HANDLE when no file is open; E_FAIL when the write failed
    // or was short (disk full, I/O error) or the file was removed from its folder meanwhile
    // (what is written would be lost). A write that fails partway leaves the file as it was
    // before this text (the part written is cut off again). The file stays open: the caller
    // decides.
    Result Append(std::u16string_view text);
    // Closes the file; nothing is written at the end. Idempotent.
    void Close();

private:
    UniqueFd fd_;
};
