#include "tools/cli_json_reports.h"

#include <algorithm>
#include <cstring>

#include "device/link_health.h"
#include "params/block_fields.h"
#include "params/channel_parameter_block.h"
#include "platform/text_codec.h"
#include "recorder/recorder_channels.h"
#include "recorder/recorder_data_store.h"
#include "recorder/recording_file.h"
#include "recorder/recording_report.h"

namespace {

double Ms(std::chrono::microseconds us)
{
    return static_cast<double>(us.count()) / 1000.0;
}

template <typename T> T Load(const uint8_t* bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

} // namespace

void WriteLinkHealthJson(JsonWriter& json, const LinkHealth& h)
{
    const LinkCounts& c = h.counts;
    json.BeginObject()
        .Field("exchanges", c.exchanges)
        .Field("timeouts", c.timeouts)
        .Field("checksum", c.checksumFailures)
        .Field("short", c.shortFrames)
        .Field("echo", c.echoMismatches)
        .Field("resyncs", c.resyncs)
        .Field("stale", c.staleAnswers)
        .Key("latency_ms");
    if (h.latencySamples == 0)
        json.Null();
    else
        json.BeginObject()
            .Field("min", Ms(h.latencyMin))
            .Field("median", Ms(h.latencyMedian))
            .Field("max", Ms(h.latencyMax))
            .EndObject();
    json.Key("last_ms");
    if (h.lastGoodAge.count() < 0)
        json.Null();
    else
        json.Integer(h.lastGoodAge.count());
    json.Field("in_step", !h.outOfStep).EndObject();
}

void WriteBlockJson(JsonWriter& json, int channel, const ChannelParameterBlock& block)
{
    const auto* base = reinterpret_cast<const uint8_t*>(&block);
    json.BeginObject().Field("channel", channel).Key("fields").BeginObject();
    for (const BlockField& field : BlockFields()) {
        const uint8_t* bytes = base + field.offset;
        json.Key(field.name);
        switch (field.kind) {
        case BlockFieldKind::Real: json.Number(Load<float>(bytes)); break;
        case BlockFieldKind::Integer: json.Integer(Load<int32_t>(bytes)); break;
        case BlockFieldKind::Count: json.Integer(bytes[0]); break;
        case BlockFieldKind::Text: {
            const uint8_t* end = bytes + field.size - 1; // the last byte is the terminator's place
            json.String(
                ToUtf8(DecodeWindows1252(bytes, std::find(bytes, end, uint8_t{0}) - bytes)));
            break;
        }
        default: json.String(BlockFieldText(block, field)); break;
        }
    }
    json.EndObject().EndObject();
}

std::string RecordingInfoJson(std::string_view file, const RecordingFileHeader& header,
                              const RecorderChannels& channels, double localOffset)
{
    JsonWriter json;
    json.BeginObject()
        .Field("file", file)
        .Field("created", LocalTimeText(header.created, localOffset))
        .Field("modified", LocalTimeText(header.modified, localOffset))
        .Field("channel_count", channels.ChannelCount())
        .Key("channels")
        .BeginArray();
    for (int slot = 0; slot < channels.ChannelCount(); ++slot) {
        const RecorderDataStore* store = channels.Store(slot);
        if (store == nullptr)
            continue;
        const RecorderStoreHeader h = store->Header();
        const int32_t count = store->SampleCount();
        const ChannelParameterBlock block = store->Block();
        json.BeginObject()
            .Field("slot", slot)
            .Field("serial", ToUtf8(SerialNumberOf(h)))
            .Field("type", ToUtf8(TypeNameOf(h)))
            .Field("scale", ToUtf8(GetScaleName(block)))
            .Field("unit", ToUtf8(GetUnitText(block)))
            .Field("samples", count);
        for (const auto& [key, index] : {std::pair{"first", 0}, std::pair{"last", count - 1}}) {
            json.Key(key);
            if (count > 0)
                json.String(
                    LocalTimeText(store->SampleAt(static_cast<size_t>(index)).time, localOffset));
            else
                json.Null();
        }
        json.EndObject();
    }
    return json.EndArray().EndObject().Text();
}
