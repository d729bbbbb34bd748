// Parameter files and the built-in default set: the file layout, saving whole or not at all,
// loading into devices of other channel counts, refused files, and the default set field by
// field; loads write to simulated devices on pseudo-terminals.
#include "device/parameter_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/whole_file.h"
#include "device/default_parameter_set.h"
#include "device/device_transactions.h"
#include "platform/byte_order.h"
#include "platform/text_codec.h"
#include "sim/simulated_device.h"
#include "tests/device/transaction_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using q5test::DeviceFixture;
using q5test::SameParameters;

constexpr uint32_t kStamp = 0x20170122;
const char kHeaderText[] = "PXR Device Parameter File, (C)2017 by Talvor\r\n";

// A parameter file made by hand from its documented offsets, independent of the code under test.
std::vector<uint8_t> FileBytes(const std::vector<ChannelParameterBlock>& blocks,
                               std::u16string_view typeName = u"Q5-VRKD-UV-P10",
                               uint32_t stamp = kStamp)
{
    std::vector<uint8_t> bytes(256 * (blocks.size() + 1), 0);
    std::memcpy(bytes.data(), kHeaderText, sizeof kHeaderText);
    StoreU32(bytes.data() + 0x38, stamp);
    StoreU32(bytes.data() + 0x3C, 0x00010000);
    for (size_t i = 0; i < typeName.size(); ++i)
        StoreU16(bytes.data() + 0x40 + 2 * i, typeName[i]);
    StoreU32(bytes.data() + 0xFC, static_cast<uint32_t>(blocks.size()));
    for (size_t c = 0; c < blocks.size(); ++c)
        std::memcpy(bytes.data() + 256 * (c + 1), blocks[c].Bytes(), 256);
    return bytes;
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

bool AllZero(const uint8_t* p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The header of a parameter file as documented.
void ExpectHeader(const std::vector<uint8_t>& file, std::u16string_view typeName,
                  const DeviceInfo& info, uint32_t blockCount)
{
    ASSERT_GE(file.size(), 256u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), 46), kHeaderText);
    EXPECT_EQ(file[44], 0x0D);
    EXPECT_EQ(file[45], 0x0A);
    EXPECT_TRUE(AllZero(file.data() + 46, 0x38 - 46));
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 0x38, file.begin() + 0x40),
              (std::vector<uint8_t>{0x22, 0x01, 0x17, 0x20, 0x00, 0x00, 0x01, 0x00}));
    std::u16string name;
    for (size_t i = 0; i < 16 && LoadU16(file.data() + 0x40 + 2 * i) != 0; ++i)
        name.push_back(static_cast<char16_t>(LoadU16(file.data() + 0x40 + 2 * i)));
    EXPECT_EQ(name, typeName);
    EXPECT_TRUE(AllZero(file.data() + 0x40 + 2 * name.size(), 32 - 2 * name.size()));
    EXPECT_EQ(0, std::memcmp(file.data() + 0x60, info.bytes.data(), 16));
    EXPECT_TRUE(AllZero(file.data() + 0x70, 140));
    EXPECT_EQ(LoadU32(file.data() + 0xFC), blockCount);
}

std::u16string U16(const std::string& path)
{
    return FromUtf8(path);
}

// ---- Saving ----------------------------------------------------------------------------------

class ParameterFileSave : public ::testing::Test {
protected:
    ParameterFileSave()
    {
        record().Update([](DeviceRecordData& d) {
            d.deviceInfo.bytes = {0x10, 0x15, 0x10, 0x10, 0x02, 0x00, 0xAA, 0xBB};
            SetTypeName(d, u"Q5-\u00DC-DEVICE");
            d.channelCount = 2;
            for (int c = 0; c < 2; ++c) {
                d.workingBlocks[c] = DefaultBlock();
                SetScaleName(d.workingBlocks[c], c == 0 ? u"First" : u"Second");
            }
            d.workingBlocks[2] = DefaultBlock(); // beyond the channel count: not saved
        });
    }
    DeviceRecord& record() { return manager.Record(3); }

    DeviceManager manager; // never opened: saving needs no line
    TempFolder folder;
};

TEST_F(ParameterFileSave, FileHoldsTheHeaderAndTheValidWorkingBlocks)
{
    struct Case {
        const char* name;
        bool block1Valid;
    };
    for (const Case c :
         {Case{"both blocks valid", true}, Case{"block 1 without signature", false}}) {
        SCOPED_TRACE(c.name);
        if (!c.block1Valid)
            record().Update([](DeviceRecordData& d) { d.workingBlocks[1].signature = 0; });
        const std::string path = folder.File("set.vrkd");
        ASSERT_EQ(SaveParameterFile(record(), U16(path)), S_OK);
        const std::vector<uint8_t> file = ReadBytes(path);
        ASSERT_EQ(file.size(), 768u);
        const DeviceRecordData d = record().Snapshot();
        ExpectHeader(file, u"Q5-\u00DC-DEVICE", d.deviceInfo, 2);
        EXPECT_EQ(0, std::memcmp(file.data() + 256, d.workingBlocks[0].Bytes(), 256));
        if (c.block1Valid) {
            EXPECT_EQ(0, std::memcmp(file.data() + 512, d.workingBlocks[1].Bytes(), 256));
        } else {
            EXPECT_TRUE(AllZero(file.data() + 512, 256));
        }
    }
}

TEST_F(ParameterFileSave, RefusesWhatCannotBeSaved)
{
    std::array<uint8_t, kParameterImageSize - 1> small{};
    EXPECT_EQ(BuildParameterImage(small, record()), E_POINTER);

    DeviceRecord& neverRead = manager.Record(4);
    EXPECT_EQ(SaveParameterFile(neverRead, U16(folder.File("none.vrkd"))), E_INVALIDARG);
    EXPECT_EQ(base::FileExists(U16(folder.File("none.vrkd"))), E_HANDLE);

    EXPECT_EQ(SaveParameterFile(record(), U16(folder.File("missing/set.vrkd"))), E_HANDLE);
}

int gWrites = 0;
ssize_t FailSecondWrite(int fd, const void* data, size_t size)
{
    if (++gWrites >= 2) {
        errno = ENOSPC;
        return -1;
    }
    // Half of what was asked for, so that a second write is needed.
    return ::write(fd, data, size / 2 + 1);
}

TEST_F(ParameterFileSave, FailedWriteLeavesTheOldFileAsItWas)
{
    const std::string path = folder.File("set.vrkd");
    const std::vector<uint8_t> old(512, 0x77);
    WriteBytes(path, old);
    base::FileSystemCalls calls;
    calls.write = FailSecondWrite;
    gWrites = 0;
    base::SetFileSystemCalls(&calls);
    const Result r = SaveParameterFile(record(), U16(path));
    base::SetFileSystemCalls(nullptr);
    EXPECT_EQ(r, E_FAIL);
    EXPECT_EQ(ReadBytes(path), old);
    EXPECT_EQ(std::distance(
                  std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()),
                  std::filesystem::directory_iterator{}),
              1); // no temporary file left behind
}

// ---- The default set -------------------------------------------------------------------------

TEST(DefaultParameterSet, HeaderAndBlocksHoldTheDocumentedValues)
{
    const auto set = DefaultParameterSet();
    const std::vector<uint8_t> bytes(set.begin(), set.end());
    ASSERT_EQ(bytes.size(), 768u);
    DeviceInfo info;
    info.bytes = {0x10, 0x15, 0x10, 0x10, 0x02, 0x00};
    ExpectHeader(bytes, u"Q5-VRKD-UV-P10", info, 2);

    struct Field {
        const char* name;
        size_t offset;
        size_t size;             // 1, 2 or 4
        uint32_t block0, block1; // the value, or the bits of a float
    };
    const auto f = [](float v) { return std::bit_cast<uint32_t>(v); };
    const Field fields[] = {
        {"signature", 0, 4, 0x27092004, 0x27092004},
        {"windowFrom", 4, 4, f(0.0f), f(0.0f)},
        {"windowTo", 8, 4, f(10.0f), f(20.0f)},
        {"scaleStep", 12, 4, 0x3A83126F, 0x3A83126F},
        {"secondaryValue", 16, 4, 0x3DA54295, 0x3F20413D},
        {"currentValue", 20, 4, 0x3F4E933A, 0x4148518C},
        {"channelTypeCode", 27, 1, 0x37, 0x33},
        {"scaleColour", 28, 4, 0x02FF0000, 0x020000FF},
        {"featureFlags", 32, 4, 0x68E34708, 0x68E34708},
        {"valueFormat", 36, 1, 3, 3},
        {"switchState", 38, 1, 0x33, 0x30},
        {"inputKind", 40, 1, 0x40, 0x40},
        {"reserved 42..43", 42, 2, 250, 250},
        {"reserved 45", 45, 1, 0xFC, 0xFC},
        {"ioConfig", 46, 1, 0x11, 0x22},
        {"switch point 0 low", 128, 4, f(3.0f), f(6.0f)},
        {"switch point 0 high", 132, 4, f(3.0f), f(6.0f)},
        {"switch point 0 flags", 148, 1, 0x24, 0x24},
        {"switch point 0 outputs", 149, 1, 1, 0},
        {"switch point 1 low", 160, 4, f(4.0f), f(8.0f)},
        {"switch point 1 high", 164, 4, f(4.0f), f(8.0f)},
        {"switch point 1 flags", 180, 1, 0x24, 0x24},
        {"switch point 1 outputs", 181, 1, 2, 0},
        {"switch point 2 low", 192, 4, f(5.0f), f(10.0f)},
        {"switch point 2 high", 196, 4, f(5.0f), f(10.0f)},
        {"rangeFrom", 232, 4, f(0.0f), f(0.0f)},
        {"rangeTo", 236, 4, f(10.0f), f(20.0f)},
        {"device field 252", 252, 4, 0x3F8CCCCD, 0x3F8CCCCD},
    };
    const char* texts[2][2] = {{"V", "Voltage"}, {"mA", "Current"}};
    for (int b = 0; b < 2; ++b) {
        SCOPED_TRACE(b);
        const uint8_t* block = bytes.data() + 256 * (b + 1);
        std::vector<bool> named(256, false);
        for (const Field& field : fields) {
            const uint32_t value = field.size == 4   ? LoadU32(block + field.offset)
                                   : field.size == 2 ? LoadU16(block + field.offset)
                                                     : block[field.offset];
            EXPECT_EQ(value, b == 0 ? field.block0 : field.block1) << field.name;
            for (size_t i = 0; i < field.size; ++i)
                named[field.offset + i] = true;
        }
        const struct {
            size_t offset, size;
            const char* text;
        } textFields[] = {{88, 8, texts[b][0]}, {96, 32, texts[b][1]}};
        for (const auto& t : textFields) {
            const std::string text(t.text);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + t.offset), text.size()),
                      text);
            for (size_t i = 0; i < t.size; ++i) {
                if (i >= text.size()) {
                    EXPECT_EQ(block[t.offset + i], 0) << t.offset + i;
                }
                named[t.offset + i] = true;
            }
        }
        for (size_t i = 0; i < 256; ++i) {
            if (!named[i]) {
                EXPECT_EQ(block[i], 0) << "unnamed byte " << i;
            }
        }
    }
    // Found by type and identifier among the program's resources.
    const auto found = ProgramModule().FindResource("DEVPARMS", 100);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->data(), set.data());
    EXPECT_FALSE(ProgramModule().FindResource("DEVPARMS", 101));
    EXPECT_FALSE(ProgramModule().FindResource("RCDATA", 100));
}

// ---- Loading ---------------------------------------------------------------------------------

class ParameterFileLoad : public DeviceFixture {
protected:
    // A device with `channels` channels, identified and read.
    void StartRead(int channels, const std::string& typeName = "Q5-VRKD-UV-P10")
    {
        sim::DeviceConfig device;
        device.channelCount = channels;
        device.typeName = typeName;
        ASSERT_NO_FATAL_FAILURE(Start(sim::LineKind::Direct, device));
        ASSERT_EQ(IdentifyDevice(Record()), S_OK);
        ASSERT_EQ(RefreshDevice(Record()), S_OK);
        line->ClearReceivedFrames();
    }
    // The device's block of channel c (or of channel c % 2 for channels it lacks), edited so that
    // loading it makes a difference, with its own pattern in the device-owned bytes.
    ChannelParameterBlock FileBlock(int c)
    {
        ChannelParameterBlock block = sim::DefaultChannelBlock(c % 2);
        SetScaleName(block, c % 2 == 0 ? u"Loaded-0" : u"Loaded-1");
        block.windowTo = 5.0f + static_cast<float>(c);
        std::memset(block.Bytes() + 240, 0xA0 + c, 16);
        return block;
    }
    std::string Write(const std::vector<uint8_t>& bytes, const std::string& name = "set.vrkd")
    {
        const std::string path = folder.File(name);
        WriteBytes(path, bytes);
        return path;
    }
    std::vector<int> WrittenChannels()
    {
        std::vector<int> channels;
        for (const Frame& f : Sent()) {
            if (f[4] == static_cast<uint8_t>(RequestCommand::WriteChannelBlock) &&
                (channels.empty() || channels.back() != f[5]))
                channels.push_back(f[5]);
        }
        return channels;
    }

    TempFolder folder;
};

TEST_F(ParameterFileLoad, StoresTheBlocksUpToTheChannelCountAndWritesThem)
{
    struct Case {
        const char* name;
        int fileBlocks;
        int deviceChannels;
    };
    const Case cases[] = {
        {"2-block file, 2-channel device", 2, 2},
        {"4-block file, 2-channel device: stops at block 2", 4, 2},
        {"2-block file, 1-channel device", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager.CloseDeviceManager();
        line.reset();
        ASSERT_NO_FATAL_FAILURE(StartRead(c.deviceChannels));
        std::vector<ChannelParameterBlock> blocks;
        for (int b = 0; b < c.fileBlocks; ++b)
            blocks.push_back(FileBlock(b));
        const DeviceRecordData before = Record().Snapshot();
        const std::string path = Write(FileBytes(blocks));

        EXPECT_EQ(LoadParameterFile(Record(), U16(path)), S_OK);
        const DeviceRecordData after = Record().Snapshot();
        EXPECT_EQ(after.typeName, u"Q5-VRKD-UV-P10");
        const int stored = std::min(c.fileBlocks, c.deviceChannels);
        for (int b = 0; b < kMaxChannels; ++b) {
            SCOPED_TRACE(b);
            const uint8_t* got = after.workingBlocks[b].Bytes();
            if (b < stored) {
                EXPECT_EQ(0, std::memcmp(got, blocks[b].Bytes(), 240));
                // The device keeps its own bytes 240..255.
                EXPECT_EQ(0, std::memcmp(got + 240, before.workingBlocks[b].Bytes() + 240, 16));
                const ChannelParameterBlock onDevice = Device()->Block(b);
                EXPECT_EQ(GetScaleName(onDevice), GetScaleName(blocks[b]));
                EXPECT_EQ(onDevice.windowTo, blocks[b].windowTo);
            } else {
                EXPECT_EQ(0, std::memcmp(got, before.workingBlocks[b].Bytes(), 256));
            }
        }
        std::vector<int> expected;
        for (int b = 0; b < stored; ++b)
            expected.push_back(b);
        EXPECT_EQ(WrittenChannels(), expected);
        EXPECT_GT(after.pendingChanges, before.pendingChanges);
    }
}

TEST_F(ParameterFileLoad, RefusedFileChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartRead(2));
    const std::vector<uint8_t> good = FileBytes({FileBlock(0), FileBlock(1)});
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        Result result;
    };
    std::vector<Case> cases;
    for (int bit = 0; bit < 32; ++bit)
        cases.push_back({"stamp bit " + std::to_string(bit),
                         FileBytes({FileBlock(0), FileBlock(1)}, u"X", kStamp ^ (1u << bit)),
                         E_FAIL});
    cases.push_back({"another device type",
                     FileBytes({FileBlock(0), FileBlock(1)}, u"Q5-VRKD-UV-P20"), E_FAIL});
    cases.push_back(
        {"a shorter type name", FileBytes({FileBlock(0), FileBlock(1)}, u"Q5-VRKD-UV"), E_FAIL});
    cases.push_back({"200 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 200), E_FAIL});
    cases.push_back({"255 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 255), E_FAIL});
    const DeviceRecordData before = Record().Snapshot();
    const auto unchanged = [&] {
        const DeviceRecordData d = Record().Snapshot();
        EXPECT_EQ(d.typeName, before.typeName);
        EXPECT_EQ(d.pendingChanges, before.pendingChanges);
        for (int b = 0; b < 2; ++b)
            EXPECT_TRUE(SameParameters(d.workingBlocks[b], before.workingBlocks[b])) << b;
        EXPECT_TRUE(Sent().empty());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadParameterFile(Record(), U16(Write(c.bytes))), c.result);
        unchanged();
    }
    {
        SCOPED_TRACE("the refusal names both types");
        std::string refusal;
        LoadParameterFile(Record(), U16(Write(FileBytes({FileBlock(0)}, u"Q5-VRKD-UV-P20"))),
                          &refusal);
        EXPECT_EQ(refusal, "the file is for the device type Q5-VRKD-UV-P20, the device is "
                           "Q5-VRKD-UV-P10");
        unchanged();
    }
    {
        SCOPED_TRACE("no such file");
        EXPECT_EQ(LoadParameterFile(Record(), U16(folder.File("absent.vrkd"))), E_HANDLE);
        unchanged();
    }
    {
        SCOPED_TRACE("a folder");
        std::filesystem::create_directory(folder.File("folder.vrkd"));
        EXPECT_TRUE(Failed(LoadParameterFile(Record(), U16(folder.File("folder.vrkd")))));
        unchanged();
    }
}

// A file whose stamp is right but whose values no device can use is refused before anything is
// written, and the refusal names the channel and the field.
TEST_F(ParameterFileLoad, UnusableValuesAreRefusedBeforeAnythingIsWritten)
{
    ASSERT_NO_FATAL_FAILURE(StartRead(2));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* why;
        void (*damage)(ChannelParameterBlock&);
    } cases[] = {
        {"channel 1: windowFrom is not a finite number (nan)",
         [](ChannelParameterBlock& b) { b.windowFrom = std::numeric_limits<float>::quiet_NaN(); }},
        {"channel 1: windowTo is not a finite number (inf)",
         [](ChannelParameterBlock& b) { b.windowTo = std::numeric_limits<float>::infinity(); }},
        {"channel 1: switchPoints[1].lowValue is not a finite number (nan)",
         [](ChannelParameterBlock& b) {
             b.switchPoints[1].lowValue = std::numeric_limits<float>::quiet_NaN();
         }},
        {"channel 1: switchPoints[2].highValue is not a finite number (nan)",
         [](ChannelParameterBlock& b) {
             b.switchPoints[2].highValue = std::numeric_limits<float>::quiet_NaN();
         }},
        {"channel 1: the range runs from 100 to -100",
         [](ChannelParameterBlock& b) {
             b.rangeFrom = 100.0f;
             b.rangeTo = -100.0f;
         }},
        {"channel 1: the window runs from 3 to 3",
         [](ChannelParameterBlock& b) { b.windowFrom = b.windowTo = 3.0f; }},
        {"channel 1: switchPoints[0].onDelayMs is negative (-500)",
         [](ChannelParameterBlock& b) { b.switchPoints[0].onDelayMs = -500; }},
        {"channel 1: switchPoints[2].offDelayMs is negative (-1)",
         [](ChannelParameterBlock& b) { b.switchPoints[2].offDelayMs = -1; }},
        {"channel 1: switchPoints[0].hysteresis is negative (-0.5)",
         [](ChannelParameterBlock& b) { b.switchPoints[0].hysteresis = -0.5f; }},
        {"channel 1: scaleStep is negative (-0.01)",
         [](ChannelParameterBlock& b) { b.scaleStep = -0.01f; }},
    };
    const DeviceRecordData before = Record().Snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ChannelParameterBlock bad = FileBlock(1);
        c.damage(bad);
        std::string refusal;
        EXPECT_EQ(LoadParameterFile(Record(), U16(Write(FileBytes({FileBlock(0), bad}))), &refusal),
                  E_FAIL);
        EXPECT_EQ(refusal, c.why);
        const DeviceRecordData d = Record().Snapshot();
        EXPECT_EQ(d.typeName, before.typeName);
        EXPECT_EQ(d.pendingChanges, before.pendingChanges);
        for (int b = 0; b < 2; ++b)
            EXPECT_TRUE(SameParameters(d.workingBlocks[b], before.workingBlocks[b])) << b;
        EXPECT_TRUE(Sent().empty());
    }
    // A damaged block that the device's channel count leaves out is never stored: the file loads.
    ChannelParameterBlock unused = FileBlock(2);
    unused.windowFrom = nan;
    std::string refusal = "stale";
    EXPECT_EQ(LoadParameterFile(
                  Record(), U16(Write(FileBytes({FileBlock(0), FileBlock(1), unused}))), &refusal),
              S_OK);
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(WrittenChannels(), (std::vector<int>{0, 1}));
}

// The blocks the program and the simulator ship with, and the kept well-formed parameter-file
// inputs, hold only usable values; the kept input with unusable values is seen as such.
TEST(ParameterFileValues, ShippedBlocksAreUsable)
{
    EXPECT_EQ(UnusableBlockValue(DefaultBlock()), "");
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(UnusableBlockValue(sim::DefaultChannelBlock(c)), "") << c;
        ChannelParameterBlock b;
        std::memcpy(b.Bytes(), DefaultParameterSet().data() + 256 * (c + 1), 256);
        EXPECT_EQ(UnusableBlockValue(b), "") << c;
    }
    const std::string corpus = Q5_SOURCE_DIR "/fuzz/corpus/parameter_file/";
    const auto blocksOf = [&](const std::string& name) {
        const std::vector<uint8_t> file = ReadBytes(corpus + name);
        std::vector<ChannelParameterBlock> blocks;
        for (size_t offset = 256; offset + 256 <= file.size(); offset += 256) {
            ChannelParameterBlock b;
            std::memcpy(b.Bytes(), file.data() + offset, 256);
            if (IsValidBlock(b))
                blocks.push_back(b);
        }
        return blocks;
    };
    size_t blocks = 0;
    for (const char* name : {"blocks_4", "blocks_16", "block_without_signature", "cut_block"}) {
        for (const ChannelParameterBlock& b : blocksOf(name)) {
            ++blocks;
            EXPECT_EQ(UnusableBlockValue(b), "") << name;
        }
    }
    EXPECT_EQ(blocks, 4u + 16u + 3u + 3u);
    const std::vector<ChannelParameterBlock> unusable = blocksOf("unusable_values");
    ASSERT_EQ(unusable.size(), 4u);
    EXPECT_EQ(UnusableBlockValue(unusable[1]), "windowFrom is not a finite number (nan)");
    EXPECT_EQ(UnusableBlockValue(unusable[2]), "the range runs from 100 to -100");
}

std::atomic<int> gOpens{0};
std::atomic<int> gReads{0};

int CountedOpen(const char* path, int flags, mode_t mode)
{
    ++gOpens;
    return ::open(path, flags, mode);
}

ssize_t CountedRead(int fd, void* buffer, size_t size)
{
    ++gReads;
    return ::read(fd, buffer, size);
}

// A file longer than the largest parameter file (a sparse 3 GiB one took 3 GB of memory and
// seconds) is refused from its size alone; a sound file is opened and read once.
TEST_F(ParameterFileLoad, OversizedFileIsRefusedUnreadAndASoundOneIsReadOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartRead(2));
    base::FileSystemCalls calls;
    calls.open = CountedOpen;
    calls.read = CountedRead;
    const struct {
        const char* name;
        off_t size;
    } cases[] = {{"huge.vrkd", off_t{3} << 30}, {"one-more.vrkd", 4353}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(FileBytes({FileBlock(0), FileBlock(1)}), c.name);
        ASSERT_EQ(::truncate(path.c_str(), c.size), 0); // sparse beyond the blocks
        gOpens = 0;
        gReads = 0;
        base::SetFileSystemCalls(&calls);
        std::string refusal;
        const Result r = LoadParameterFile(Record(), U16(path), &refusal);
        base::SetFileSystemCalls(nullptr);
        EXPECT_EQ(r, E_FAIL);
        EXPECT_EQ(refusal, "too large for a parameter file (" + std::to_string(c.size) +
                               " bytes; at most 4352)");
        EXPECT_EQ(gOpens, 0);
        EXPECT_EQ(gReads, 0);
        EXPECT_TRUE(Sent().empty());
    }
    // The largest valid file, 16 blocks, loads with one open.
    std::vector<ChannelParameterBlock> sixteen;
    for (int b = 0; b < 16; ++b)
        sixteen.push_back(FileBlock(b));
    const std::string path = Write(FileBytes(sixteen), "sixteen.vrkd");
    gOpens = 0;
    base::SetFileSystemCalls(&calls);
    const Result r = LoadParameterFile(Record(), U16(path));
    base::SetFileSystemCalls(nullptr);
    EXPECT_EQ(r, S_OK);
    EXPECT_EQ(gOpens, 1);
    EXPECT_EQ(GetScaleName(Record().Snapshot().workingBlocks[1]), u"Loaded-1");
}

// Refuses every open that asks for write access, as a write-protected file does (also for root,
// whom the permission bits do not stop).
int OpenReadOnlyOnly(const char* path, int flags, mode_t mode)
{
    if ((flags & O_ACCMODE) != O_RDONLY && std::string(path).ends_with("protected.vrkd")) {
        errno = EACCES;
        return -1;
    }
    return ::open(path, flags, mode);
}

TEST_F(ParameterFileLoad, WriteProtectedFileLoads)
{
    ASSERT_NO_FATAL_FAILURE(StartRead(2));
    const std::string path = Write(FileBytes({FileBlock(0), FileBlock(1)}), "protected.vrkd");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    base::FileSystemCalls calls;
    calls.open = OpenReadOnlyOnly;
    base::SetFileSystemCalls(&calls);
    const Result r = LoadParameterFile(Record(), U16(path));
    base::SetFileSystemCalls(nullptr);
    EXPECT_EQ(r, S_OK);
    EXPECT_EQ(GetScaleName(Record().Snapshot().workingBlocks[1]), u"Loaded-1");
}

TEST_F(ParameterFileLoad, SavedFileLoadsBackUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(StartRead(2));
    Record().Update([](DeviceRecordData& d) { SetScaleName(d.workingBlocks[0], u"Round trip"); });
    const std::string path = folder.File("round.vrkd");
    ASSERT_EQ(SaveParameterFile(Record(), U16(path)), S_OK);
    const std::vector<uint8_t> saved = ReadBytes(path);
    EXPECT_EQ(LoadParameterFile(Record(), U16(path)), S_OK);
    EXPECT_EQ(GetScaleName(Device()->Block(0)), u"Round trip");
    EXPECT_EQ(ReadBytes(path), saved); // loading never writes the file
}

TEST_F(ParameterFileLoad, DefaultSetRestoresAReadDevice)
{
    ASSERT_NO_FATAL_FAILURE(StartRead(2, "Q5-OTHER"));
    ChannelParameterBlock changed = Device()->Block(0);
    SetScaleName(changed, u"Edited");
    changed.windowTo = 7.0f;
    changed.deviceF0 = 0x12345678; // the device's own field
    Device()->ChangeOnDevice(0, changed);
    ASSERT_EQ(RefreshDevice(Record()), S_OK);
    line->ClearReceivedFrames();
    const std::vector<uint8_t> resource(DefaultParameterSet().begin(), DefaultParameterSet().end());

    EXPECT_EQ(LoadDefaultParameters(Record()), S_OK);
    const DeviceRecordData d = Record().Snapshot();
    EXPECT_EQ(d.typeName, u"Q5-VRKD-UV-P10");
    EXPECT_EQ(GetScaleName(d.workingBlocks[0]), u"Voltage");
    EXPECT_EQ(d.workingBlocks[0].deviceF0, 0x12345678u);
    EXPECT_EQ(GetScaleName(Device()->Block(0)), u"Voltage");
    EXPECT_EQ(Device()->Block(0).windowTo, 10.0f);
    // Channel 1 held the defaults but for the output bits of switchState (chunk 32).
    std::vector<std::pair<int, int>> chunks;
    for (const Frame& f : Sent()) {
        if (f[4] == static_cast<uint8_t>(RequestCommand::WriteChannelBlock) && f[6] != 32)
            chunks.emplace_back(f[5], f[6]);
    }
    EXPECT_EQ(chunks, (std::vector<std::pair<int, int>>{{0, 8}, {0, 96}}));
    // The resource itself is never written.
    EXPECT_TRUE(std::equal(resource.begin(), resource.end(), DefaultParameterSet().begin()));
}

TEST_F(ParameterFileLoad, DefaultSetIntoADeviceNeverReadStoresNothing)
{
    sim::DeviceConfig device;
    device.typeName = "Q5-OTHER";
    ASSERT_NO_FATAL_FAILURE(Start(sim::LineKind::Direct, device));
    ASSERT_EQ(IdentifyDevice(Record()), S_OK);
    ASSERT_EQ(Record().TypeName(), u"Q5-OTHER");
    line->ClearReceivedFrames();

    EXPECT_EQ(LoadDefaultParameters(Record()), E_FAIL);
    const DeviceRecordData d = Record().Snapshot();
    EXPECT_EQ(d.typeName, u"Q5-VRKD-UV-P10");
    for (int b = 0; b < kMaxChannels; ++b)
        EXPECT_FALSE(IsValidBlock(d.workingBlocks[b])) << b;
    EXPECT_EQ(d.pendingChanges, 0);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ParameterFileLoad, MissingOrDamagedResourceIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartRead(2));
    std::vector<uint8_t> damaged(DefaultParameterSet().begin(), DefaultParameterSet().end());
    damaged[0x38] ^= 0x01;
    const ResourceModule empty({});
    const ResourceModule wrongId({{"DEVPARMS", 101, DefaultParameterSet()}});
    const ResourceModule badStamp({{"DEVPARMS", 100, damaged}});
    for (const ResourceModule* module : {&empty, &wrongId, &badStamp}) {
        EXPECT_EQ(LoadDefaultParameters(Record(), *module), E_FAIL);
        EXPECT_EQ(Record().TypeName(), u"Q5-VRKD-UV-P10");
        EXPECT_TRUE(Sent().empty());
    }
}

} // namespace
