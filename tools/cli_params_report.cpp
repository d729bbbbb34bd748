#include "cli_params_report.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "device/parameter_file.h"
#include "params/channel_parameter_block.h"
#include "platform/byte_order.h"

ParameterFileShape InspectParameterFile(const std::string& file)
{
    ParameterFileShape shape;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return shape;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return shape;
    }
    std::vector<uint8_t> bytes(kParameterImageSize);
    size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    shape.read = true;
    if (have < kParameterFileHeaderSize)
        return shape;
    shape.stampOk = LoadU32(bytes.data() + kParameterFileStampOffset) == kParameterFileStamp;
    shape.announced = LoadU32(bytes.data() + kParameterFileBlockCountOffset);
    const uint64_t body = static_cast<uint64_t>(st.st_size) - kParameterFileHeaderSize;
    shape.completeBlocks =
        static_cast<size_t>(std::min<uint64_t>(body / kBlockSize, kParameterFileMaxBlocks));
    shape.cutBlock = shape.completeBlocks < kParameterFileMaxBlocks && body % kBlockSize != 0;
    for (size_t c = 0; c < shape.completeBlocks; ++c) {
        const size_t offset = kParameterFileBlocksOffset + c * kBlockSize;
        if (offset + kBlockSize > have || LoadU32(bytes.data() + offset) != kBlockSignature)
            break;
        ++shape.leadingValid;
    }
    return shape;
}

size_t BlocksLoaded(const ParameterFileShape& shape, int channelCount)
{
    return std::min(shape.leadingValid, static_cast<size_t>(std::max(channelCount, 0)));
}

std::string DroppedBlocksText(const ParameterFileShape& shape, int channelCount)
{
    const size_t loaded = BlocksLoaded(shape, channelCount);
    const size_t beyond = shape.leadingValid - loaded;
    const size_t unsigned_ = shape.completeBlocks - shape.leadingValid;
    const size_t cut = shape.cutBlock ? 1 : 0;
    const size_t dropped = beyond + unsigned_ + cut;
    if (dropped == 0)
        return {};
    std::string text =
        std::to_string(dropped) + (dropped == 1 ? " block" : " blocks") + " dropped (";
    std::string sep;
    if (beyond > 0) {
        text += std::to_string(beyond) + " beyond the device's " + std::to_string(channelCount) +
                " channels";
        sep = ", ";
    }
    if (unsigned_ > 0) {
        text += sep + std::to_string(unsigned_) + " without the block signature or after one";
        sep = ", ";
    }
    if (cut > 0)
        text += sep + "1 cut short by the end of the file";
    return text + ")";
}
