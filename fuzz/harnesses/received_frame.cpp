// A received frame through the device manager's ReceiveFrame: the bytes are written to the far
// end of a pseudo-terminal and read by the manager's own serial line.
#include <algorithm>
#include <cstring>

#include "fuzz/harnesses/fuzz_harness.h"
#include "fuzz/harnesses/fuzz_support.h"

namespace {

// More than one frame shows what the read does with bytes after the frame; the rest is dropped.
constexpr size_t kMaxLineBytes = 64;

} // namespace

int FuzzReceivedFrame(const uint8_t* data, size_t size)
{
    static PtyDeviceLink link;
    FuzzCheck(link.Ok(), "the pseudo-terminal link opens in Direct mode");
    DeviceManager& manager = link.Manager();
    size = std::min(size, kMaxLineBytes);

    // An input flush of the line: nothing of an earlier input is left to be read.
    FuzzCheck(!manager.CheckLineLost(), "the line is not lost");
    FuzzCheck(link.WriteToLine(data, size), "the bytes reach the line");

    FuzzCheck(manager.LockPort() == S_OK, "the port lock is obtained");
    Frame answer;
    answer.bytes.fill(0xA5);
    const Frame untouched = answer;
    // A whole frame is read as soon as it is there; a short one ends with an early time-out
    // instead of the inter-byte gap, which keeps the runs fast.
    const bool whole = size >= kFrameSize;
    const Result result = manager.ReceiveFrame(answer, whole ? kAnswerTimeoutMs : 1);
    FuzzCheck(manager.UnlockPort() == S_OK, "the port lock is released");

    if (whole) {
        Frame sent;
        std::memcpy(sent.bytes.data(), data, kFrameSize);
        const Result expected = Failed(CheckFrame(sent)) ? E_FAIL : S_OK;
        FuzzCheck(result == expected,
                  "a whole frame is accepted exactly when it passes CheckFrame");
        if (result == S_OK)
            FuzzCheck(answer == sent, "the accepted frame is the frame received");
    } else {
        FuzzCheck(Failed(result), "fewer than 20 bytes never make an accepted frame");
    }
    if (result != S_OK)
        FuzzCheck(answer == untouched, "a refused frame leaves the caller's frame alone");

    // The payload decoders of the answers read whatever the accepted frame carries.
    if (result == S_OK) {
        DeviceInfo info;
        MeasuredValue value;
        CopyPayload(answer, info);
        CopyPayload(answer, value);
        FuzzCheck(info.VersionMajor() <= 15 && info.VersionMinor() <= 15 &&
                      info.VersionPatch() <= 15,
                  "version fields are four bits");
        volatile float sink = value.Value() + value.SecondaryValue();
        (void)sink;
    }
    return 0;
}
