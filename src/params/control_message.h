// The programming interface of the scale control and of the line recorder, and the change
// notification they send to their parent. A call is ControlMessage(wParam, lParam): wParam holds
// the operation in bits 0-7, options in bits 8-11 (0x800: repaint now when a repaint was
// requested), the group in bits 12-15 and an argument in bits 16-31; lParam points to the data
// of the operation. The answer is a result code (platform/result.h).
//
// Codes in use: 0x8802 show this block (main window to scale), 0x8803 show this block (recorder
// to its embedded scale), 0x8805 new live value (bits 24-31 the channel's switch state, bits
// 16-23 the recorder slot), 0x4005 announce a channel to the recorder, 0x8003 a channel's
// parameters changed (main window to recorder), and (control id << 16) | 0x1003: the user
// changed the block (control to its parent, lParam = the control's block).
//
// Calls are synchronous and belong to the UI thread. A parent receiving the change notification
// may read or copy the block during the call but must not keep its address.
#pragma once

#include <cstdint>

#include "platform/result.h"

// Anything that receives control messages: the scale control, the line recorder and the parents
// that are told about changes (the main window, the recorder).
class ControlMessageTarget {
public:
    virtual ~ControlMessageTarget() = default;
    virtual Result ControlMessage(uint32_t wParam, void* lParam) = 0;
};

inline constexpr uint32_t kControlOptionRepaintNow = 0x800;

// The codes the owners send; each carries the repaint-now option (0x800).
inline constexpr uint32_t kControlShowBlock = 0x8802;             // lParam: the block
inline constexpr uint32_t kControlShowBlockFromRecorder = 0x8803; // lParam: the block
inline constexpr uint32_t kControlSetValue = 0x8804;              // lParam: the f32 value
inline constexpr uint32_t kControlLiveValue = 0x8805;    // lParam: the f32 value; state in 24-31
inline constexpr uint32_t kControlBlockChanged = 0x1003; // | (control id << 16)

constexpr uint32_t ControlOperation(uint32_t wParam)
{
    return wParam & 0xFF;
}
constexpr uint32_t ControlOptions(uint32_t wParam)
{
    return wParam & 0xF00;
}
constexpr uint32_t ControlGroup(uint32_t wParam)
{
    return (wParam >> 12) & 0xF;
}
constexpr uint32_t ControlArgument(uint32_t wParam)
{
    return wParam >> 16;
}

// The wParam of the change notification of the control with this identifier.
constexpr uint32_t BlockChangedMessage(int32_t controlId)
{
    return (static_cast<uint32_t>(controlId) << 16) | kControlBlockChanged;
}

// The wParam of a live value carrying the channel's switch state (and, for the recorder, the
// slot in bits 16-23).
constexpr uint32_t LiveValueMessage(uint8_t switchState, uint8_t slot = 0)
{
    return (static_cast<uint32_t>(switchState) << 24) | (static_cast<uint32_t>(slot) << 16) |
           kControlLiveValue;
}

// The line recorder's messages: operations (ControlOperation) and groups (ControlGroup).
inline constexpr uint32_t kRecorderOpReset = 0;
inline constexpr uint32_t kRecorderOpRedraw = 1;
inline constexpr uint32_t kRecorderOpBlock = 2;          // a block in or out
inline constexpr uint32_t kRecorderOpBlockShown = 3;     // the same, as shown by a scale
inline constexpr uint32_t kRecorderOpValue = 4;          // a value in or out
inline constexpr uint32_t kRecorderOpValueWithState = 5; // a live value with its switch state
inline constexpr uint32_t kRecorderOpAnnounce = 5;       // in the announce group
inline constexpr uint32_t kRecorderGroupQuery = 0x0;     // copy the current block or value out
inline constexpr uint32_t kRecorderGroupScaleEdit = 0x1; // the embedded scale's change
inline constexpr uint32_t kRecorderGroupAnnounce = 0x4;
inline constexpr uint32_t kRecorderGroupChannel = 0x8; // a slot's block or live value
