/*
 * Runs the whole program against simulated lines and compares the panel's texts with the blocks
 * and frames held by the simulated device and with what is left on disk. Most tests register a
 * line, open the window and wait for the panel before they act, because devices are found by a
 * scan that finishes later. Writes to the device are checked right after the call that causes
 * them, while readings and rescans are awaited with a time-out. Expected numbers have a decimal
 * comma because the fixture sets a German locale.
 */
#include "e2e_fixture.h"

#include <QAction>
#include <QFile>
#include <QMouseEvent>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/settings_store.h"
#include "device/frame.h"
#include "params/scale_geometry.h"
#include "params/scale_window.h"
#include "platform/sound.h"

using namespace main_ids;
using e2e::Pump;
using e2e::WaitUntil;

namespace {

class Program : public e2e::ProgramTest {};

// Counts since the last ClearReceivedFrames(). Byte 1 of a frame holds its kind and byte 4 the
// command, and both must match, so polling does not disturb the count.
int CountRequests(const sim::SimulatedLine& line, RequestCommand command)
{
    int n = 0;
    for (const sim::ReceivedFrame& f : line.ReceivedFrames()) {
        if (f.frame[1] == static_cast<uint8_t>(FrameKind::Request) &&
            f.frame[4] == static_cast<uint8_t>(command)) {
            ++n;
        }
    }
    return n;
}

// Copies the bytes because a float inside a frame need not be aligned. The caller must leave four
// bytes after offset, which is not checked here.
float FloatAt(const Frame& f, size_t offset)
{
    float v = 0;
    std::memcpy(&v, f.bytes.data() + offset, sizeof v);
    return v;
}

} // namespace

TEST_F(Program, StartsWithoutDevicesAndShowsDashes)
{
    MainWindow& w = Open();
    EXPECT_EQ(Dialog().windowTitle(),
              QStringLiteral("Q5_VRKD_P10 Application Program, Version 1.0.02.00 - 2017-03-05"));
    // An empty list straight after opening would prove nothing, so the checks wait until scanning
    // has reported at least twice.
    ASSERT_TRUE(WaitUntil([&] { return w.ScanNotificationCount() >= 2; }, 10000));
    Pump(700); // past the list refresh
    EXPECT_EQ(w.LastScanNotification() & 0xFFFF, 0u);
    EXPECT_EQ(DeviceLines(), 0);
    EXPECT_EQ(w.SelectedDevice(), nullptr);
    // The panel has two channel slots whose control ids follow each other, so id + k addresses
    // slot k.
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(Text(kDescription + k), QStringLiteral("---"));
        EXPECT_EQ(Text(kValue + k), QStringLiteral("---"));
        EXPECT_EQ(Text(kReference + k), QStringLiteral("---"));
        EXPECT_FALSE(Dialog().Button(kCalibrate + k)->isEnabled());
    }
    EXPECT_FALSE(Dialog().Button(kStore)->isEnabled());
}

TEST_F(Program, SingleDeviceIsSelectedAndShown)
{
    sim::SimulatedLine& line = AddDirectLine(2, "one");
    line.Device(kDirectAddress)->SetMeasuredValue(0, 2.5f);
    line.Device(kDirectAddress)->SetMeasuredValue(1, 12.0f);
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    EXPECT_EQ(DeviceLines(), 1);
    EXPECT_EQ(Dialog().DeviceListControl()->Selection(), 0);
    // The port path is known only after registration, so the expected text takes it from the line.
    EXPECT_EQ(Dialog().DeviceListControl()->LineText(0),
              QStringLiteral("20150304-000000-0001 (V1.0.1, Q5-VRKD-UV-P10, %1)")
                  .arg(QString::fromStdString(line.RegisteredPath())));
    EXPECT_EQ(Text(kDescription), QStringLiteral("Voltage, 0,000 ... 10,000 V"));
    EXPECT_EQ(Text(kDescription + 1), QStringLiteral("Current, 0,000 ... 20,000 mA"));
    ASSERT_TRUE(WaitUntil([&] { return Text(kValue) == QStringLiteral("2,500 V"); }, 2000))
        << Text(kValue).toStdString();
    ASSERT_TRUE(WaitUntil([&] { return Text(kValue + 1) == QStringLiteral("12,000 mA"); }, 2000));
    // No stored reference: the current value to one decimal.
    EXPECT_EQ(Text(kReference), QStringLiteral("2,500"));
    EXPECT_TRUE(Dialog().Button(kCalibrate)->isEnabled());
    ASSERT_EQ(Recorder().ChannelCount(), 2);
    // No recording was loaded before, so the device's channels take the first recorder slots, and
    // slot and channel numbers are equal here.
    EXPECT_EQ(DisplayTag(0), 0);
    EXPECT_EQ(DisplayTag(1), 1);
    ASSERT_NE(RecorderStore(0), nullptr);
    EXPECT_EQ(std::u16string(RecorderStore(0)->Header().serialNumber), u"20150304-000000-0001");
    EXPECT_TRUE(WaitForRecorded(0, 2.5f));
    EXPECT_TRUE(WaitForRecorded(1, 12.0f));
    EXPECT_GT(w.PollCount(), 0u);
}

TEST_F(Program, FourChannelDeviceShowsTwoAndAnnouncesFour)
{
    AddDirectLine(4, "four");
    Open();
    ASSERT_TRUE(WaitForPanel());
    EXPECT_TRUE(Text(kDescription + 1).startsWith(QStringLiteral("Current")));
    // The panel has room for two channels, but the recorder must get all four. Samples in channel
    // 3 show that channels without a panel slot are polled too.
    ASSERT_TRUE(WaitUntil([&] { return Recorder().ChannelCount() == 4; }, 2000));
    EXPECT_EQ(DisplayTag(3), 3);
    ASSERT_TRUE(WaitForRecorded(3));
}

TEST_F(Program, EditReachesDeviceAndStoreDisablesButton)
{
    sim::SimulatedLine& line = AddDirectLine(2, "edit");
    Open();
    ASSERT_TRUE(WaitForPanel());
    // Drops the requests made while the device was being found, so that a write counted below
    // comes from the drag.
    line.ClearReceivedFrames();
    // Drag switch point 1 of the channel 1 scale to the right.
    auto* scale = dynamic_cast<ScaleWindow*>(Dialog().Control(kScale));
    ASSERT_NE(scale, nullptr);
    const float before = line.Device(kDirectAddress)->Block(0).switchPoints[0].lowValue;
    const LayoutRect band = scale->Layout()[SwitchPartRect(0, kPartBand)];
    ASSERT_FALSE(band.IsEmpty());
    const QPoint from((band.left + band.right) / 2, (band.top + band.bottom) / 2);
    QTest::mousePress(scale, Qt::LeftButton, Qt::NoModifier, from);
    // Ten moves of 4 pixels end at 40, the point where the button is released.
    for (int dx = 4; dx <= 40; dx += 4) {
        // The event is built by hand because QTest::mouseMove cannot say that a button is held,
        // and without the left button in its state this would not be a drag.
        QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(dx, 0)),
                         scale->mapToGlobal(QPointF(from + QPoint(dx, 0))), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(scale, &move);
    }
    QTest::mouseRelease(scale, Qt::LeftButton, Qt::NoModifier, from + QPoint(40, 0));
    // There is no wait before these checks: the write must have reached the device by the time the
    // mouse events have been handled.
    EXPECT_GT(CountRequests(line, RequestCommand::WriteChannelBlock), 0);
    EXPECT_GT(line.Device(kDirectAddress)->Block(0).switchPoints[0].lowValue, before);
    EXPECT_TRUE(Dialog().Button(kStore)->isEnabled());

    // Created after the drag, so the single success tone expected below belongs to the store.
    ScopedToneRecorder tones;
    QTest::mouseClick(Dialog().Button(kStore), Qt::LeftButton);
    EXPECT_EQ(line.Device(kDirectAddress)->StoreCount(), 1);
    EXPECT_FALSE(Dialog().Button(kStore)->isEnabled());
    EXPECT_EQ(tones.Tones(), std::vector<Tone>{Tone::Success});
}

TEST_F(Program, BlockChangeIsRefusedWithoutSignatureOrForForeignControl)
{
    AddDirectLine(1, "refuse");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    // A private copy of a valid block. The steps below spoil it one field at a time, so each
    // refusal has a known cause.
    ChannelParameterBlock block = w.SelectedDevice()->Snapshot().workingBlocks[0];
    // The upper 16 bits name the sending control and the lower 16 the message. This sender is
    // refused although the block itself is valid.
    EXPECT_EQ(w.ControlMessage((30052u << 16) | 0x1003, &block), E_FAIL);
    EXPECT_EQ(w.ControlMessage((30051u << 16) | 0x1003, &block), E_OUTOFMEMORY); // 1 channel
    block.reserved2F[0] = 7; // a recorder slot of no channel of this device
    EXPECT_EQ(w.ControlMessage((30100u << 16) | 0x1003, &block), E_OUTOFMEMORY);
    // The slot is still the wrong 7 from above, yet the result changes to E_INVALIDARG: the
    // signature is checked before the slot.
    block.signature = 0;
    EXPECT_EQ(w.ControlMessage((30050u << 16) | 0x1003, &block), E_INVALIDARG);
    EXPECT_EQ(w.ControlMessage((30100u << 16) | 0x1003, &block), E_INVALIDARG);
    // A one-channel device leaves slot 1 as the selection change left it.
    EXPECT_EQ(Text(kDescription + 1), QStringLiteral("---"));
}

TEST_F(Program, CalibrationSendsTypedReferenceAndStoresIt)
{
    sim::SimulatedLine& line = AddDirectLine(2, "cal");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    ScopedToneRecorder tones;
    // 12.5 lies above the channel's range of 0 to 10 V and is still sent as typed. Only a stored
    // reference is clamped, and only when it is shown.
    Dialog().Edit(kReference)->setText(QStringLiteral("12,5"));
    QTest::mouseClick(Dialog().Button(kCalibrate), Qt::LeftButton);
    // Text that is no number is sent as 0 and still ends with the success tone.
    Dialog().Edit(kReference + 1)->setText(QStringLiteral("abc"));
    QTest::mouseClick(Dialog().Button(kCalibrate + 1), Qt::LeftButton);

    const std::vector<Frame> calibrations = line.Device(kDirectAddress)->Calibrations();
    ASSERT_EQ(calibrations.size(), 2u);
    // Byte 6 of a calibration frame is the channel index, and the reference follows as a float at
    // byte 12.
    EXPECT_EQ(calibrations[0][6], 0);
    EXPECT_EQ(FloatAt(calibrations[0], 12), 12.5f);
    EXPECT_EQ(calibrations[1][6], 1);
    EXPECT_EQ(FloatAt(calibrations[1], 12), 0.0f);
    EXPECT_EQ(LoadCalibrationReference(0), std::optional<float>(12.5f));
    EXPECT_EQ(LoadCalibrationReference(1), std::nullopt); // 0 is sent, never stored
    EXPECT_EQ(tones.Tones(), (std::vector<Tone>{Tone::Success, Tone::Success}));
    EXPECT_TRUE(Dialog().Button(kStore)->isEnabled());
    (void)w;
}

TEST_F(Program, StoredReferenceOutsideRangeShowsClamped)
{
    // Saved before the window opens, so it is there when the device is selected. The 150 is shown
    // as 10,000, the upper end of the first channel's range.
    ASSERT_EQ(SaveCalibrationReference(0, 2, 150.0f), S_OK);
    AddDirectLine(2, "clamp");
    Open();
    ASSERT_TRUE(WaitForPanel());
    EXPECT_EQ(Text(kReference), QStringLiteral("10,000"));
}

TEST_F(Program, ParameterFileSavedLoadedAndDefaultsRestored)
{
    sim::SimulatedLine& line = AddDirectLine(2, "files");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    const std::filesystem::path chosen = root_ / "home" / "Documents" / "set.txt";
    const std::filesystem::path written = root_ / "home" / "Documents" / "set.vrkd";
    std::vector<FileDialogSettings> shown;
    // The lambda refers to locals of this test, so it must not be called once the body has ended.
    // TearDown clears it before it destroys the window.
    SetFileDialogRunner([&](const FileDialogSettings& s) -> std::optional<QString> {
        shown.push_back(s);
        return QString::fromStdString(chosen.string());
    });
    EXPECT_EQ(w.Command(kSaveParameters), S_OK);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, QStringLiteral("Datei auswählen"));
    // The .txt name from the dialog was turned into .vrkd, so the chosen name itself must not
    // exist.
    EXPECT_EQ(std::filesystem::file_size(written), 768u);
    EXPECT_FALSE(std::filesystem::exists(chosen));
    QSettings settings(SettingsFilePath(), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("Configuration/ParameterFilePath")).toString(),
              QString::fromStdString(written.string()));

    // A file with another switch point loads into the device and the panel.
    {
        // Opening for reading and writing together keeps the other bytes of the file. Opening for
        // writing alone would empty it.
        std::fstream f(written, std::ios::in | std::ios::out | std::ios::binary);
        const float changed = 7.0f;
        // The first channel's block starts at byte 256, so bytes 384 and 388 are two neighbouring
        // floats of its first switch point. Both become 7.
        f.seekp(256 + 0x80);
        f.write(reinterpret_cast<const char*>(&changed), sizeof changed);
        f.seekp(256 + 0x84);
        f.write(reinterpret_cast<const char*>(&changed), sizeof changed);
    }
    // The dialog again answers with the .txt name, which does not exist, so loading works only
    // because the extension is replaced here too. The question before the load is answered by the
    // fixture.
    EXPECT_EQ(w.Command(kLoadParameters), S_OK);
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(line.Device(kDirectAddress)->Block(0).switchPoints[0].lowValue, 7.0f);
    EXPECT_TRUE(Dialog().Button(kStore)->isEnabled());

    // A change made on the device itself is read again and shown; the built-in defaults then
    // write the default name back.
    ChannelParameterBlock renamed = line.Device(kDirectAddress)->Block(0);
    SetScaleName(renamed, u"Renamed");
    line.Device(kDirectAddress)->ChangeOnDevice(0, renamed);
    ASSERT_TRUE(
        WaitUntil([&] { return Text(kDescription).startsWith(QStringLiteral("Renamed,")); }, 2000));
    EXPECT_EQ(w.Command(kRestoreDefaults), S_OK);
    EXPECT_EQ(GetScaleName(line.Device(kDirectAddress)->Block(0)), u"Voltage");
    EXPECT_TRUE(Text(kDescription).startsWith(QStringLiteral("Voltage,")));
    EXPECT_TRUE(Dialog().Button(kStore)->isEnabled());

    // A cancelled dialog changes nothing.
    SetFileDialogRunner([](const FileDialogSettings&) { return std::optional<QString>(); });
    // The file from the first save has to go, or its presence would hide whether the cancelled
    // save wrote anything.
    std::filesystem::remove(written);
    EXPECT_EQ(w.Command(kSaveParameters), E_FAIL);
    EXPECT_FALSE(std::filesystem::exists(written));
}

TEST_F(Program, DeviceCommandsWithoutDeviceShowNoDialog)
{
    MainWindow& w = Open();
    int shown = 0;
    SetFileDialogRunner([&](const FileDialogSettings&) -> std::optional<QString> {
        ++shown;
        return std::nullopt;
    });
    // Without a selected device the commands return S_OK and do nothing, unlike a cancelled
    // dialog, which gives E_FAIL. The counter shows that no path was asked for.
    EXPECT_EQ(w.Command(kSaveParameters), S_OK);
    EXPECT_EQ(w.Command(kLoadParameters), S_OK);
    EXPECT_EQ(w.Command(kRestoreDefaults), S_OK);
    EXPECT_EQ(w.Command(kStore), S_OK);
    EXPECT_EQ(shown, 0);
}

TEST_F(Program, RescanClearsSelectionAndFindsDevicesAgain)
{
    AddDirectLine(2, "rescan");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    QTest::mouseClick(Dialog().Button(kRescan), Qt::LeftButton);
    // The selection and the list are emptied within the click itself. Only finding the device
    // again takes time.
    EXPECT_EQ(w.SelectedDevice(), nullptr);
    EXPECT_EQ(DeviceLines(), 0);
    ASSERT_TRUE(
        WaitUntil([&] { return w.SelectedDevice() != nullptr && DeviceLines() == 1; }, 8000));
}

TEST_F(Program, HotPlugRemovesAndReturnsDevice)
{
    sim::SimulatedLine& line = AddDirectLine(2, "plug");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    line.Unregister();
    line.HangUp();
    // The rescan delay plus one scan and the list refresh.
    ASSERT_TRUE(WaitUntil([&] { return DeviceLines() == 0; }, kRescanDelayMs + 4000));
    // The line is connected again before its port is registered, so a scan that finds the port can
    // also reach the device.
    ASSERT_EQ(line.Reconnect(), S_OK);
    ASSERT_FALSE(line.Register(VirtualPortFolder()).empty());
    ASSERT_TRUE(WaitUntil([&] { return DeviceLines() == 1 && w.SelectedDevice() != nullptr; },
                          kRescanDelayMs + 4000));
    EXPECT_TRUE(WaitForPanel(2000));
}

TEST_F(Program, ClosingJoinsEverythingAndKeepsWindowPosition)
{
    AddDirectLine(2, "close");
    {
        MainWindow& w = Open();
        ASSERT_TRUE(WaitForPanel());
        // The offscreen screen is 800 × 800 pixels: at a scale factor of 1.5 or 2 a window of
        // this size does not fit, and its stored place is fitted to the screen when restored.
        const QRect screen = Dialog().screen()->availableGeometry();
        if (screen.width() < 800 || screen.height() < 680)
            GTEST_SKIP() << "the screen holds " << screen.width() << " x " << screen.height()
                         << " only at this scale factor";
        Dialog().setGeometry(100, 120, 700, 560);
        Pump(50);
        EXPECT_EQ(w.Command(kClose), S_OK);
        EXPECT_EQ(w.Scan(), nullptr);
        // Command(kClose) has already closed the window, so a second call is refused instead of
        // saving and joining again.
        EXPECT_EQ(w.Close(), E_ABORT); // once only
        // Destroys the window at the end of the scope that holds w, so the reference cannot be
        // used afterwards and the next Open() starts afresh.
        window_.reset();
    }
    WindowPlacement stored;
    ASSERT_EQ(RestoreWindowPosition(stored), S_OK);
    EXPECT_EQ(stored.width, 700);
    EXPECT_EQ(stored.height, 560);
    {
        MainWindow& w = Open();
        // The new window takes its size from the stored placement. Only the size is compared, not
        // the position.
        EXPECT_EQ(Dialog().geometry().size(), QSize(700, 560));
        Dialog().showMaximized();
        Pump(50);
        Dialog().resize(300, 300); // what a maximised window would not save
        Dialog().setWindowState(Qt::WindowMaximized);
        // S_FALSE tells that the window closed without saving its place. Had it saved, the width
        // read below could be the 300 set above instead of 700.
        EXPECT_EQ(w.Close(), S_FALSE);
        window_.reset();
    }
    WindowPlacement again;
    ASSERT_EQ(RestoreWindowPosition(again), S_OK);
    EXPECT_EQ(again.width, 700);
}

TEST_F(Program, TwoDevicesWaitForTheUsersChoice)
{
    AddDirectLine(2, "first", "20150304-000000-0001");
    AddDirectLine(1, "second", "20150304-000000-0002");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitUntil([&] { return DeviceLines() == 2; }, 8000));
    // Gives a wrong automatic selection time to happen. A single device is selected without a
    // click, but two must leave the choice open.
    Pump(200);
    EXPECT_EQ(w.SelectedDevice(), nullptr);
    EXPECT_EQ(Text(kDescription), QStringLiteral("---"));
    // Click the second line, as the user does.
    QListWidget* list = Dialog().DeviceListControl();
    const QRect second = list->visualItemRect(list->item(1));
    // Item rectangles are in viewport coordinates, so the click goes to the viewport and not to
    // the list widget around it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, second.center());
    ASSERT_TRUE(WaitForPanel(3000));
    EXPECT_EQ(w.SelectedDevice()->SerialNumber(), u"20150304-000000-0002");
    // The chosen device has one channel, so a count of 1 also shows that the two channels of the
    // other device were not announced.
    EXPECT_EQ(Recorder().ChannelCount(), 1);
}
