// The journal in the main window, against a simulated device: the user actions its writes are
// grouped in, undo, the comparison with a file and the question before a load.
#include "../e2e/e2e_fixture.h"

#include <QAction>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <cstring>
#include <fstream>
#include <iterator>

#include <thread>

#include "app/journal_commands.h"
#include "device/parameter_file.h"
#include "tests/support/program_run.h"

using namespace main_ids;
using e2e::Pump;
using e2e::WaitUntil;

namespace {

// Drives the main window and the simulated device side by side: a test commits edits as a panel
// scale would, then compares what the device holds with what the journal recorded. The helpers
// expect a window that is open with its panel shown, so the tests first call AddDirectLine, Open
// and WaitForPanel in that order.
class JournalWindow : public e2e::ProgramTest {
protected:
    sim::SimulatedDevice& Device() { return *lines_.front()->Device(kDirectAddress); }
    // What a panel scale sends when the user committed an edit of its block.
    void CommitOnScale(int slot, const ChannelParameterBlock& block)
    {
        ChannelParameterBlock copy = block;
        // The control's id is in the upper 16 bits and the notification 0x1003 in the lower ones;
        // slot 1 thus sends kScale + 1. The block travels as a pointer to a local copy, so the
        // caller's const block stays untouched.
        ASSERT_EQ(Window().ControlMessage((uint32_t(kScale + slot) << 16) | 0x1003, &copy), S_OK);
    }
    ChannelParameterBlock Working(int channel)
    {
        return Window().SelectedDevice()->Snapshot().workingBlocks[static_cast<size_t>(channel)];
    }
    std::vector<journal::ChangeSet> History()
    {
        // Flush and History run in the same With call, the flush first, so that the answer holds
        // the writes made up to now. The sets come newest first: index 0 is the last action.
        return Window().Journal()->Journal()->With([](journal::Journal& j) {
            j.Flush();
            return j.History("");
        });
    }
    bool Idle()
    {
        // Waits on the journal's own busy flag, because undo, compare and loading checked fields
        // are not finished when the command or click returns.
        return WaitUntil([&] { return !Window().Journal()->Busy(); }, 8000);
    }
    // The device's set saved to a file, then the file's channel 0 given another windowTo and
    // another first switch point.
    QString SavedAndEditedFile()
    {
        const QString path = QString::fromStdString((root_ / "home" / "Documents").string()) +
                             QStringLiteral("/edited.vrkd");
        // The runner stays set after this function returns, so a later compare or load command is
        // given the same path without a dialog.
        SetFileDialogRunner([path](const FileDialogSettings&) { return std::optional(path); });
        EXPECT_EQ(Window().Command(kSaveParameters), S_OK);
        std::vector<char> bytes;
        {
            std::ifstream in(path.toStdString(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        EXPECT_GE(bytes.size(), kParameterFileBlocksOffset + kBlockSize);
        ChannelParameterBlock block;
        // Channel 0's block is the first one at the blocks offset. It goes through a
        // ChannelParameterBlock so that the fields can be changed by name, and back over the same
        // bytes; the rest of the file stays as saved.
        std::memcpy(block.Bytes(), bytes.data() + kParameterFileBlocksOffset, kBlockSize);
        block.windowTo += 1.0f;
        block.switchPoints[0].lowValue += 0.25f;
        std::memcpy(bytes.data() + kParameterFileBlocksOffset, block.Bytes(), kBlockSize);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path.toStdString(), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Kept so that a test can compare the device with the edited values after a load.
        fileBlock = block;
        return path;
    }
    ChannelParameterBlock fileBlock{};
};

// Makes one edit on channel 0 and one drag on channel 1, then takes them back by two routes: the
// undo command for the newest action and the history dialog for the older one. Using different
// channels shows that each undo leaves the other action's value alone.
TEST_F(JournalWindow, EditsAndDragsAreChangeSetsAndUndoPutsTheOldValueBack)
{
    AddDirectLine(2, "undo");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    const float original = Device().Block(0).windowTo;
    const float original1 = Device().Block(1).windowTo;
    // Seen for the first time today: its whole set is kept.
    const auto [backups, newest] = w.Journal()->Journal()->With([](journal::Journal& j) {
        // Returns the number of backups and the newest one together, so both come from a single
        // visit to the journal.
        return std::pair(j.Backups("20150304-000000-0001").size(),
                         j.FindBackup("20150304-000000-0001"));
    });
    EXPECT_EQ(backups, 1u);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->blocks.size(), 2u);

    ChannelParameterBlock edited = Working(0);
    edited.windowTo = original + 2.0f;
    ASSERT_NO_FATAL_FAILURE(CommitOnScale(0, edited));
    ASSERT_EQ(Device().Block(0).windowTo, original + 2.0f);

    // A drag from press to release is one action, however many writes it makes.
    QWidget* scale = Dialog().Control(kScale + 1);
    // The press and release go to the scale widget itself, while the writes between them are sent
    // by CommitOnScale; they are grouped because they fall between the two mouse events.
    QTest::mousePress(scale, Qt::LeftButton, {}, QPoint(5, 5));
    ChannelParameterBlock dragged = Working(1);
    // Each step is added to what the device holds by then: first original1 + 0.5, then that + 1.0,
    // which leaves original1 + 1.5.
    for (float step : {0.5f, 1.0f}) {
        dragged.windowTo = Device().Block(1).windowTo + step;
        ASSERT_NO_FATAL_FAILURE(CommitOnScale(1, dragged));
    }
    QTest::mouseRelease(scale, Qt::LeftButton, {}, QPoint(5, 5));
    Pump(50);

    std::vector<journal::ChangeSet> sets = History();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].action, "drag");
    // One row for each of the two writes of the drag, in a single change set.
    EXPECT_EQ(sets[0].rows.size(), 2u);
    EXPECT_EQ(sets[1].action, "edit");
    EXPECT_EQ(sets[1].program, "q5vrkd");

    // Undo takes back the last action, the drag; the edit is undone from the history.
    ASSERT_TRUE(w.Dialog()->MenuAction(kUndo)->isEnabled());
    EXPECT_EQ(w.Dialog()->MenuAction(kUndo)->shortcut(), QKeySequence(QKeySequence::Undo));
    w.Dialog()->MenuAction(kUndo)->trigger();
    ASSERT_TRUE(Idle());
    // Back to the value before the press, not to the half-way original1 + 0.5: the undo covers the
    // whole drag.
    EXPECT_EQ(Device().Block(1).windowTo, original1);
    EXPECT_EQ(Device().Block(0).windowTo, original + 2.0f);

    w.Command(kHistory);
    auto* history = Dialog().findChild<QDialog*>(QStringLiteral("journalHistory"));
    ASSERT_NE(history, nullptr);
    auto* list = history->findChild<QTreeWidget*>();
    QTreeWidgetItem* editRow = nullptr;
    // The row is found by the change set's id stored in its first column, so the test does not
    // depend on the order of the list.
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->data(0, Qt::UserRole).toLongLong() == sets[1].id)
            editRow = list->topLevelItem(i);
    ASSERT_NE(editRow, nullptr);
    EXPECT_EQ(editRow->text(1), QStringLiteral("0"));
    EXPECT_EQ(editRow->text(2), QStringLiteral("windowTo"));
    EXPECT_TRUE(editRow->text(3).contains(QStringLiteral(" → "))) << editRow->text(3).toStdString();
    list->setCurrentItem(editRow);
    history->findChild<QPushButton*>(QStringLiteral("undoChange"))->click();
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Device().Block(0).windowTo, original);
    EXPECT_EQ(Working(0).windowTo, original); // the panel's block follows
    sets = History();
    // The undos are recorded as well: undo of the edit, undo of the drag, drag, edit.
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(sets[0].action, "undo");
    EXPECT_EQ(sets[1].action, "undo");
    EXPECT_EQ(Dialog().findChild<QMessageBox*>(QStringLiteral("journalMessage")), nullptr);
}

// The edit takes windowTo up by 2, then the device itself moves it up by another 1. Undo finds a
// value other than the one the edit wrote, so it must keep the device's value and name the field
// in a message.
TEST_F(JournalWindow, UndoLeavesAloneWhatTheDeviceChangedSinceAndSaysSo)
{
    AddDirectLine(2, "changed");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    ChannelParameterBlock edited = Working(0);
    edited.windowTo += 2.0f;
    ASSERT_NO_FATAL_FAILURE(CommitOnScale(0, edited));
    ChannelParameterBlock onDevice = Device().Block(0);
    onDevice.windowTo += 1.0f; // changed at the device's own keys
    // Changes the simulated device directly, without a command from the window, so the edit is
    // still the window's last action.
    Device().ChangeOnDevice(0, onDevice);

    w.Command(kUndo);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Device().Block(0).windowTo, onDevice.windowTo);
    auto* message = Dialog().findChild<QMessageBox*>(QStringLiteral("journalMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->text().contains(QStringLiteral("windowTo")))
        << message->text().toStdString();
}

// The file differs from the device in exactly the two fields that SavedAndEditedFile changed. With
// the first one unchecked, only the switch point may reach the device and only one row may be
// journalled.
TEST_F(JournalWindow, CompareListsTheChangedFieldsAndLoadsOnlyTheCheckedOnes)
{
    AddDirectLine(2, "compare");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    const QString file = SavedAndEditedFile();
    const ChannelParameterBlock before = Device().Block(0);

    w.Command(kCompare);
    ASSERT_TRUE(Idle());
    auto* dialog = Dialog().findChild<QDialog*>(QStringLiteral("journalCompare"));
    ASSERT_NE(dialog, nullptr);
    auto* list = dialog->findChild<QTreeWidget*>();
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("windowTo"));
    EXPECT_EQ(list->topLevelItem(1)->text(1), QStringLiteral("switchPoints[0].lowValue"));
    list->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    dialog->findChild<QPushButton*>(QStringLiteral("loadChecked"))->click();
    ASSERT_TRUE(Idle());

    const ChannelParameterBlock after = Device().Block(0);
    EXPECT_EQ(after.windowTo, before.windowTo);
    EXPECT_EQ(after.switchPoints[0].lowValue, fileBlock.switchPoints[0].lowValue);
    const std::vector<journal::ChangeSet> sets = History();
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets[0].action, "load fields");
    EXPECT_EQ(sets[0].rows.size(), 1u);
}

// Runs the same load three times: refused, accepted, and with nothing left to change. The count of
// questions asked tells whether the confirmation came up.
TEST_F(JournalWindow, LoadAsksWithTheNumberOfFieldsItChanges)
{
    AddDirectLine(2, "confirm");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    const QString file = SavedAndEditedFile();
    const ChannelParameterBlock before = Device().Block(0);
    QStringList asked;
    bool answer = false;
    // Captures by reference, so setting answer later changes the reply without a new runner, and
    // asked collects each text.
    SetConfirmRunner([&](QWidget*, const QString& text) {
        asked << text;
        return answer;
    });

    EXPECT_EQ(w.Command(kLoadParameters), S_OK); // cancelled: nothing is written
    // The two fields are windowTo and the first switch point's lowValue.
    EXPECT_EQ(asked, QStringList{QStringLiteral("2 Felder werden geändert.")});
    EXPECT_EQ(Device().Block(0).windowTo, before.windowTo);

    answer = true;
    EXPECT_EQ(w.Command(kLoadParameters), S_OK);
    EXPECT_EQ(asked.size(), 2);
    EXPECT_EQ(Device().Block(0).windowTo, fileBlock.windowTo);
    EXPECT_EQ(Device().Block(0).switchPoints[0].lowValue, fileBlock.switchPoints[0].lowValue);
    const std::vector<journal::ChangeSet> sets = History();
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets[0].action, "load file");

    // The file the device now holds changes nothing, and nothing is asked.
    EXPECT_EQ(w.Command(kLoadParameters), S_OK);
    // Still two questions, one from the refused load and one from the accepted one.
    EXPECT_EQ(asked.size(), 2);
}

TEST_F(JournalWindow, AJournalThatCannotBeOpenedSwitchesItsCommandsOffAndSaysWhyOnce)
{
    const std::filesystem::path state = root_ / "home" / ".local" / "state" / "q5vrkd";
    std::filesystem::create_directories(state);
    // 4096 bytes of 'x' lack the header of an SQLite database, so the file exists but cannot be
    // opened as one. It has to be in place before Open.
    std::ofstream(state / "journal.sqlite") << std::string(4096, 'x');
    AddDirectLine(2, "nojournal");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    EXPECT_EQ(w.Journal()->Journal(), nullptr);
    for (int id : {kUndo, kHistory, kCompare})
        EXPECT_FALSE(Dialog().MenuAction(id)->isEnabled()) << id;
    const auto messages = Dialog().findChildren<QMessageBox*>(QStringLiteral("journalMessage"));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0]->isVisible());
    EXPECT_FALSE(w.Journal()->OpenFailure().isEmpty());

    // Edits still reach the device.
    ChannelParameterBlock edited = Working(0);
    edited.windowTo += 2.0f;
    ASSERT_NO_FATAL_FAILURE(CommitOnScale(0, edited));
    EXPECT_EQ(Device().Block(0).windowTo, edited.windowTo);
}

// The window and the companion write to two devices of one simulator at the same time: every
// write of both is in the one journal, each in a change set of its own program.
TEST_F(JournalWindow, WindowAndCompanionWritingAtOnceBothEndUpInTheJournal)
{
    sim::SimulatedLine& cliLine = AddDirectLine(2, "companion", "20150304-000000-0002");
    // The window leaves the companion's port alone.
    {
        // Written before Open, so that the window finds the exclusion when it looks for devices
        // and takes the other line's device, which the serial number check below confirms.
        std::filesystem::create_directories(root_ / "config" / "Talvor");
        std::ofstream(root_ / "config" / "Talvor" / "Talvor.ini")
            << "[Configuration]\nExcludedPorts=" << cliLine.RegisteredPath() << "\n";
    }
    AddDirectLine(2, "window");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    ASSERT_EQ(w.SelectedDevice()->SerialNumber(), u"20150304-000000-0001");

    constexpr int kCliRuns = 3;
    const std::string cliDevice = cliLine.RegisteredPath() + ":" + std::to_string(kDirectAddress);
    std::atomic<int> cliDone{0};
    std::atomic<int> cliFailed{0};
    std::thread companion([&] {
        for (int i = 0; i < kCliRuns; ++i) {
            // Sets windowTo to 3, 4 and 5 in turn directly on the device, so that each run of the
            // companion starts from a changed value.
            ChannelParameterBlock changed = cliLine.Device(kDirectAddress)->Block(0);
            changed.windowTo = 3.0f + static_cast<float>(i);
            cliLine.Device(kDirectAddress)->ChangeOnDevice(0, changed);
            const ProgramRun run = RunCli({"defaults", cliDevice});
            cliFailed += run.status != 0;
            // Counted last, so the window's loop goes on editing until the final run has ended.
            ++cliDone;
        }
    });
    int edits = 0;
    while (cliDone < kCliRuns) {
        ChannelParameterBlock edited = Working(0);
        // Cycles through 11 to 15, so two successive commits never carry the same value.
        edited.windowTo = 11.0f + static_cast<float>(edits++ % 5);
        CommitOnScale(0, edited);
        Pump(20);
    }
    // Joined before the counters and the history are read, so no companion run is still writing.
    companion.join();
    EXPECT_EQ(cliFailed, 0);

    int windowSets = 0, cliSets = 0;
    for (const journal::ChangeSet& s : History()) {
        const bool verified = !s.rows.empty() && s.rows[0].outcome == journal::Outcome::Verified;
        if (s.program == "q5vrkd" && s.device.serialNumber == "20150304-000000-0001")
            windowSets += verified;
        if (s.program == "q5vrkd-cli" && s.device.serialNumber == "20150304-000000-0002")
            cliSets += verified;
    }
    // Only a lower bound, since the number of edits depends on how long the companion takes; its
    // own runs are counted exactly.
    EXPECT_GE(windowSets, 2);
    EXPECT_EQ(cliSets, kCliRuns);
}

} // namespace
