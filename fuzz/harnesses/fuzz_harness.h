// The fuzzing entry points: one plain function per kind of outside input, shared by the
// libFuzzer programs (each wraps one in LLVMFuzzerTestOneInput) and by the replay test of the
// normal build, which runs every kept input through the same function.
//
// Each function takes any byte string, returns 0, and checks what must hold whatever the input:
// a broken property is reported on stderr and ends the process with abort(), which libFuzzer
// records as a crash and keeps the input. The functions keep state between calls (a
// pseudo-terminal link, a scratch folder); they are called from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// A received frame: the bytes arrive on the serial line and go through the device manager's
// ReceiveFrame (read, acceptance check, copy-out).
int FuzzReceivedFrame(const uint8_t* data, size_t size);
// The answers to an identification: byte 0 holds flags (bit k set: answer k keeps its checksum
// byte as given, else it is corrected), then up to five 20-byte answers, given in turn to each
// request IdentifyDevice sends (zero frames once the input runs out).
int FuzzIdentifyAnswers(const uint8_t* data, size_t size);
// A recording file: the bytes are the file's contents, loaded with LoadRecording.
int FuzzRecordingFile(const uint8_t* data, size_t size);
// A parameter file: the bytes are the file's contents, loaded with LoadParameterFile into a
// record of four channels.
int FuzzParameterFile(const uint8_t* data, size_t size);
// The settings file: the bytes are the INI file's contents; the window position and the three
// stored paths are read from it, and the position text and path text are also applied directly.
int FuzzSettingsValues(const uint8_t* data, size_t size);

struct FuzzHarness {
    std::string_view name; // folder name under fuzz/corpus and fuzz/regressions
    int (*run)(const uint8_t* data, size_t size);
};
std::span<const FuzzHarness> FuzzHarnesses();

// Ends the process with the message when condition is false.
void FuzzCheck(bool condition, const char* what);
