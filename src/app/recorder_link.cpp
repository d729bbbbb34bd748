#include "app/recorder_link.h"

#include <QPainter>
#include <algorithm>
#include <cstring>

#include "app/app_context.h"
#include "params/value_format.h"

namespace {

bool IsSameChannel(const RecorderChannelDescription& a, const RecorderChannelDescription& b)
{
    return std::memcmp(a.serialNumber, b.serialNumber, sizeof a.serialNumber) == 0 &&
           std::memcmp(a.typeName, b.typeName, sizeof a.typeName) == 0 &&
           std::memcmp(a.block.scaleName, b.block.scaleName, sizeof a.block.scaleName) == 0;
}

} // namespace

PlaceholderRecorder::PlaceholderRecorder(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
}

Result PlaceholderRecorder::AnnounceChannel(const RecorderChannelDescription& description)
{
    ++announcements_;
    for (size_t i = 0; i < channels_.size(); ++i) {
        if (IsSameChannel(channels_[i].description, description)) {
            channels_[i].description = description;
            update();
            return static_cast<Result>(i);
        }
    }
    if (channels_.size() >= 256) {
        return -1;
    }
    channels_.push_back(Channel{description});
    update();
    return static_cast<Result>(channels_.size() - 1);
}

Result PlaceholderRecorder::LiveValue(const LiveValueRecord& value)
{
    const size_t slot = value.key & 0xFF;
    if (slot >= channels_.size()) {
        return E_INVALIDARG;
    }
    Channel& c = channels_[slot];
    c.lastValue = value.value;
    c.switchState = static_cast<uint8_t>(value.key >> 8);
    ++c.liveValues;
    update();
    return S_OK;
}

Result PlaceholderRecorder::ChannelChanged(uint16_t tag, const ChannelParameterBlock& block)
{
    const size_t slot = tag & 0xFF;
    if (slot >= channels_.size() || !IsValidBlock(block)) {
        return E_INVALIDARG;
    }
    channels_[slot].description.block = block;
    update();
    return S_OK;
}

void PlaceholderRecorder::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(250, 250, 244));
    painter.setPen(QColor(90, 90, 90));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    int y = 24;
    for (const Channel& c : channels_) {
        const ChannelParameterBlock& b = c.description.block;
        const std::u16string serial(c.description.serialNumber);
        const QString line = QString::fromStdU16String(serial) + QStringLiteral("  ") +
                             QString::fromStdU16String(GetScaleName(b)) + QStringLiteral(": ") +
                             QString::fromStdU16String(FormatValueWithUnit(
                                 b, b.valueFormat, c.lastValue, GetLanguageIndex()));
        painter.drawText(12, y, line);
        y += 20;
    }
}
