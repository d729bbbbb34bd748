// The main window's side of the line recorder: the three messages it sends (announce a channel,
// a live value, a channel's parameters changed) behind a small interface, and its one
// implementation over the recorder control's ControlMessage. UI thread only.
#pragma once

#include <cstdint>

#include "params/channel_parameter_block.h"
#include "params/control_message.h"
#include "platform/result.h"
#include "recorder/recorder_data_store.h"

class LineRecorderWindow;
class QWidget;

// What the second parameter of 0x8805 points to; valid only during the call. The value comes
// first, so a receiver that reads one f32 at the pointer reads the value.
struct LiveValueRecord {
    float value;      // the block's currentValue
    float difference; // |value − last shown value|
    uint32_t key;     // switchState << 8 | low byte of the recorder slot
};
static_assert(sizeof(LiveValueRecord) == 12);

class RecorderLink {
public:
    virtual ~RecorderLink() = default;
    // The recorder's widget, placed by the main window's layout.
    virtual QWidget* Widget() = 0;
    // Announces a channel; the answer is its slot (negative: none).
    virtual Result AnnounceChannel(const RecorderChannelDescription& description) = 0;
    // A live value for the slot in the key's low byte, with the switch state in its next byte.
    virtual Result LiveValue(const LiveValueRecord& value) = 0;
    // A channel's parameters changed: the block of the slot `tag`.
    virtual Result ChannelChanged(uint16_t tag, const ChannelParameterBlock& block) = 0;
};

// The link to the line recorder control. The control is a child widget of its parent and is
// destroyed with it; the link only holds its address and must not outlive it.
class LineRecorderLink final : public RecorderLink {
public:
    explicit LineRecorderLink(LineRecorderWindow& recorder) : recorder_(recorder) {}

    QWidget* Widget() override;
    // Announces the channel. A channel the recorder held already (announced before, or loaded
    // from a recording) keeps its samples but takes the announced block, so that what the
    // recorder's scale shows, and sends back when the user edits it, is the device's block and
    // not an older one; the recorder's selected channel stays as the announcement left it.
    Result AnnounceChannel(const RecorderChannelDescription& description) override;
    Result LiveValue(const LiveValueRecord& value) override;
    Result ChannelChanged(uint16_t tag, const ChannelParameterBlock& block) override;

    LineRecorderWindow& Recorder() const { return recorder_; }

private:
    LineRecorderWindow& recorder_;
};
