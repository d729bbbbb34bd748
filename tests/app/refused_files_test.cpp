// Files the main window refuses, as the user meets them: a parameter file with values no device
// can use, and an export path that is not a regular file. The main window runs offscreen
// against a simulated device; each refusal sounds the failure tone and changes nothing.
#include <QAction>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <vector>

#include "device/frame.h"
#include "platform/sound.h"
#include "tests/e2e/e2e_fixture.h"

using namespace main_ids;
namespace fs = std::filesystem;

namespace {

void ChoosePath(const fs::path& path)
{
    SetFileDialogRunner([path](const FileDialogSettings&) -> std::optional<QString> {
        return QString::fromStdString(path.string());
    });
}

bool SentBlockWrites(const sim::SimulatedLine& line)
{
    for (const sim::ReceivedFrame& r : line.ReceivedFrames())
        if (r.frame[1] == static_cast<uint8_t>(FrameKind::Request) &&
            r.frame[4] == static_cast<uint8_t>(RequestCommand::WriteChannelBlock))
            return true;
    return false;
}

class RefusedFiles : public e2e::ProgramTest {};

TEST_F(RefusedFiles, ParameterFileWithUnusableValuesSoundsTheFailureToneAndWritesNothing)
{
    sim::SimulatedLine& line = AddDirectLine(2, "refused");
    Open();
    ASSERT_TRUE(WaitForPanel());
    const fs::path file = root_ / "set.vrkd";
    ChoosePath(file);
    ASSERT_EQ(Window().Command(kSaveParameters), S_OK);
    std::vector<char> bytes(768);
    std::ifstream(file, std::ios::binary).read(bytes.data(), 768);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(bytes.data() + 512 + 4, &nan, 4); // channel 1's windowFrom
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), 768);

    const ChannelParameterBlock before = line.Device(kDirectAddress)->Block(1);
    line.ClearReceivedFrames();
    ScopedToneRecorder tones;
    EXPECT_EQ(Window().Command(kLoadParameters), E_FAIL);
    EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Failure});
    EXPECT_FALSE(SentBlockWrites(line));
    EXPECT_EQ(line.Device(kDirectAddress)->Block(1).windowFrom, before.windowFrom);
    EXPECT_FALSE(std::isnan(Window().SelectedDevice()->Snapshot().workingBlocks[1].windowFrom));
}

// A FIFO held the window in open() for good, waiting for a reader.
TEST_F(RefusedFiles, ExportToAFifoIsRefusedAtOnceWithTheFailureTone)
{
    AddDirectLine(2, "refused");
    Open();
    ASSERT_TRUE(WaitForPanel());
    const fs::path fifo = root_ / "data.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ChoosePath(fifo);
    ScopedToneRecorder tones;
    EXPECT_NE(Window().Command(kExport), S_OK); // returns: a blocking open would hang here
    EXPECT_FALSE(Window().IsExporting());
    EXPECT_FALSE(Dialog().MenuAction(kExport)->isChecked());
    EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Failure});
    EXPECT_TRUE(fs::is_fifo(fifo));
}

} // namespace
