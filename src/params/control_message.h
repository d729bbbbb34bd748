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

// The operation, bits 0-7 of wParam. What it does depends on the group.
enum ControlOp : uint32_t {
    kOpDefaults = 0,     // the default block (the recorder: reset)
    kOpRepaint = 1,      // draw again
    kOpBlock = 2,        // the block: in with kGroupSet, out with kGroupQuery
    kOpChannelBlock = 3, // as kOpBlock; with kGroupNotify: the user changed the block
    kOpValue = 4,        // the live value, an f32
    kOpLiveValue = 5,    // as kOpValue with the switch state; with kGroupChannel: announce
};

// The group, bits 12-15 of wParam.
enum ControlGroupCode : uint32_t {
    kGroupQuery = 0x0,   // read from the control
    kGroupNotify = 0x1,  // a control tells its parent
    kGroupStatus = 0x2,  // reserved
    kGroupChannel = 0x4, // the recorder's channel list
    kGroupSet = 0x8,     // written into the control
};

inline constexpr uint32_t kControlOptionRepaintNow = 0x800;

// The wParam of an operation in a group, with options (bits 8-11) and an argument (16-31).
constexpr uint32_t ControlCode(ControlGroupCode group, ControlOp operation, uint32_t options = 0,
                               uint32_t argument = 0)
{
    return (argument << 16) | (static_cast<uint32_t>(group) << 12) | (options & 0xF00) |
           static_cast<uint32_t>(operation);
}

// The codes the owners send; each carries the repaint-now option (0x800).
inline constexpr uint32_t kControlShowBlock = // lParam: the block
    ControlCode(kGroupSet, kOpBlock, kControlOptionRepaintNow);
inline constexpr uint32_t kControlShowBlockFromRecorder = // lParam: the block
    ControlCode(kGroupSet, kOpChannelBlock, kControlOptionRepaintNow);
inline constexpr uint32_t kControlSetValue = // lParam: the f32 value
    ControlCode(kGroupSet, kOpValue, kControlOptionRepaintNow);
inline constexpr uint32_t kControlLiveValue = // lParam: the f32 value; state in 24-31
    ControlCode(kGroupSet, kOpLiveValue, kControlOptionRepaintNow);
inline constexpr uint32_t kControlBlockChanged = // | (control id << 16)
    ControlCode(kGroupNotify, kOpChannelBlock);
inline constexpr uint32_t kControlGetBlock = ControlCode(kGroupQuery, kOpBlock); // lParam: out
static_assert(kControlShowBlock == 0x8802 && kControlShowBlockFromRecorder == 0x8803 &&
              kControlSetValue == 0x8804 && kControlLiveValue == 0x8805 &&
              kControlBlockChanged == 0x1003);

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
constexpr bool ControlIs(uint32_t wParam, ControlGroupCode group, ControlOp operation)
{
    return ControlGroup(wParam) == group && ControlOperation(wParam) == operation;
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
// True for a change notification (any control); its control id is ControlArgument.
constexpr bool IsBlockChangedMessage(uint32_t wParam)
{
    return ControlIs(wParam, kGroupNotify, kOpChannelBlock);
}

// The wParam of a live value carrying the channel's switch state (and, for the recorder, the
// slot in bits 16-23).
constexpr uint32_t LiveValueMessage(uint8_t switchState, uint8_t slot = 0)
{
    return (static_cast<uint32_t>(switchState) << 24) | (static_cast<uint32_t>(slot) << 16) |
           kControlLiveValue;
}
// The switch state a live value message carries.
constexpr uint8_t LiveValueSwitchState(uint32_t wParam)
{
    return static_cast<uint8_t>(wParam >> 24);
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
