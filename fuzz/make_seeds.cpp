// Writes the seed corpora of the harnesses into the given folder (fuzz/corpus): a few small,
// well-formed inputs of each kind, made with the program's own writers where it has them, and a
// few damaged variants. Run again after a format change; the outputs are committed.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "app/settings_store.h"
#include "device/parameter_file.h"
#include "fuzz/harnesses/fuzz_support.h"
#include "platform/byte_order.h"
#include "recorder/recording_file.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

fs::path g_root;

void Put(const std::string& harness, const std::string& name, const Bytes& bytes)
{
    const fs::path folder = g_root / harness;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Frame Answer(uint8_t kind, const void* payload, size_t size)
{
    Frame f;
    BuildFrame(f, static_cast<FrameKind>(kind), kDirectAddress);
    std::memcpy(f.Payload(), payload, std::min(size, kPayloadSize));
    SetChecksum(f);
    return f;
}

Bytes Join(uint8_t flags, const std::vector<Frame>& frames)
{
    Bytes out{flags};
    for (const Frame& f : frames)
        out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    return out;
}

Bytes Of(const Frame& f)
{
    return Bytes(f.bytes.begin(), f.bytes.end());
}

void FrameSeeds()
{
    const Frame ident = Answer(2, "PXR4-Ü", 7);
    uint8_t info[16] = {16, 0, 0x10, 0x21, 4, 0};
    const Frame infoAnswer = Answer(5, info, sizeof info);
    uint8_t value[16] = {1, 3, 0, 0};
    StoreF32(value + 4, 12.5f);
    StoreF32(value + 8, -0.25f);
    const Frame valueAnswer = Answer(5, value, sizeof value);

    Put("received_frame", "identify_answer", Of(ident));
    Put("received_frame", "measured_value", Of(valueAnswer));
    Frame wrongSum = infoAnswer;
    wrongSum[0] ^= 0x5A;
    Put("received_frame", "wrong_checksum", Of(wrongSum));
    Frame highKind = infoAnswer;
    highKind[1] = 10;
    SetChecksum(highKind);
    Put("received_frame", "kind_above_nine", Of(highKind));
    Bytes longer = Of(infoAnswer);
    longer.insert(longer.end(), {1, 2, 3, 4, 5});
    Put("received_frame", "frame_and_more", longer);
    Put("received_frame", "short", Bytes(ident.bytes.begin(), ident.bytes.begin() + 11));

    const Frame serial0 = Answer(5, "SN-2017-0000", 12);
    const Frame serial1 = Answer(5, "4711", 4);
    Put("identify_answers", "device", Join(0, {ident, infoAnswer, serial0, serial1}));
    // The first identification answer is damaged; the second attempt succeeds.
    Put("identify_answers", "retry", Join(1, {wrongSum, ident, infoAnswer, serial0, serial1}));
    uint8_t otherFamily[16] = {7, 0, 0x10, 0x21, 2, 0};
    Put("identify_answers", "other_family",
        Join(0, {ident, Answer(5, otherFamily, 16), serial0, serial1}));
    // Texts that are not valid UTF-8: a cut sequence and stray continuation bytes.
    const uint8_t badText[16] = {'P',  0xC3, 'X',  0xE2, 0x82, 0xF0, 0x9F, 0x98,
                                 0x80, 0x80, 0xBF, 0xED, 0xA0, 0x80, 0xFF, 0xC0};
    Put("identify_answers", "broken_utf8",
        Join(0,
             {Answer(2, badText, 16), infoAnswer, Answer(5, badText, 16), Answer(5, badText, 16)}));
}

void RecordingSeeds(const ScratchFolder& scratch)
{
    RecorderChannels channels;
    for (int c = 0; c < 2; ++c) {
        ChannelParameterBlock block = DefaultBlock();
        SetScaleName(block, c == 0 ? u"Temp" : u"Flow");
        RecorderChannelDescription d;
        DescriptionFromDevice(u"SN-1", u"VRKD", {&block, 1}, 0, d);
        const int slot = channels.AnnounceChannel(d);
        for (int i = 0; i < 3 + c; ++i)
            channels.Store(slot)->AppendSample(static_cast<float>(i), 0, 45000.0 + i / 86400.0);
    }
    base::FileDialogHelper path;
    const std::string file = scratch.Path() + "/seed.rec";
    base::SetFullPath(path, std::u16string(file.begin(), file.end()));
    if (Failed(SaveRecording(channels, path))) {
        std::fprintf(stderr, "SaveRecording failed\n");
        return;
    }
    const Bytes whole = ReadFile(file);
    Put("recording_file", "two_channels", whole);
    Put("recording_file", "header_only", Bytes(whole.begin(), whole.begin() + 1024));
    // Cut inside the second chunk's samples, and inside a chunk head.
    Put("recording_file", "cut_in_samples", Bytes(whole.begin(), whole.end() - 20));
    Put("recording_file", "cut_in_head", Bytes(whole.begin(), whole.begin() + 1024 + 20));
    // A chunk whose sizes claim far more than the file holds.
    Bytes huge = whole;
    StoreU32(huge.data() + 1024 + 16, 0xFFFFFFF0u);
    StoreU32(huge.data() + 1024 + 8, 32 + 1024 + 0xFFFFFFF0u);
    Put("recording_file", "huge_sizes", huge);
}

void ParameterFileSeeds()
{
    for (uint32_t blocks : {4u, 16u}) {
        Bytes image(kParameterFileHeaderSize + blocks * kBlockSize, 0);
        DeviceInfo info;
        info.bytes = {16, 0, 0x10, 0x21, 4, 0};
        WriteParameterFileHeader(image, u"PXR-TEST", info, blocks);
        for (uint32_t c = 0; c < blocks; ++c) {
            const ChannelParameterBlock block = DefaultBlock();
            std::memcpy(image.data() + kParameterFileBlocksOffset + c * kBlockSize, block.Bytes(),
                        kBlockSize);
        }
        Put("parameter_file", "blocks_" + std::to_string(blocks), image);
        if (blocks == 4) {
            Bytes noSignature = image;
            std::memset(noSignature.data() + kParameterFileBlocksOffset + kBlockSize, 0, 8);
            Put("parameter_file", "block_without_signature", noSignature);
            Put("parameter_file", "cut_block", Bytes(image.begin(), image.end() - 100));
            Put("parameter_file", "header_only",
                Bytes(image.begin(), image.begin() + kParameterFileHeaderSize));
            // Values no device can use: a window edge that is not a number, a reversed range.
            Bytes unusable = image;
            ChannelParameterBlock bad = DefaultBlock();
            bad.windowFrom = std::numeric_limits<float>::quiet_NaN();
            std::memcpy(unusable.data() + kParameterFileBlocksOffset + kBlockSize, bad.Bytes(),
                        kBlockSize);
            bad = DefaultBlock();
            bad.rangeFrom = 100.0f;
            bad.rangeTo = -100.0f;
            std::memcpy(unusable.data() + kParameterFileBlocksOffset + 2 * kBlockSize, bad.Bytes(),
                        kBlockSize);
            Put("parameter_file", "unusable_values", unusable);
        }
        if (blocks == 16) {
            // One block more than a parameter file can hold.
            Bytes longer = image;
            longer.resize(image.size() + kBlockSize, 0);
            Put("parameter_file", "too_long", longer);
        }
    }
}

void SettingsSeeds(const ScratchFolder& scratch)
{
    setenv("XDG_CONFIG_HOME", scratch.Path().c_str(), 1);
    base::FileDialogHelper p;
    base::SetFullPath(p, u"/home/user/Documents/Anlage 3/kanal,1.vrkd");
    SavePathSetting(QString::fromLatin1(kParameterFilePathSetting), p);
    base::SetFullPath(p, u"/home/user/Documents/export.txt");
    SavePathSetting(QString::fromLatin1(kExportPathSetting), p);
    base::SetFullPath(p, u"/home/user/Documents/RecordingData_2024-03-01.rec");
    SavePathSetting(QString::fromLatin1(kRecorderDefaultPathSetting), p);
    SaveWindowPosition(WindowPlacement{-8, 30, 1024, 768, false, false});
    SaveCalibrationReference(0, 1, 12.5f);
    Put("settings_values", "written", ReadFile(SettingsFilePath().toStdString()));

    const std::string windows =
        "[Configuration]\r\n"
        "ParameterFilePath=C:\\\\Users\\\\Anwender\\\\Dokumente\\\\a.VRKD\r\n"
        "RecorderDefaultPath=\\\\\\\\server\\\\share\\\\\r\n"
        "[WindowPositions]\r\n"
        "Parvel.MainWindow= -2147483649, +12x,  99999999999 ,-5,7\r\n";
    Put("settings_values", "windows_paths", Bytes(windows.begin(), windows.end()));
    const std::string wrongTypes = "[Configuration]\n"
                                   "ParameterFilePath=@ByteArray(\\0\\x1\\x2)\n"
                                   "Q5_VRKD_P10.ExportPath=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\a)\n"
                                   "RecorderDefaultPath=" +
                                   std::string(300, 'x') +
                                   "\n[WindowPositions]\nParvel.MainWindow=1,2\n";
    Put("settings_values", "wrong_types", Bytes(wrongTypes.begin(), wrongTypes.end()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    ScratchFolder scratch;
    if (!scratch.Ok()) {
        std::fprintf(stderr, "no scratch folder\n");
        return 1;
    }
    FrameSeeds();
    RecordingSeeds(scratch);
    ParameterFileSeeds();
    SettingsSeeds(scratch);
    return 0;
}
