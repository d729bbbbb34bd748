// The main window's side of the line recorder: the three messages it sends (announce a channel,
// a live value, a channel's parameters changed) behind a small interface, so the window works
// with the real recorder control and with a stand-in. UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "params/channel_parameter_block.h"
#include "params/control_message.h"
#include "platform/result.h"
#include "recorder/recorder_data_store.h"

#include <QWidget>

inline constexpr uint32_t kControlAnnounceChannel = 0x4005;
inline constexpr uint32_t kControlChannelChanged = 0x8003;

// What the second parameter of 0x8805 points to; valid only during the call.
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
    // 0x4005: announces a channel; the answer is its slot (negative: none).
    virtual Result AnnounceChannel(const RecorderChannelDescription& description) = 0;
    // 0x8805 with first parameter (key << 16) | 0x8805.
    virtual Result LiveValue(const LiveValueRecord& value) = 0;
    // 0x8003 with first parameter (tag << 16) | 0x8003.
    virtual Result ChannelChanged(uint16_t tag, const ChannelParameterBlock& block) = 0;
};

// The stand-in until the recorder control is placed: it keeps the announced channels and their
// latest values and shows them as a plain list.
class PlaceholderRecorder final : public QWidget, public RecorderLink {
public:
    explicit PlaceholderRecorder(QWidget* parent);

    QWidget* Widget() override { return this; }
    Result AnnounceChannel(const RecorderChannelDescription& description) override;
    Result LiveValue(const LiveValueRecord& value) override;
    Result ChannelChanged(uint16_t tag, const ChannelParameterBlock& block) override;

    struct Channel {
        RecorderChannelDescription description;
        float lastValue = 0.0f;
        uint8_t switchState = 0;
        int liveValues = 0;
    };
    const std::vector<Channel>& Channels() const { return channels_; }
    int Announcements() const { return announcements_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<Channel> channels_;
    int announcements_ = 0;
};
