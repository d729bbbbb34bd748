#include "app/recorder_link.h"

#include "recorder/line_recorder_window.h"

QWidget* LineRecorderLink::Widget()
{
    return &recorder_;
}

Result LineRecorderLink::AnnounceChannel(const RecorderChannelDescription& description)
{
    const int held = recorder_.Channels().FindSlot(description);
    const bool existed = held >= 0 && recorder_.Channels().Store(held) != nullptr;
    RecorderChannelDescription copy = description; // the control reads from a writable pointer
    const Result slot = recorder_.ControlMessage(kControlAnnounceChannel, &copy);
    if (slot < 0 || !existed || !IsValidBlock(description.block)) {
        return slot;
    }
    // The announcement reset every channel's window to its range; the replaced block gets the
    // same treatment, and the selection the announcement left is kept.
    const int selected = recorder_.SelectedChannel();
    ChannelParameterBlock block = description.block;
    ResetWindowToRange(block);
    (void)recorder_.ControlMessage(
        (static_cast<uint32_t>(slot & 0xFF) << 16) | kControlChannelChanged, &block);
    if (selected >= 0 && selected != slot) {
        (void)recorder_.SelectChannel(selected);
    }
    return slot;
}

Result LineRecorderLink::LiveValue(const LiveValueRecord& value)
{
    LiveValueRecord copy = value;
    return recorder_.ControlMessage((value.key << 16) | kControlLiveValue, &copy);
}

Result LineRecorderLink::ChannelChanged(uint16_t tag, const ChannelParameterBlock& block)
{
    ChannelParameterBlock copy = block;
    return recorder_.ControlMessage((static_cast<uint32_t>(tag) << 16) | kControlChannelChanged,
                                    &copy);
}
