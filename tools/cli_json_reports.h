// The JSON forms of what q5vrkd-cli prints about devices: link health and parameter blocks.
#pragma once

#include "tools/cli_json.h"

#include <string>
#include <string_view>

class RecorderChannels;
struct ChannelParameterBlock;
struct LinkHealth;
struct RecordingFileHeader;

// {"exchanges":N,"timeouts":N,"checksum":N,"short":N,"echo":N,"resyncs":N,"stale":N,
//  "latency_ms":{"min":X,"median":X,"max":X} or null,"last_ms":N or null,"in_step":B}
void WriteLinkHealthJson(JsonWriter& json, const LinkHealth& health);

// {"channel":C,"fields":{NAME:VALUE,...}}: every field of the block by its name; reals and
// integers as numbers (a real that is NaN or infinite as null), texts decoded, the rest
// (signatures, hexadecimal fields, letters, reserved bytes) as the text `params` prints.
void WriteBlockJson(JsonWriter& json, int channel, const ChannelParameterBlock& block);

// rec-info as one document: {"file":F,"created":T,"modified":T,"channel_count":N,"channels":[
// {"slot":S,"serial":T,"type":T,"scale":T,"unit":T,"samples":N,"first":T or null,"last":T or
// null},...]}, the times local as in the table ("YYYY-MM-DD hh:mm:ss.mmm").
std::string RecordingInfoJson(std::string_view file, const RecordingFileHeader& header,
                              const RecorderChannels& channels, double localOffset);
