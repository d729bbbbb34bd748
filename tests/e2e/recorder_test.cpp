// The line recorder inside the program: edits made on the recorder's scale reach the device,
// the recorder follows the device's blocks, and the default recording is loaded and saved.
#include "e2e_fixture.h"

#include <QSettings>

#include "app/settings_store.h"
#include "base/day_number.h"
#include "base/file_dialog_helper.h"
#include "device/frame.h"
#include "recorder/recording_file.h"

using namespace main_ids;
using e2e::Pump;
using e2e::WaitUntil;

namespace {

class RecorderInProgram : public e2e::ProgramTest {
protected:
    // What the recorder's embedded scale sends it when the user edited the shown block.
    void EditOnRecorderScale(const ChannelParameterBlock& edited)
    {
        ChannelParameterBlock copy = edited;
        ASSERT_EQ(Recorder().ControlMessage((uint32_t{kRecorderScaleId} << 16) | 0x1003, &copy),
                  S_OK);
    }
};

int CountWrites(const sim::SimulatedLine& line)
{
    int n = 0;
    for (const sim::ReceivedFrame& f : line.ReceivedFrames()) {
        n += f.frame[1] == static_cast<uint8_t>(FrameKind::Request) &&
             f.frame[4] == static_cast<uint8_t>(RequestCommand::WriteChannelBlock);
    }
    return n;
}

// Guards against Reset recorder leaving the recorder blank with its feed stopped while the
// device is still polled.
TEST_F(RecorderInProgram, ResetRecorderRecordsThePolledDeviceAgain)
{
    AddDirectLine(2, "reset");
    Open();
    ASSERT_TRUE(WaitForPanel());
    ASSERT_TRUE(WaitForRecorded(0));
    ASSERT_TRUE(WaitForRecorded(1));
    ASSERT_NE(Recorder().PaperFeedSpeed(), 0.0);
    ASSERT_EQ(Recorder().ExecuteCommand(kRecorderCommandResetRecorder), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return Recorder().ChannelCount() == 2; }, 2000));
    EXPECT_TRUE(WaitForRecorded(0));
    EXPECT_TRUE(WaitForRecorded(1));
    EXPECT_NE(Recorder().PaperFeedSpeed(), 0.0);
    EXPECT_GE(Recorder().SelectedChannel(), 0);
}

TEST_F(RecorderInProgram, EditOnRecorderScaleIsWrittenToItsChannel)
{
    sim::SimulatedLine& line = AddDirectLine(2, "edit");
    Open();
    ASSERT_TRUE(WaitForPanel());
    ASSERT_TRUE(Succeeded(Recorder().SelectChannel(DisplayTag(1))));
    const ChannelParameterBlock first = line.Device(kDirectAddress)->Block(0);
    ChannelParameterBlock block = Recorder().CurrentBlock();
    ASSERT_NE(block.switchPoints[0].lowValue, 3.25f);
    block.switchPoints[0].lowValue = 3.25f;
    block.switchPoints[0].highValue = 3.25f;
    EditOnRecorderScale(block);

    ASSERT_TRUE(WaitUntil(
        [&] { return line.Device(kDirectAddress)->Block(1).switchPoints[0].lowValue == 3.25f; },
        2000));
    // Channel 1 is untouched, and the slot number in byte 47 never reaches the device.
    EXPECT_EQ(line.Device(kDirectAddress)->Block(0).switchPoints[0].lowValue,
              first.switchPoints[0].lowValue);
    EXPECT_EQ(line.Device(kDirectAddress)->Block(1).reserved2F[0], 0);
    EXPECT_EQ(Window().SelectedDevice()->Snapshot().workingBlocks[1].reserved2F[0], 0);
    EXPECT_TRUE(Dialog().Button(kStore)->isEnabled());
    // The recorder holds the block as written (the 0x8003 back to it).
    EXPECT_EQ(RecorderStore(1)->Block().switchPoints[0].lowValue, 3.25f);
}

TEST_F(RecorderInProgram, EditOfAnotherDevicesChannelWritesNothing)
{
    sim::SimulatedLine& line = AddDirectLine(2, "foreign");
    Open();
    ASSERT_TRUE(WaitForPanel());
    RecorderChannelDescription other{};
    std::u16string serial = u"19990101-000000-0009";
    std::copy(serial.begin(), serial.end(), other.serialNumber);
    other.block = Window().SelectedDevice()->Snapshot().workingBlocks[0];
    const Result slot = Recorder().ControlMessage(0x4005, &other);
    ASSERT_EQ(slot, 2);
    ASSERT_EQ(Recorder().SelectedChannel(), 2);
    line.ClearReceivedFrames();
    ChannelParameterBlock block = Recorder().CurrentBlock();
    block.switchPoints[0].lowValue = 4.0f;
    EditOnRecorderScale(block);
    Pump(300);
    EXPECT_EQ(CountWrites(line), 0);
    EXPECT_NE(line.Device(kDirectAddress)->Block(0).switchPoints[0].lowValue, 4.0f);
}

// Guards against the recorder keeping a channel's old block after the device's changed, so
// that an edit on the recorder's scale would write the old parameters back.
TEST_F(RecorderInProgram, ReannouncedChannelTakesTheDevicesNewBlock)
{
    sim::SimulatedLine& line = AddDirectLine(2, "reread");
    Open();
    ASSERT_TRUE(WaitForPanel());
    const int selected = Recorder().SelectedChannel();
    ChannelParameterBlock changed = line.Device(kDirectAddress)->Block(1);
    changed.switchPoints[1].lowValue = changed.switchPoints[1].highValue = 6.5f;
    line.Device(kDirectAddress)->ChangeOnDevice(1, changed);
    ASSERT_TRUE(WaitUntil(
        [&] { return RecorderStore(1)->Block().switchPoints[1].lowValue == 6.5f; }, 3000));
    EXPECT_EQ(Recorder().ChannelCount(), 2); // the same slots, no second store
    EXPECT_EQ(Recorder().SelectedChannel(), selected);
}

TEST_F(RecorderInProgram, DefaultRecordingIsLoadedAndSavedBack)
{
    // A recording from an earlier session, named by the setting.
    const std::filesystem::path file = root_ / "home" / "Documents" / "earlier.rec";
    {
        RecorderChannels earlier;
        RecorderChannelDescription old{};
        const std::u16string serial = u"19990101-000000-0009";
        std::copy(serial.begin(), serial.end(), old.serialNumber);
        old.block = DefaultBlock();
        ASSERT_EQ(earlier.AnnounceChannel(old), 0);
        const double t = base::Now() - 1.0;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(earlier.Store(0)->AppendSample(0.5f, 0, t + i * 1e-5), S_OK);
        }
        base::FileDialogHelper path;
        base::InitPath(path);
        base::SetFullPath(path, QString::fromStdString(file.string()).toStdU16String());
        ASSERT_EQ(SaveRecording(earlier, path), S_OK);
        ASSERT_EQ(SavePathSetting(QString::fromLatin1(kRecorderDefaultPathSetting), path), S_OK);
    }
    AddDirectLine(2, "recording");
    Open();
    ASSERT_GE(Recorder().ChannelCount(), 1);
    EXPECT_EQ(Recorder().Channels().Store(0)->SampleCount(), 3);
    ASSERT_TRUE(WaitForPanel());
    EXPECT_EQ(DisplayTag(0), 1); // the device's channels after the loaded one
    ASSERT_TRUE(WaitForRecorded(1));
    EXPECT_EQ(Window().Command(kClose), S_OK);
    window_.reset();

    RecorderChannels saved;
    base::FileDialogHelper path;
    base::InitPath(path);
    base::SetFullPath(path, QString::fromStdString(file.string()).toStdU16String());
    ASSERT_EQ(LoadRecording(saved, path), S_OK);
    ASSERT_EQ(saved.ChannelCount(), 3);
    EXPECT_EQ(saved.Store(0)->SampleCount(), 3);
    EXPECT_GT(saved.Store(1)->SampleCount(), 0);
    EXPECT_EQ(std::u16string(saved.Store(1)->Header().serialNumber), u"20150304-000000-0001");
}

} // namespace
