// What a parameter file holds, for load-params to say what of it reached the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ParameterFileShape {
    bool read = false;         // the file's first bytes could be read
    bool stampOk = false;      // the header is whole and carries the format stamp
    uint32_t announced = 0;    // the header's block count (readers go by the length)
    size_t completeBlocks = 0; // whole blocks after the header (at most 16 counted)
    size_t leadingValid = 0;   // of them, the leading ones that carry the block signature
    bool cutBlock = false;     // a block cut short by the end of the file
};

// Reads at most the header and 16 blocks of file (only a regular file; never blocks).
ParameterFileShape InspectParameterFile(const std::string& file);

// The blocks a load of the file stores into a device of channelCount channels.
size_t BlocksLoaded(const ParameterFileShape& shape, int channelCount);

// What of the file did not load into such a device, for the user: empty when every block of the
// file loaded, else e.g. "2 blocks dropped (1 beyond the device's 2 channels, 1 cut short by the
// end of the file)".
std::string DroppedBlocksText(const ParameterFileShape& shape, int channelCount);
