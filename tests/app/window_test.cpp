// The main window as a technician meets it, against simulated devices: every view of a channel
// follows the device's block, the panel's texts and buttons follow the selection, and the device
// chosen last comes back after a replug.
#include "../e2e/e2e_fixture.h"

#include <QFile>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <csignal>

#include "app/main_window_fonts.h"
#include "app/main_window_texts.h"
#include "app/settings_store.h"
#include "app/terminate_signal.h"
#include "params/scale_window.h"

using namespace main_ids;
using e2e::Pump;
using e2e::WaitUntil;

namespace {

class Window : public e2e::ProgramTest {
protected:
    ScaleWindow& Scale(int slot)
    {
        return *dynamic_cast<ScaleWindow*>(Dialog().Control(kScale + slot));
    }
    ChannelParameterBlock ShownBlock(int slot)
    {
        ChannelParameterBlock b{};
        EXPECT_TRUE(Succeeded(Scale(slot).CopyChannelBlock(b)));
        return b;
    }
    void WheelNotch(QWidget& w, int delta)
    {
        const QPointF at(w.width() / 2.0, w.height() / 2.0);
        QWheelEvent wheel(at, w.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&w, &wheel);
    }
    // What the recorder's embedded scale sends the recorder when the user edited its block.
    void EditOnRecorderScale(const ChannelParameterBlock& edited)
    {
        ChannelParameterBlock copy = edited;
        ASSERT_EQ(Recorder().ControlMessage((uint32_t{kRecorderScaleId} << 16) | 0x1003, &copy),
                  S_OK);
    }
};

// Guards against a panel scale that kept its old block after an edit on the recorder's scale
// and wrote it back with its own next edit.
TEST_F(Window, RecorderEditSurvivesTheNextEditOnThePanelScale)
{
    sim::SimulatedLine& line = AddDirectLine(2, "views");
    Open();
    ASSERT_TRUE(WaitForPanel());
    ASSERT_TRUE(Succeeded(Recorder().SelectChannel(DisplayTag(0))));
    ChannelParameterBlock block = Recorder().CurrentBlock();
    block.switchPoints[0].lowValue = 4.0687f;
    block.switchPoints[0].highValue = 4.0687f;
    SetScaleName(block, u"Tank");
    EditOnRecorderScale(block);
    ASSERT_TRUE(WaitUntil(
        [&] { return line.Device(kDirectAddress)->Block(0).switchPoints[0].lowValue == 4.0687f; },
        2000));
    EXPECT_EQ(ShownBlock(0).switchPoints[0].lowValue, 4.0687f);
    // The description line shows the new name at once.
    EXPECT_EQ(Text(kDescription), QStringLiteral("Tank, 0,000 ... 10,000 V"));

    WheelNotch(Scale(0), 120);
    ASSERT_TRUE(
        WaitUntil([&] { return line.Device(kDirectAddress)->Block(0).windowTo < 10.0f; }, 2000));
    const ChannelParameterBlock written = line.Device(kDirectAddress)->Block(0);
    EXPECT_LT(written.windowTo, 10.0f); // the zoom was written
    EXPECT_EQ(written.switchPoints[0].lowValue, 4.0687f);
    EXPECT_EQ(GetScaleName(written), u"Tank");
    // And the recorder follows the panel scale's edit the same way.
    EXPECT_EQ(RecorderStore(0)->Block().windowTo, written.windowTo);
}

// Guards against "Parameter speichern" left enabled once no device is selected.
TEST_F(Window, StoreButtonIsDisabledWithoutDevice)
{
    AddDirectLine(2, "store");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    WheelNotch(Scale(1), 120);
    ASSERT_TRUE(Dialog().Button(kStore)->isEnabled());
    EXPECT_EQ(w.Command(kRescan), S_OK);
    EXPECT_FALSE(Dialog().Button(kStore)->isEnabled());
    ASSERT_TRUE(WaitForPanel());
    WheelNotch(Scale(1), 120);
    ASSERT_TRUE(Dialog().Button(kStore)->isEnabled());
    EXPECT_EQ(w.ClearPanel(), S_OK);
    EXPECT_FALSE(Dialog().Button(kStore)->isEnabled());
}

// Guards against a replugged device (a new record, the same serial number) that the user had
// chosen among several and that was then left unselected.
TEST_F(Window, ReplugSelectsTheDeviceChosenBefore)
{
    AddDirectLine(2, "first", "20150304-000000-0001");
    sim::SimulatedLine& second = AddDirectLine(1, "second", "20150304-000000-0002");
    AddDirectLine(1, "third", "20150304-000000-0003");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitUntil([&] { return DeviceLines() == 3; }, 8000));
    QListWidget* list = Dialog().DeviceListControl();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualItemRect(list->item(1)).center());
    ASSERT_TRUE(WaitForPanel(3000));
    ASSERT_EQ(w.SelectedDevice()->SerialNumber(), u"20150304-000000-0002");

    second.Unregister();
    second.HangUp();
    ASSERT_TRUE(WaitUntil([&] { return DeviceLines() == 2; }, kRescanDelayMs + 4000));
    EXPECT_EQ(w.SelectedDevice(), nullptr);
    ASSERT_EQ(second.Reconnect(), S_OK);
    ASSERT_FALSE(second.Register(VirtualPortFolder()).empty());
    ASSERT_TRUE(WaitUntil([&] { return DeviceLines() == 3 && w.SelectedDevice() != nullptr; },
                          kRescanDelayMs + 4000));
    EXPECT_EQ(w.SelectedDevice()->SerialNumber(), u"20150304-000000-0002");
    EXPECT_EQ(list->currentRow(), 1);
}

} // namespace

namespace {

QRect Available()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Guards against a stored rectangle used as it stands (a huge one made the window grow without
// end, an off-screen one hid it).
TEST_F(Window, StoredGeometryIsFittedToTheScreen)
{
    const struct {
        const char* text;
    } cases[] = {{"0,0,2147483647,2147483647"}, {"5000,4000,5600,4500"}, {"-900,-700,-100,-100"}};
    for (const auto& c : cases) {
        QSettings(SettingsFilePath(), QSettings::IniFormat)
            .setValue(QStringLiteral("WindowPositions/Parvel.MainWindow"),
                      QString::fromLatin1(c.text));
        Open();
        Pump(20);
        const QRect frame = Dialog().frameGeometry();
        EXPECT_TRUE(Available().contains(frame)) << c.text << ": " << frame.x() << "," << frame.y()
                                                 << " " << frame.width() << "x" << frame.height();
        EXPECT_GE(Dialog().width(), Dialog().minimumWidth());
        window_.reset();
    }
}

// Guards against a small window whose panel lay over the menus (a click on "Datei" reached the
// scale and wrote to the device).
TEST_F(Window, MinimumSizeKeepsTheMenuBarClear)
{
    Open();
    Dialog().resize(420, 320);
    Pump(20);
    EXPECT_EQ(Dialog().size(), Dialog().minimumSize());
    const int barBottom = Dialog().MenuHeight();
    ASSERT_GT(barBottom, 0);
    int controls = 0;
    for (QObject* child : Dialog().children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (w == nullptr || !w->property("controlId").isValid()) {
            continue;
        }
        ++controls;
        EXPECT_GE(w->geometry().top(), barBottom) << w->objectName().toStdString();
        EXPECT_GT(w->height(), 0) << w->objectName().toStdString();
    }
    EXPECT_EQ(controls, 14);
    // A click on "Datei" reaches the menu bar, not a control.
    QWidget* bar = Dialog().findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(Dialog().childAt(QPoint(12, barBottom / 2)), bar);
}

} // namespace

namespace {

// Guards against SIGTERM that waited for an open dialog: a logout that follows with SIGKILL lost
// the closing save.
TEST_F(Window, TerminateSignalClosesAnOpenDialogAndTheProgram)
{
    AddDirectLine(2, "term");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    Dialog().setGeometry(40, 50, 700, 560);
    Pump(20);
    TerminateSignal terminate(w);
    ASSERT_TRUE(terminate.IsInstalled());
    bool dialogOpen = false;
    bool stuck = false;
    QTimer::singleShot(200, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        dialogOpen = modal != nullptr && modal != &Dialog() && modal->isVisible();
        ::raise(SIGTERM);
    });
    QTimer::singleShot(8000, [&] { // a dialog still open then is closed by the test
        stuck = CloseOpenDialogs(w) > 0;
    });
    // The real file dialog, opened by the command as the user does.
    EXPECT_EQ(w.Command(kSaveParameters), E_FAIL);
    EXPECT_FALSE(stuck);
    EXPECT_TRUE(dialogOpen);
    // Closed as the close command closes: scan gone, position kept.
    EXPECT_EQ(w.Scan(), nullptr);
    EXPECT_FALSE(Dialog().isVisible());
    EXPECT_EQ(w.Close(), E_ABORT);
    WindowPlacement stored;
    ASSERT_EQ(RestoreWindowPosition(stored), S_OK);
    EXPECT_EQ(stored.width, 700);
    EXPECT_EQ(stored.height, 560);
    EXPECT_FALSE(std::filesystem::exists(root_ / "home" / "Documents" / "q5vrkd.vrkd"));
}

} // namespace

namespace {

// Guards against "Parametrierung laden" proposing test1.VRKD after test1.vrkd was saved (Enter
// gave "File not found").
TEST_F(Window, LoadDialogProposesTheSavedFile)
{
    sim::SimulatedLine& line = AddDirectLine(2, "files");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    const QString saved = QString::fromStdString((root_ / "home" / "Documents").string()) +
                          QStringLiteral("/test1.vrkd");
    SetFileDialogRunner([&](const FileDialogSettings&) -> std::optional<QString> { return saved; });
    ASSERT_EQ(w.Command(kSaveParameters), S_OK);
    ASSERT_TRUE(QFile::exists(saved));

    // Enter on the proposal: the folder and the proposed name as the dialog shows them.
    std::optional<FileDialogSettings> shown;
    SetFileDialogRunner([&](const FileDialogSettings& s) -> std::optional<QString> {
        shown = s;
        return s.initialFolder + s.proposedName;
    });
    line.ClearReceivedFrames();
    EXPECT_EQ(w.Command(kLoadParameters), S_OK);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->initialFolder + shown->proposedName, saved);
    EXPECT_EQ(shown->defaultSuffix, QStringLiteral("vrkd"));
}

} // namespace

namespace {

// Guards against texts cut at the start size 642 × 630 ("3.125 mA" for 13.125 mA, "arameter
// speicher", descriptions without their first letters): every text fits its box.
TEST_F(Window, TextsFitTheirBoxesAtTheStartSize)
{
    sim::SimulatedLine& line = AddDirectLine(2, "texts");
    line.Device(kDirectAddress)->SetMeasuredValue(0, -8.125f);
    line.Device(kDirectAddress)->SetMeasuredValue(1, 13.125f);
    Open();
    ASSERT_TRUE(WaitForPanel());
    ASSERT_TRUE(WaitUntil([&] { return Text(kValue + 1) == QStringLiteral("13,125 mA"); }, 3000))
        << Text(kValue + 1).toStdString();
    ASSERT_EQ(Dialog().size(), QSize(642, 630));
    for (int id :
         {kDescription, kDescription + 1, kValue, kValue + 1, kReference, kReference + 1}) {
        QLineEdit* edit = Dialog().Edit(id);
        const int width = QFontMetrics(edit->font()).horizontalAdvance(edit->text());
        EXPECT_LT(width, TextRoom(*edit)) << id << ": " << edit->text().toStdString();
        EXPECT_GE(edit->font().pixelSize(), 10) << id; // still readable
    }
    for (int id : {kRescan, kStore, kCalibrate, kCalibrate + 1}) {
        QPushButton* button = Dialog().Button(id);
        EXPECT_LE(QFontMetrics(button->font()).horizontalAdvance(button->text()), TextRoom(*button))
            << id << ": " << button->text().toStdString();
    }
    // A wider window gives the texts their full font back.
    Dialog().resize(1200, 700);
    Pump(20);
    EXPECT_EQ(Dialog().Edit(kValue + 1)->font().pixelSize(), 19);
}

} // namespace

namespace {

QString Qt16(std::u16string_view text)
{
    return QString::fromStdU16String(std::u16string(text));
}

// The main window's menu titles, menu items and button texts as the user sees them.
QStringList ShownTexts(MainDialog& dialog)
{
    QStringList texts;
    for (QAction* top : dialog.findChild<QMenuBar*>()->actions()) {
        texts << top->text();
        for (QAction* item : top->menu()->actions()) {
            if (!item->isSeparator()) {
                texts << item->text();
            }
        }
    }
    for (QPushButton* button : dialog.findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
        texts << button->text();
    }
    return texts;
}

QStringList Expected(MainLanguage language)
{
    QStringList texts;
    for (MainText id :
         {MainText::MenuFile, MainText::MenuFileClose, MainText::MenuDevice,
          MainText::MenuDeviceSaveParameters, MainText::MenuDeviceLoadParameters,
          MainText::MenuDeviceRestoreDefaults, MainText::MenuDeviceUndo,
          MainText::MenuDeviceHistory, MainText::MenuDeviceCompare, MainText::MenuExport,
          MainText::MenuExportToText, MainText::ButtonRescan, MainText::ButtonStore,
          MainText::ButtonCalibrate, MainText::ButtonCalibrate}) {
        texts << Qt16(MainTextIn(id, language));
    }
    return texts;
}

// The language of the main window's texts: German by default, English from the setting, the
// variable before the setting.
TEST_F(Window, MainWindowLanguageFollowsTheVariableThenTheSetting)
{
    struct Case {
        const char* variable;
        const char* setting;
        MainLanguage expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, MainLanguage::German}, {nullptr, "en", MainLanguage::English},
        {"en", nullptr, MainLanguage::English},   {"de", "en", MainLanguage::German},
        {"en", "de", MainLanguage::English},      {"fr", "en", MainLanguage::English},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable ? c.variable : "-") + " / " +
                     (c.setting ? c.setting : "-"));
        if (c.variable != nullptr) {
            ::setenv(kMainLanguageVariable, c.variable, 1);
        } else {
            ::unsetenv(kMainLanguageVariable);
        }
        {
            QSettings settings(SettingsFilePath(), QSettings::IniFormat);
            if (c.setting != nullptr) {
                settings.setValue(QStringLiteral("Configuration/MainWindowLanguage"),
                                  QString::fromLatin1(c.setting));
            } else {
                settings.remove(QStringLiteral("Configuration/MainWindowLanguage"));
            }
        }
        Open();
        QStringList shown = ShownTexts(Dialog());
        QStringList expected = Expected(c.expected);
        shown.sort();
        expected.sort();
        EXPECT_EQ(shown, expected) << shown.join(QLatin1Char('|')).toStdString();
        window_.reset();
    }
    ::unsetenv(kMainLanguageVariable);
}

// Guards against German left in the English main window: no menu title, menu item, button or
// file dialog title of its commands shows a German text.
TEST_F(Window, EnglishMainWindowShowsNoGermanText)
{
    QSettings(SettingsFilePath(), QSettings::IniFormat)
        .setValue(QStringLiteral("Configuration/MainWindowLanguage"), QStringLiteral("en"));
    AddDirectLine(1, "english");
    MainWindow& w = Open();
    ASSERT_TRUE(WaitForPanel());
    QStringList german;
    for (const MainTextEntry& e : kMainWindowTexts) {
        if (e.german != e.english) {
            german << Qt16(e.german).trimmed();
        }
    }
    const QStringList shown = ShownTexts(Dialog());
    EXPECT_EQ(shown.size(), 15);
    for (const QString& text : shown) {
        EXPECT_FALSE(german.contains(text.trimmed())) << text.toStdString();
        for (QChar c : text) {
            EXPECT_LT(c.unicode(), 0x80) << text.toStdString();
        }
    }
    // The parameter file dialogs of the commands.
    QStringList titles;
    SetFileDialogRunner([&](const FileDialogSettings& s) -> std::optional<QString> {
        titles << s.title;
        return std::nullopt; // cancelled
    });
    w.Command(kSaveParameters);
    w.Command(kLoadParameters);
    w.Command(kExport);
    EXPECT_EQ(titles, QStringList({QStringLiteral("Select file"), QStringLiteral("Select file"),
                                   QStringLiteral("Export text data")}));
}

} // namespace
