/*
 * Checks the parts of the main window that work without a device: the layout arithmetic, the
 * timing and stopping of the poll thread, the texts for ports that cannot be opened, and the
 * device list. The layout, timing and text tests compare plain results; the list tests need the
 * offscreen application before they create a widget.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <atomic>
#include <utility>

#include "app/device_list_widget.h"
#include "app/main_window_layout.h"
#include "app/main_window_texts.h"
#include "app/poll_thread.h"
#include "tests/support/offscreen_application.h"

namespace {

} // namespace

// The expected numbers fit together: the left column is 700 / 3 = 233 wide, the recorder starts 4
// further at 237 and ends 4 before the edge (700 - 237 - 4 = 459). The lower scale ends at 368 +
// 128 = 496, also 4 before the edge. The reference field is flush right in the column: 156 + 77 =
// 233.
TEST(MainWindowLayout, SevenHundredByFiveHundred)
{
    const MainWindowLayout l = ComputeMainWindowLayout(700, 500);
    EXPECT_EQ(l.channels[1].scale, (ControlRect{0, 368, 233, 128}));
    EXPECT_EQ(l.channels[1].value, (ControlRect{0, 336, 77, 30}));
    EXPECT_EQ(l.channels[1].calibrate, (ControlRect{77, 336, 77, 32}));
    EXPECT_EQ(l.channels[1].reference, (ControlRect{156, 336, 77, 30}));
    EXPECT_EQ(l.channels[1].description, (ControlRect{0, 304, 233, 30}));
    EXPECT_EQ(l.channels[0].scale, (ControlRect{0, 160, 233, 128}));
    EXPECT_EQ(l.deviceList, (ControlRect{0, 32, 233, 44}));
    EXPECT_EQ(l.rescan, (ControlRect{0, 0, 116, 30}));
    EXPECT_EQ(l.store, (ControlRect{116, 0, 116, 30}));
    EXPECT_EQ(l.recorder, (ControlRect{237, 4, 459, 492}));
}

TEST(MainWindowLayout, SmallWindowGivesNegativeSizesNotACrash)
{
    // By the sums of the test above the column is 10 / 3 = 3 wide and the recorder gets 10 - 7 - 4
    // = -1.
    const MainWindowLayout l = ComputeMainWindowLayout(10, 100);
    EXPECT_LT(l.deviceList.height, 0);
    EXPECT_LT(l.recorder.width, 0);
}

TEST(PollSchedule, NextPollOnDeadlinesOrAtOnceWhenLate)
{
    using namespace std::chrono;
    const steady_clock::time_point t0{};
    // A 23 ms poll: the next one starts 40 ms after this one started (not 40 ms after its end).
    EXPECT_EQ(NextPollStart(t0, t0 + 23ms, 40ms), t0 + 40ms);
    // A poll longer than the period: the next one at once, no catch-up burst afterwards.
    EXPECT_EQ(NextPollStart(t0, t0 + 95ms, 40ms), t0 + 95ms);
    // The boundary: a poll that takes exactly the period gives the same time by either rule.
    EXPECT_EQ(NextPollStart(t0, t0 + 40ms, 40ms), t0 + 40ms);
}

TEST(PollThread, RunsPollsUntilStopEventAndJoins)
{
    // The event and the counter are declared before the thread object and so are destroyed after
    // it; the poll function refers to the counter.
    Event stop;
    std::atomic<int> polls{0};
    PollThread thread;
    ASSERT_TRUE(thread.Start(
        stop, [&] { ++polls; }, std::chrono::milliseconds(2)));
    // A second start is refused while the thread runs, and the first poll function stays in use,
    // as the loop below needs the counter to rise.
    EXPECT_FALSE(thread.Start(stop, [] {}));
    while (polls.load() < 3) {
        std::this_thread::yield();
    }
    // Has to come before Join, which waits for a thread that otherwise goes on polling.
    stop.Set();
    thread.Join();
    const int after = polls.load();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(polls.load(), after);
}

TEST(PortProblemNote, SaysWhatToDo)
{
    EXPECT_EQ(PortProblemNote("/dev/ttyUSB0", SerialOpenError::NoPermission, "dialout"),
              u"/dev/ttyUSB0: no permission; add your user to the group dialout and log in again");
    EXPECT_EQ(PortProblemNote("/dev/ttyACM1", SerialOpenError::NoPermission, "uucp"),
              u"/dev/ttyACM1: no permission; add your user to the group uucp and log in again");
    EXPECT_EQ(PortProblemNote("/dev/ttyUSB1", SerialOpenError::Busy, "dialout"),
              u"/dev/ttyUSB1: in use by another program; close it and press \"Erkennen\"");
    // The language is a program-wide setting that changes the button's name in the note; it is put
    // back to German below so that later tests find it as before.
    SetMainLanguage(MainLanguage::English);
    EXPECT_EQ(PortProblemNote("/dev/ttyUSB1", SerialOpenError::Busy, "dialout"),
              u"/dev/ttyUSB1: in use by another program; close it and press \"Detect\"");
    SetMainLanguage(MainLanguage::German);
    // A port that is missing or not serial gives the user nothing to act on, so its note is empty.
    EXPECT_TRUE(PortProblemNote("/dev/ttyS0", SerialOpenError::Missing, "dialout").empty());
    EXPECT_TRUE(PortProblemNote("/dev/ttyS0", SerialOpenError::NotSerial, "dialout").empty());
}

TEST(DeviceListWidget, SortsDeviceLinesAndKeepsNotesUnselectable)
{
    OffscreenApplication();
    DeviceListWidget list(nullptr);
    list.SetPortNotes({u"/dev/ttyUSB0: no permission"});
    // Made-up addresses that serve only as identities to compare; no record exists behind them.
    auto* b = reinterpret_cast<DeviceRecord*>(0x20);
    auto* a = reinterpret_cast<DeviceRecord*>(0x10);
    EXPECT_EQ(list.AddLine(u"b", b), 0);
    EXPECT_EQ(list.AddLine(u"a", a), 0); // sorted before "b"
    EXPECT_EQ(list.LineCount(), 2);
    // Two device lines and one note. The note was set first but stands after the lines, at row 2.
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.LineRecord(0), a);
    EXPECT_EQ(list.LineRecord(1), b);
    EXPECT_EQ(list.LineRecord(2), nullptr); // the note holds no record
    EXPECT_EQ(list.item(2)->toolTip(), QStringLiteral("/dev/ttyUSB0: no permission"));
    EXPECT_EQ(list.PortNotes(), std::vector<std::u16string>{u"/dev/ttyUSB0: no permission"});
    EXPECT_FALSE(list.item(2)->flags() & Qt::ItemIsSelectable);
    // Selecting the note's row has no effect: the selection stays at -1.
    list.Select(2);
    EXPECT_EQ(list.Selection(), -1);
    list.Select(1);
    EXPECT_EQ(list.Selection(), 1);
    list.Clear();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.Selection(), -1);
}

// Guards against the port note that hid behind the list's scroll bar, and the device line cut at
// the list's edge: each is wrapped to the list's width, every line fits, nothing of it is lost,
// and a resize wraps it again.
TEST(DeviceListWidget, LinesAndNotesAreWrappedToTheListWidth)
{
    OffscreenApplication();
    DeviceListWidget list(nullptr);
    QFont font;
    // A size in pixels keeps the text width independent of the screen's resolution.
    font.setPixelSize(19);
    font.setBold(true);
    list.setFont(font);
    const std::u16string note =
        u"/run/user/1000/q5vrkd/ports/usb-adapter-0: no permission; add your user to the group "
        u"dialout and log in again";
    const std::u16string device = u"20150304-000000-0001 (V1.2.3, 2 channels, /dev/ttyUSB0)";
    list.AddLine(device, reinterpret_cast<DeviceRecord*>(0x10));
    list.SetPortNotes({note});
    list.show(); // a hidden list hears of its resizes only when shown
    // Goes wider and then narrower, so the wrapping must both join lines again and break them
    // anew.
    for (int width : {214, 330, 120}) {
        list.resize(width, 200);
        for (const auto& [row, text] : {std::pair{0, device}, std::pair{1, note}}) {
            const QString shown = list.item(row)->text();
            const QStringList lines = shown.split(QLatin1Char('\n'));
            EXPECT_GT(lines.size(), 1) << width << ": " << shown.toStdString();
            // The viewport's width leaves out the frame and a visible scroll bar, which is the
            // room the text really has.
            const int room = list.viewport()->width();
            for (const QString& line : lines) {
                EXPECT_LE(QFontMetrics(list.font()).horizontalAdvance(line), room)
                    << width << ": " << line.toStdString();
            }
            QString joined = shown;
            joined.replace(QLatin1Char('\n'), QLatin1Char(' '));
            // Spaces are removed from both texts, since a line break may stand in place of a space
            // or inside a long word; all other characters must remain in order.
            EXPECT_EQ(joined.remove(QLatin1Char(' ')),
                      QString::fromStdU16String(text).remove(QLatin1Char(' ')))
                << width;
        }
        EXPECT_EQ(list.item(1)->toolTip(), QString::fromStdU16String(note));
        EXPECT_EQ(list.LineText(0), QString::fromStdU16String(device));
    }
    // Lines added later sort by their whole text, not by the wrapped one.
    EXPECT_EQ(list.AddLine(u"20150304-000000-0001 (A", reinterpret_cast<DeviceRecord*>(0x20)), 0);
    // A short note in a wide list stays one line.
    list.resize(900, 200);
    list.SetPortNotes({u"/dev/ttyS0: busy"});
    // Notes follow the device lines, so the row with the number LineCount() is the first note.
    EXPECT_EQ(list.item(list.LineCount())->text(), QStringLiteral("/dev/ttyS0: busy"));
}
