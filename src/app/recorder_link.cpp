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
    const Result slot = recorder_.AnnounceChannel(description);
    if (slot < 0 || !existed || !IsValidBlock(description.block)) {
        return slot;
    }
    // The announcement reset every channel's window to its range; the replaced block gets the
    // same treatment, and the selection the announcement left is kept.
    const int selected = recorder_.SelectedChannel();
    ChannelParameterBlock block = description.block;
    ResetWindowToRange(block);
    (void)recorder_.SetChannelBlock(slot & 0xFF, block);
    if (selected >= 0 && selected != slot) {
        (void)recorder_.SelectChannel(selected);
    }
    return slot;
}

Result LineRecorderLink::LiveValue(const LiveValueRecord& value)
{
    // As a message: its repaint-now option lets the recorder draw what the value changed.
    LiveValueRecord copy = value;
    return recorder_.ControlMessage((value.key << 16) | kControlLiveValue, &copy);
}

Result LineRecorderLink::ChannelChanged(uint16_t tag, const ChannelParameterBlock& block)
{
    return recorder_.SetChannelBlock(tag & 0xFF, block);
}
