/*
 * Runs the main window: it starts the device scan, the poll thread and the timers, keeps track of
 * the selected device, and carries out what the user, the timers and the scan ask for. The dialog
 * half owns the widgets and hands their events to the window half, which writes texts and states
 * back into them by control id. The scan reports through queued calls, so lists and panels are
 * touched on the user-interface thread, while the poll thread shares the selected record with it
 * under pollMutex_. Open must run before the dialog's loop, and Close ends the polling and the
 * journal's device work before the scan frees the records they use.
 */
#include "app/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QDate>
#include <QFont>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "app/device_list_widget.h"
#include "app/journal_commands.h"
#include "app/main_window_fonts.h"
#include "app/main_window_layout.h"
#include "app/main_window_texts.h"
#include "app/recorder_link.h"
#include "app/scale_slot.h"
#include "app/settings_store.h"
#include "base/app_context.h"
#include "base/day_number.h"
#include "device/device_list.h"
#include "device/device_transactions.h"
#include "device/worker_thread.h"
#include "platform/device_monitor.h"
#include "platform/port_filter.h"
#include "platform/tcp_serial_line.h"
#include "recorder/line_recorder_window.h"
#include "ui/cached_panel_style.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace main_ids;

namespace {

QString Tr(MainText id)
{
    return QString::fromStdU16String(std::u16string(MainTextOf(id)));
}

// The recorder keeps its default recording's path in the settings, and takes a shorter recovery
// flush period from them.
LineRecorderOptions RecorderOptions()
{
    LineRecorderOptions options;
    options.defaultPath.load = [](base::FileDialogHelper& path) {
        return LoadPathSetting(QString::fromLatin1(kRecorderDefaultPathSetting), path);
    };
    options.defaultPath.save = [](const base::FileDialogHelper& path) {
        (void)SavePathSetting(QString::fromLatin1(kRecorderDefaultPathSetting), path);
    };
    options.recoveryFlush = LoadRecoveryFlushSetting(options.recoveryFlush);
    return options;
}

} // namespace

// The version and date in the caption are literals of their own: kQ5Version, which --version
// prints, does not feed them.
QString MainWindowTitle()
{
    return QString::fromStdU16String(kMainCaption) + QStringLiteral(", Version ") +
           QStringLiteral("1.0.02.00") + QStringLiteral(" - ") + QStringLiteral("2017-03-05");
}

// ---------------------------------------------------------------------------------------------
// MainWindow

MainWindow::MainWindow()
{
    // The language is settled here, before Open builds the dialog, because Build fetches each menu
    // and button text once and does not fetch it again.
    SetMainLanguage(ChooseMainLanguage(std::getenv(kMainLanguageVariable),
                                       LoadMainWindowLanguageSetting().toStdString()));
    // A complete default path comes first (documents folder, a name ending in today's date, .txt)
    // and the stored setting is loaded over it. ToggleExport starts its file dialog from the
    // result and replaces it once an export file has opened.
    base::InitPath(exportPath_);
    base::SetDocumentsFolder(exportPath_);
    const std::u16string today = base::FormatDate(0.0, base::GetLocalTimeOffset());
    base::SetName(exportPath_, u"Q5_VRKD_P10_" + today);
    base::SetExtension(exportPath_, u".txt");
    base::Compose(exportPath_);
    LoadPathSetting(QString::fromLatin1(kExportPathSetting), exportPath_);
}

// Close has to come before the dialog goes, since it reads the dialog's geometry, stops its timers
// and clears its list. closed_ keeps a window the user has closed from going through that twice.
MainWindow::~MainWindow()
{
    if (dialog_ != nullptr && !closed_) {
        Close();
    }
    Finalise();
    dialogOwner_.reset();
}

void MainWindow::Finalise()
{
    exportFile_.Close();
}

RecorderLink* MainWindow::Recorder() const
{
    return dialog_ != nullptr ? dialog_->Recorder() : nullptr;
}

// The journal is created before the dialog because Build asks the owner for it to add the undo,
// history and compare items. dialog_ is set only after the dialog's constructor returns, so
// anything that reaches the window during Build finds it null and must cope with that. A second
// call changes nothing and gives E_UNEXPECTED. SayWhyOnce follows StartUp, which shows the window.
Result MainWindow::Open()
{
    if (dialog_ != nullptr) {
        return E_UNEXPECTED;
    }
    journal_ = std::make_unique<JournalCommands>(*this);
    dialogOwner_ = std::make_unique<MainDialog>(*this);
    dialog_ = dialogOwner_.get();
    const Result started = StartUp();
    journal_->SayWhyOnce();
    return started;
}

// The loop returns what Close passes to done(), the result of saving the window position. A failed
// Open gives -1 instead, and main turns a negative value into exit code 1.
int MainWindow::Exec()
{
    if (Failed(Open())) {
        return -1;
    }
    return dialog_->exec();
}

// Called before the scan is created and again before each later start, so changed settings take
// effect with the next scan. scan_ must exist: the callers have just made it or have checked it.
void MainWindow::HandScanSettings()
{
    scan_->SetExcludedPorts(ParsePortPatterns(LoadExcludedPortsSetting().toStdString()));
    // The ports of the computer and the remote ports of the settings. The settings are read
    // here, on the user-interface thread, and handed to the scan thread as a list.
    PortEnumerationOptions options;
    options.remotePorts = ParseRemotePortList(LoadRemotePortsText().toStdString());
    // The options are captured by value: the scan thread works on its own copy, and a later call
    // here replaces the function instead of changing a list in use.
    scan_->SetPortSource(
        [options] { return EnumerateSerialPorts(options, static_cast<size_t>(kMaxScanPorts)); });
}

Result MainWindow::StartUp()
{
    // The scan reports from its own thread; the notification reaches the dialog as a queued call
    // (a call queued for a dialog that is gone meanwhile is dropped by Qt).
    QPointer<MainDialog> dialog(dialog_);
    scan_ = std::make_unique<WorkerThread>();
    HandScanSettings();
    scan_->CreateScan([dialog](uint32_t parameter) {
        if (dialog) {
            QMetaObject::invokeMethod(
                dialog.data(),
                [d = dialog.data(), parameter] {
                    d->Owner().Command(kScanNotification, 0, parameter);
                },
                Qt::QueuedConnection);
        }
    });

    // The poll thread may start before a device is known: while nothing is selected, PollOnce only
    // counts its passes.
    pollThread_.Start(stopEvent_, [this] { PollOnce(); });

    QFont font;
    font.setFamilies({QStringLiteral("Arial Unicode MS"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans")});
    font.setPixelSize(19); // a 23-pixel GDI cell
    font.setWeight(QFont::Bold);
    font.setStretch(QFont::SemiCondensed);
    font.setStyleHint(QFont::SansSerif, QFont::PreferQuality);
    // The ids of the second channel are those of the first plus 1, here and in the loops over k.
    for (int id : {kDeviceList, kDescription, kDescription + 1, kValue, kValue + 1, kReference,
                   kReference + 1, kCalibrate, kCalibrate + 1}) {
        if (QWidget* w = dialog_->Control(id)) {
            SetBaseFont(*w, font); // the boxes and buttons fit their texts from this font
        }
    }

    dialog_->TimerOf(kPanelTimer)->start(kPanelPeriodMs);
    // The fonts must be set by now, because Layout ends in fitting the texts into their boxes.
    // ClearPanel shows the state without a device: dashes, with calibration and store disabled.
    ClearPanel();
    Layout();

    WindowPlacement placement;
    const QRect start = dialog_->geometry();
    // The dialog's present geometry goes in as the starting value for RestoreWindowPosition.
    placement.left = start.left();
    placement.top = start.top();
    placement.width = start.width();
    placement.height = start.height();
    const Result restored = RestoreWindowPosition(placement);
    // The stored rectangle is fitted to the screen it names (the primary one when it names
    // none), so that it can neither make the window huge nor hide it.
    auto middle = [](int32_t origin, int32_t size) {
        // The sum is made in 64 bits because stored numbers can be anything: left 2147483000 with
        // width 2000 gives 2147484000, beyond int32_t, and is clamped to 2147483647 instead of
        // overflowing.
        return static_cast<int>(
            std::clamp<int64_t>(int64_t{origin} + size / 2, INT32_MIN, INT32_MAX));
    };
    const QPoint centre(middle(placement.left, placement.width),
                        middle(placement.top, placement.height));
    QScreen* screen = QGuiApplication::screenAt(centre);
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    // Without a screen the area is an empty rectangle, and the correction after show() is then
    // skipped.
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
    ClampWindowPlacement(placement, available, dialog_->minimumSize());
    dialog_->setGeometry(placement.left, placement.top, placement.width, placement.height);

    dialog_->setWindowTitle(MainWindowTitle());

    // The monitor's callback only queues DeviceChange for the dialog, so the timer there is
    // started on the thread it belongs to.
    monitor_ = std::make_unique<DeviceMonitor>([dialog] {
        if (dialog) {
            QMetaObject::invokeMethod(
                dialog.data(), [d = dialog.data()] { d->Owner().DeviceChange(); },
                Qt::QueuedConnection);
        }
    });
    monitor_->Start();

    dialog_->show();
    // The window's frame is known once it is shown: the whole frame goes inside the area too.
    const QRect frame = dialog_->frameGeometry();
    if (!available.isEmpty() && !available.contains(frame)) {
        const QRect client = dialog_->geometry();
        WindowPlacement framed{frame.left(), frame.top(), frame.width(), frame.height()};
        // setGeometry takes the client area, so the frame is clamped as a whole and the client
        // rectangle worked back from it. With a client of 642 × 630 at (100, 130) in a frame of
        // 658 × 668 at (92, 100), the margins are 16 × 38 and the offsets 8 and 30; a frame moved
        // to (0, 0) puts the client at (8, 30).
        const QSize margins = frame.size() - client.size();
        ClampWindowPlacement(framed, available, dialog_->minimumSize() + margins);
        dialog_->setGeometry(framed.left + (client.left() - frame.left()),
                             framed.top + (client.top() - frame.top()),
                             framed.width - margins.width(), framed.height - margins.height());
    }
    return restored;
}

// A record that has lost its manager counts as gone. The test reads the record itself, so the
// pointer must still point to a live one; that is why Close clears the selection before the
// managers are freed.
bool MainWindow::ValidRecord(const DeviceRecord* record) const
{
    return record != nullptr && record->Manager() != nullptr;
}

// Runs on the poll thread. The lock covers both taking the selected record and the whole exchange
// with the device, which is what lets ClearSelected wait for it. PollDevice must therefore not
// wait for the user-interface thread, which may itself be waiting for this lock. Passes without a
// device are counted too.
void MainWindow::PollOnce()
{
    std::lock_guard lock(pollMutex_);
    DeviceRecord* record = SelectedDevice();
    if (record != nullptr && !stopEvent_.IsSet()) {
        PollDevice(*record);
    }
    pollCount_.fetch_add(1, std::memory_order_relaxed);
}

// Only swaps the pointer: a poll may still be working on the previous record when this returns.
// Use ClearSelected where the old record must be out of use first.
void MainWindow::SetSelected(DeviceRecord* record)
{
    selected_.store(record, std::memory_order_release);
}

// The pointer is cleared before the lock is taken. The other way round, a poll could start between
// the two steps and still pick up the old record.
void MainWindow::ClearSelected()
{
    SetSelected(nullptr);
    // A poll that took the old record before it was cleared ends before the caller goes on.
    std::lock_guard lock(pollMutex_);
}

// Shuts down in a fixed order: flag the stop, save the placement, silence the timers and the
// monitor, end the poll thread and the journal's worker, free the devices, and leave the dialog's
// loop last. A second call gives E_ABORT.
Result MainWindow::Close()
{
    if (closed_ || dialog_ == nullptr) {
        return E_ABORT;
    }
    // Set first, so that closeEvent or reject arriving during the shutdown does not start it
    // again.
    closed_ = true;
    stopEvent_.Set();

    WindowPlacement placement;
    // The client geometry is saved, not the frame, to match the setGeometry call in StartUp.
    const QRect frame = dialog_->geometry();
    placement.left = frame.left();
    placement.top = frame.top();
    placement.width = frame.width();
    placement.height = frame.height();
    placement.minimized = dialog_->isMinimized();
    placement.maximized = dialog_->isMaximized();
    const Result saved = SaveWindowPosition(placement);

    for (int id : {kRescanTimer, kPanelTimer, kListRefreshTimer}) {
        dialog_->TimerOf(id)->stop();
    }
    if (monitor_) {
        monitor_->Stop();
    }
    if (scan_) {
        scan_->CancelPorts(); // a poll or a scan under way ends at once instead of draining
    }
    // Both waits come before ShutdownScan, since a poll or an undo still running would use a
    // record whose manager is being freed. With the poll thread gone, the plain SetSelected below
    // is enough.
    pollThread_.Join();
    journal_->Stop();
    SetSelected(nullptr);
    if (scan_) {
        scan_->ShutdownScan();
        // The list's lines point into the managers just freed.
        dialog_->DeviceListControl()->Clear();
        // From here on scan_ is null, which is why the commands and timers test it before use.
        scan_.reset();
    }
    // Last, because it ends exec(), after which main goes on to destroy the window. The value
    // becomes the result of Exec.
    dialog_->done(saved);
    return saved;
}

// The menu bar's height is taken off here and added to each control's y in ApplyLayout: with 630
// pixels and a bar of 22, the controls are laid out in 608 and one at y 0 lands at 22.
Result MainWindow::Layout()
{
    if (dialog_ == nullptr) {
        return E_POINTER;
    }
    dialog_->ApplyLayout(dialog_->width(), dialog_->height() - dialog_->MenuHeight());
    return S_OK;
}

// One plug or unplug can raise several notifications. Each restarts the single-shot timer, so a
// burst leads to one rescan, kRescanDelayMs after the last of them.
Result MainWindow::DeviceChange()
{
    if (dialog_ == nullptr || stopEvent_.IsSet()) {
        return S_OK;
    }
    dialog_->TimerOf(kRescanTimer)->start(kRescanDelayMs);
    return S_OK;
}

Result MainWindow::Timer(int id)
{
    if (dialog_ == nullptr) {
        return E_POINTER;
    }
    switch (id) {
    case kRescanTimer:
        dialog_->TimerOf(kRescanTimer)->stop();
        // Unlike the Rescan command, this keeps the list and the selection; RefreshDeviceList
        // sorts out what has gone once the scan reports.
        if (scan_ && Succeeded(scan_->IsScanAllowed())) {
            HandScanSettings();
            scan_->StartScan();
        }
        return S_OK;
    case kPanelTimer: {
        DeviceRecord* d = SelectedDevice();
        if (!ValidRecord(d) || stopEvent_.IsSet()) {
            return S_OK;
        }
        // The flag is read and cleared in one Update, so a request made between the two steps
        // cannot be lost. A tick that finds it set refreshes the whole panel and leaves the live
        // values to the next tick.
        const bool reread = d->Update([](DeviceRecordData& data) {
            const bool set = (data.statusWord & kStatusReread) != 0;
            data.statusWord &= ~kStatusReread;
            return set;
        });
        if (reread) {
            return RefreshPanel(d);
        }
        // At least channel 0 is updated, also for a record that reports no channels.
        const int count = std::max(d->ChannelCount(), 1);
        for (int k = 0; k < count; ++k) {
            UpdateLiveValue(k, d);
        }
        return S_OK;
    }
    case kListRefreshTimer:
        dialog_->TimerOf(kListRefreshTimer)->stop();
        RefreshDeviceList(lastScanNotification_);
        return S_OK;
    default: return E_NOTIMPL;
    }
}

// Brings the list, the selection and the panel into line with the scan's last report. The
// parameter packs two counts: 0x00030002 means 3 ports in the high half and 2 devices in the low
// half.
void MainWindow::RefreshDeviceList(uint32_t p)
{
    if (dialog_ == nullptr || stopEvent_.IsSet()) {
        return;
    }
    DeviceListWidget* list = dialog_->DeviceListControl();
    DeviceRecord* current = SelectedDevice();
    if (current != nullptr && !ValidRecord(current)) {
        // The list is emptied together with the selection because its lines refer to records of
        // the managers too.
        list->Clear();
        ClearSelected();
    }
    const uint32_t devices = p & 0xFFFF;
    const uint32_t ports = p >> 16;
    if (devices == 0 && list->LineCount() > 0) {
        // The last listed devices are gone (unplugged): their lines and the selection go too.
        list->Clear();
    }
    if (devices != 0 && ports <= static_cast<uint32_t>(kMaxScanPorts) && scan_) {
        Result filled = scan_->FillDeviceList(*list);
        // Anything but S_OK means the filling left no selection to take over, so the last serial
        // number is looked for among the new lines. The selection is read back after Select, and
        // only if it took does the step below go on.
        if (filled != S_OK && !lastSelectedSerial_.empty()) {
            // The device last selected, back on a new record after an unplug and a replug.
            for (int i = 0; i < list->LineCount(); ++i) {
                const DeviceRecord* line = list->LineRecord(i);
                if (line != nullptr && line->SerialNumber() == lastSelectedSerial_) {
                    list->Select(i);
                    filled = list->Selection() == i ? S_OK : S_FALSE;
                    break;
                }
            }
        }
        if (filled == S_OK) {
            DeviceRecord* record = nullptr;
            // The comparison keeps a refresh from reading the device again when it is already the
            // selected one.
            if (Succeeded(scan_->GetSelectedDevice(list, &record)) && record != SelectedDevice()) {
                SelectDevice(record);
            }
        }
    }
    // A selected device whose line is no longer listed (its port went away) is let go.
    if (DeviceRecord* selected = SelectedDevice()) {
        bool listed = false;
        for (int i = 0; i < list->LineCount(); ++i) {
            listed = listed || list->LineRecord(i) == selected;
        }
        if (!listed) {
            ClearSelected();
        }
    }
    if (scan_) {
        list->SetPortNotes(PortProblemNotes(scan_->PortsNotOpened()));
    }
    // Comes last, when each path above that can drop the selection has run, so the panel does not
    // go on showing a device that is gone.
    if (!ValidRecord(SelectedDevice())) {
        ClearPanel();
    }
}

// Selecting first lets go of the old device, so no poll runs while RefreshDevice reads the new one
// on this thread. The record is published to the poll thread only after that read succeeded; after
// a failure nothing is selected and lastSelectedSerial_ still names the earlier device.
Result MainWindow::SelectDevice(DeviceRecord* record)
{
    ClearSelected();
    if (!ValidRecord(record)) {
        return E_POINTER;
    }
    const Result r = RefreshDevice(*record);
    if (Succeeded(r)) {
        SetSelected(record);
        lastSelectedSerial_ = record->SerialNumber();
        // The first device read of the day keeps its whole set in the journal.
        if (journal::DeviceJournal* journal = journal_ ? journal_->Journal() : nullptr) {
            journal->KeepDailyBackup(*record);
        }
    }
    return r;
}

// The one entry for menu items, buttons, the device list and the queued scan reports. journal_ is
// used without a test because Open creates it before dialog_ is set. An unknown id is ignored with
// S_OK.
Result MainWindow::Command(int id, int notification, uint32_t parameter)
{
    if (dialog_ == nullptr) {
        return E_POINTER;
    }
    switch (id) {
    case kClose: return Close();
    case kSaveParameters: return SaveParametersToFile();
    case kLoadParameters: return LoadParametersFromFile();
    case kRestoreDefaults: return RestoreDefaults();
    case kUndo: journal_->UndoLast(); return S_OK;
    case kHistory: journal_->ShowHistory(); return S_OK;
    case kCompare: journal_->CompareWithFile(); return S_OK;
    case kExport: {
        const Result r = ToggleExport();
        // A click has already toggled the checkable item, so the mark is set again from the file's
        // real state; otherwise a cancelled file dialog would leave it checked.
        dialog_->MenuAction(kExport)->setChecked(exportFile_.IsOpen());
        return r;
    }
    case kRescan: return Rescan();
    case kStore: return StoreInDevice();
    case kCalibrate:
    case kCalibrate + 1: return Calibrate(id - kCalibrate);
    case kDeviceList:
        if (notification == 1 && !stopEvent_.IsSet()) {
            // The panel is blanked before the read, so the old device's values do not stand beside
            // the newly chosen line if the read fails.
            ClearPanel();
            ClearSelected();
            DeviceRecord* record = nullptr;
            if (scan_ &&
                Succeeded(scan_->GetSelectedDevice(dialog_->DeviceListControl(), &record))) {
                return SelectDevice(record);
            }
        }
        return S_OK;
    case kScanNotification:
        if (!stopEvent_.IsSet()) {
            // Only the latest report is kept. Each one restarts the timer, so reports in quick
            // succession give one list refresh, with the last counts.
            lastScanNotification_ = parameter;
            ++scanNotifications_;
            dialog_->TimerOf(kListRefreshTimer)->start(kListRefreshDelayMs);
        }
        return S_OK;
    default: return S_OK;
    }
}

// Takes the edits made on the scales. The block belongs to the control, so it is used only during
// the call; null and invalid blocks are turned away by the two functions it is passed to. kScale
// gives channel 0 and kScale + 1 channel 1.
Result MainWindow::ControlMessage(uint32_t wParam, void* lParam)
{
    const uint32_t controlId = ControlArgument(wParam);
    if (!IsBlockChangedMessage(wParam)) {
        return E_FAIL;
    }
    const auto* block = static_cast<const ChannelParameterBlock*>(lParam);
    if (controlId == kRecorder) {
        return RecorderBlockChanged(block);
    }
    if (controlId != kScale && controlId != kScale + 1) {
        return E_FAIL;
    }
    return BlockChanged(static_cast<int>(controlId) - kScale, block);
}

Result MainWindow::RecorderBlockChanged(const ChannelParameterBlock* block)
{
    if (stopEvent_.IsSet()) {
        return E_ABORT;
    }
    if (block == nullptr || !IsValidBlock(*block)) {
        return E_INVALIDARG;
    }
    DeviceRecord* d = SelectedDevice();
    if (!ValidRecord(d)) {
        return E_ACCESSDENIED;
    }
    // Byte 47 carries the recorder's slot; the channel of the selected device announced in that
    // slot is the one edited. A recorder channel of another device matches none (-1), so
    // nothing is written to this one.
    const int slot = block->reserved2F[0];
    // A copy, because the control's block is const and its reserved byte has to be put back before
    // the block goes to the device.
    ChannelParameterBlock edited = *block;
    // With display tags 5 and 6, an edit from slot 6 goes to channel 1, and one from slot 9 gives
    // -1, which BlockChanged refuses before it writes.
    const int channel = d->Read([slot, &edited](const DeviceRecordData& r) {
        const int count = std::clamp(r.channelCount, 0, kMaxChannels);
        for (int k = 0; k < count; ++k) {
            if (r.displayTags[static_cast<size_t>(k)] == slot) {
                // The slot number is the recorder's, not the device's: the reserved byte keeps
                // what the device has.
                edited.reserved2F[0] = r.workingBlocks[static_cast<size_t>(k)].reserved2F[0];
                return k;
            }
        }
        return -1;
    });
    return BlockChanged(channel, &edited);
}

// The button follows the record's count of pending changes. RefreshPanel switches it off, so a
// command that refreshes the panel calls this afterwards.
void MainWindow::EnableStoreButton()
{
    DeviceRecord* d = SelectedDevice();
    const bool pending = ValidRecord(d) && d->Read([](const DeviceRecordData& data) {
        return data.pendingChanges;
    }) > 0;
    EnableControl(kStore, pending);
}

void MainWindow::SetControlText(int id, const QString& text)
{
    if (QLineEdit* edit = dialog_ != nullptr ? dialog_->Edit(id) : nullptr) {
        // Comparing first spares the repaint and the fitting of the text on panel ticks where
        // nothing changed.
        if (edit->text() != text) {
            edit->setText(text);
            FitTextToBox(*edit);
        }
    }
}

void MainWindow::EnableControl(int id, bool enabled)
{
    if (QWidget* w = dialog_ != nullptr ? dialog_->Control(id) : nullptr) {
        w->setEnabled(enabled);
    }
}

// Null for slots other than 0 and 1. RefreshPanel and UpdateLiveValue ask for higher channels as
// well, so callers must test the result.
ScaleWindow* MainWindow::PanelScale(int slot) const
{
    return dialog_ != nullptr ? dialog_->Scale(slot) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// MainDialog

MainDialog::MainDialog(MainWindow& owner) : QDialog(nullptr), owner_(owner)
{
    Build();
}

MainDialog::~MainDialog() = default;

RecorderLink* MainDialog::Recorder() const
{
    return recorder_.get();
}

void MainDialog::Build()
{
    setObjectName(QStringLiteral("DLG_MAIN"));
    setWindowTitle(QString::fromStdU16String(kMainCaption));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);

    // Menu IDM_MAIN.
    auto* bar = new QMenuBar(this);
    bar->setObjectName(QStringLiteral("IDM_MAIN"));
    // The id goes into the action's data, where MenuAction finds it again, and into the call of
    // Command, so one number ties the item to its handler.
    auto addItem = [this](QMenu* menu, int id, const QString& text) {
        QAction* action = menu->addAction(text);
        action->setData(id);
        connect(action, &QAction::triggered, this, [this, id] { owner_.Command(id); });
        return action;
    };
    QMenu* file = bar->addMenu(Tr(MainText::MenuFile));
    addItem(file, kClose, Tr(MainText::MenuFileClose));
    QMenu* device = bar->addMenu(Tr(MainText::MenuDevice));
    addItem(device, kSaveParameters, Tr(MainText::MenuDeviceSaveParameters));
    addItem(device, kLoadParameters, Tr(MainText::MenuDeviceLoadParameters));
    device->addSeparator();
    addItem(device, kRestoreDefaults, Tr(MainText::MenuDeviceRestoreDefaults));
    if (JournalCommands* journal = owner_.Journal()) {
        journal->AddMenuItems(*device);
    }
    QMenu* exportMenu = bar->addMenu(Tr(MainText::MenuExport));
    addItem(exportMenu, kExport, Tr(MainText::MenuExportToText))->setCheckable(true);
    bar_ = bar;
    // Must follow the filling of the menus and the setting of bar_: the height comes from the
    // bar's size hint, and is 0 without a bar.
    setMinimumSize(kMinimumClientWidth, kMinimumClientHeight + MenuHeight());

    // Controls of DLG_MAIN.
    auto place = [this](QWidget* w, int id) {
        w->setObjectName(QString::number(id));
        w->setProperty("controlId", id);
        controls_[id] = w;
        return w;
    };
    list_ = new DeviceListWidget(this);
    place(list_, kDeviceList);
    // The user's choice of a line (LBN_SELCHANGE); notes below the devices cannot be chosen.
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        // Lines that change while the program fills the list are not the user's choice;
        // RefreshDeviceList selects the device itself in that case.
        if (!list_->IsFilling() && list_->Selection() >= 0) {
            owner_.Command(kDeviceList, 1);
        }
    });
    auto* rescan = new QPushButton(Tr(MainText::ButtonRescan), this);
    place(rescan, kRescan);
    connect(rescan, &QPushButton::clicked, this, [this] { owner_.Command(kRescan); });
    auto* store = new QPushButton(Tr(MainText::ButtonStore), this);
    place(store, kStore);
    store->setEnabled(false);
    connect(store, &QPushButton::clicked, this, [this] { owner_.Command(kStore); });

    for (int k = 0; k < 2; ++k) {
        // The slot gives the same control twice: as a widget for the layout and as a ScaleWindow
        // for blocks and live values. The owner is passed along to receive its edits.
        ScaleSlot scale = CreateScaleSlot(this, kScale + k, &owner_);
        place(scale.widget, kScale + k);
        scaleWidgets_[static_cast<size_t>(k)] = scale.widget;
        scales_[static_cast<size_t>(k)] = scale.scale;

        auto makeEdit = [&](int id, bool readOnly) {
            auto* edit = new QLineEdit(this);
            place(edit, id);
            edit->setReadOnly(readOnly);
            edit->setAlignment(Qt::AlignCenter);
            // The live value is rewritten 25 times a second: the box fills its corners with
            // the window's colour itself and its frame comes from a kept picture.
            edit->setBackgroundRole(QPalette::Window);
            edit->setAutoFillBackground(true);
            edit->setStyle(SharedPanelCacheStyle());
            return edit;
        };
        makeEdit(kDescription + k, true);
        makeEdit(kValue + k, true);
        auto* calibrate = new QPushButton(Tr(MainText::ButtonCalibrate), this);
        place(calibrate, kCalibrate + k);
        connect(calibrate, &QPushButton::clicked, this,
                [this, k] { owner_.Command(kCalibrate + k); });
        makeEdit(kReference + k, false);
    }

    // Style 1: the recorder's scale can be edited; its change notifications reach the owner.
    auto* recorder = new LineRecorderWindow(this, kRecorder, 1, &owner_, RecorderOptions());
    place(recorder, kRecorder);
    // The link refers to the recorder window, which Qt deletes as a child of the dialog. The
    // members go before the children do, so the link does not outlive its window.
    recorder_ = std::make_unique<LineRecorderLink>(*recorder);

    rescanTimer_ = new QTimer(this);
    rescanTimer_->setSingleShot(true);
    connect(rescanTimer_, &QTimer::timeout, this, [this] { owner_.Timer(kRescanTimer); });
    panelTimer_ = new QTimer(this);
    // Qt's default coarse timer may be off by some percent of its interval; the live values are
    // meant to run evenly.
    panelTimer_->setTimerType(Qt::PreciseTimer);
    connect(panelTimer_, &QTimer::timeout, this, [this] { owner_.Timer(kPanelTimer); });
    listRefreshTimer_ = new QTimer(this);
    listRefreshTimer_->setSingleShot(true);
    connect(listRefreshTimer_, &QTimer::timeout, this, [this] { owner_.Timer(kListRefreshTimer); });

    // 428 × 388 dialog units at (16, 16) with an 8-point font: about 642 × 630 pixels.
    setGeometry(24, 26, 642, 630);
    bar_->raise(); // above the controls created after it: a click on a menu reaches the menu
}

int MainDialog::MenuHeight() const
{
    return bar_ != nullptr ? bar_->sizeHint().height() : 0;
}

QWidget* MainDialog::Control(int id) const
{
    // Looked up at every panel tick: by the map of the controls placed, not by their properties.
    const auto it = controls_.find(id);
    return it != controls_.end() ? it->second.data() : nullptr;
}

QListWidget* MainDialog::DeviceList() const
{
    return list_;
}

// Null both for an id that was not placed and for a control of another class; Edit works the same
// way.
QPushButton* MainDialog::Button(int id) const
{
    return qobject_cast<QPushButton*>(Control(id));
}

QLineEdit* MainDialog::Edit(int id) const
{
    return qobject_cast<QLineEdit*>(Control(id));
}

// Searches the items directly in the bar's menus, not in submenus. Actions without data, such as
// separators, read as 0, so 0 cannot serve as an id to look up.
QAction* MainDialog::MenuAction(int id) const
{
    if (bar_ == nullptr) {
        return nullptr;
    }
    for (QAction* top : bar_->actions()) {
        if (QMenu* menu = top->menu()) {
            for (QAction* a : menu->actions()) {
                if (a->data().toInt() == id) {
                    return a;
                }
            }
        }
    }
    return nullptr;
}

ScaleWindow* MainDialog::Scale(int slot) const
{
    return slot == 0 || slot == 1 ? scales_[static_cast<size_t>(slot)] : nullptr;
}

// Callers use the result without a test, so a new timer id needs its case here.
QTimer* MainDialog::TimerOf(int id) const
{
    switch (id) {
    case kRescanTimer: return rescanTimer_;
    case kPanelTimer: return panelTimer_;
    case kListRefreshTimer: return listRefreshTimer_;
    default: return nullptr;
    }
}

void MainDialog::ApplyLayout(int clientWidth, int clientHeight)
{
    const MainWindowLayout layout = ComputeMainWindowLayout(clientWidth, clientHeight);
    const int top = MenuHeight();
    if (bar_ != nullptr) {
        bar_->setGeometry(0, 0, clientWidth, top);
    }
    auto put = [this, top](int id, const ControlRect& r) {
        if (QWidget* w = Control(id)) {
            // In a small window the computed sizes can drop below zero; they are held at 0.
            w->setGeometry(r.x, r.y + top, std::max(r.width, 0), std::max(r.height, 0));
        }
    };
    put(kDeviceList, layout.deviceList);
    put(kRescan, layout.rescan);
    put(kStore, layout.store);
    for (int k = 0; k < 2; ++k) {
        const ChannelPanelLayout& p = layout.channels[static_cast<size_t>(k)];
        put(kScale + k, p.scale);
        put(kValue + k, p.value);
        put(kCalibrate + k, p.calibrate);
        put(kReference + k, p.reference);
        put(kDescription + k, p.description);
    }
    put(kRecorder, layout.recorder);
    // The boxes changed their widths: their texts are fitted again.
    for (int id : {kRescan, kStore, kCalibrate, kCalibrate + 1}) {
        if (QPushButton* button = Button(id)) {
            FitTextToBox(*button);
        }
    }
    for (int id :
         {kDescription, kDescription + 1, kValue, kValue + 1, kReference, kReference + 1}) {
        if (QLineEdit* edit = Edit(id)) {
            FitTextToBox(*edit);
        }
    }
    update();
}

// A resize can arrive before the owner knows the dialog; Layout then returns E_POINTER and the
// resize has no further effect.
void MainDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    owner_.Layout();
}

void MainDialog::closeEvent(QCloseEvent* event)
{
    if (!owner_.closed_) {
        owner_.Close();
    }
    event->accept();
}

// Escape arrives here. The first time it takes the full shutdown through Close, which leaves the
// loop with done() and so does not come back here; once closed, the plain QDialog behaviour is
// enough.
void MainDialog::reject()
{
    if (!owner_.closed_) {
        owner_.Close();
    } else {
        QDialog::reject();
    }
}
