// The main window: the object behind the dialog DLG_MAIN. It owns the scan object that finds
// the devices, the poll thread that keeps the selected device's values fresh, the three timers,
// the export path and the open export file, and routes the dialog's events (commands, timers,
// resizing, closing, device changes, notifications of the scale controls) to the operations of
// the main window, its commands (main_commands.cpp) and its live panel (live_panel.cpp).
//
// Threads: everything here runs on the UI thread except the poll thread, which reads the
// selected device once per cycle; the scan reports through a queued call onto the UI thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app/poll_thread.h"
#include "app/text_export.h"
#include "base/file_dialog_helper.h"
#include "device/device_manager.h"
#include "params/control_message.h"
#include "platform/event.h"
#include "platform/result.h"

#include <QDialog>
#include <QPointer>

class DeviceMonitor;
class DeviceListWidget;
class JournalCommands;
class MainDialog;
class QLineEdit;
class QListWidget;
class QMenu;
class QMenuBar;
class QPushButton;
class QTimer;
class LineRecorderLink;
class RecorderLink;
class ScaleWindow;
class WorkerThread;

// Control, command and timer ids of DLG_MAIN and IDM_MAIN.
namespace main_ids {
inline constexpr int kDeviceList = 30001;
inline constexpr int kRescan = 30002;
inline constexpr int kStore = 30003;
inline constexpr int kDescription = 30010; // + channel slot
inline constexpr int kValue = 30020;
inline constexpr int kCalibrate = 30030;
inline constexpr int kReference = 30040;
inline constexpr int kScale = 30050;
inline constexpr int kRecorder = 30100;

inline constexpr int kClose = 10099;
inline constexpr int kSaveParameters = 10101;
inline constexpr int kLoadParameters = 10102;
inline constexpr int kRestoreDefaults = 10103;
inline constexpr int kUndo = 10104;
inline constexpr int kHistory = 10105;
inline constexpr int kCompare = 10106;
inline constexpr int kExport = 10201;
inline constexpr int kScanNotification = 20000;

inline constexpr int kRescanTimer = 1;
inline constexpr int kPanelTimer = 2;
inline constexpr int kListRefreshTimer = 3;
} // namespace main_ids

inline constexpr int kRescanDelayMs = 2500;
inline constexpr int kPanelPeriodMs = 40;
inline constexpr int kListRefreshDelayMs = 500;

// The caption of DLG_MAIN and the version pieces appended to it at start-up.
inline constexpr const char16_t* kMainCaption = u"Q5_VRKD_P10 Application Program";
QString MainWindowTitle();

class MainWindow final : public ControlMessageTarget {
public:
    // Construction: the stop event and the export path (the documents folder with today's name,
    // or the stored "Q5_VRKD_P10.ExportPath").
    MainWindow();
    // Finalises (closes a running export) and, when the dialog is still open, closes it first.
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Builds DLG_MAIN and runs start-up: scan, poll thread, panel font, panel timer, layout,
    // restored position, title, shown. Returns the result of restoring the window position;
    // E_UNEXPECTED when it is open already.
    Result Open();
    // Open, then the dialog's modal loop until it is closed; the dialog's result.
    int Exec();
    // Closing: stop event, window position, poll thread joined, scan shut down, dialog ended.
    // 0 when the position was saved, 1 when skipped (minimised or maximised), else E_FAIL;
    // E_ABORT when closing has run already.
    Result Close();
    // Closes the export file if one is still open.
    void Finalise();

    // The dialog procedure's handlers.
    Result Command(int id, int notification = 0, uint32_t parameter = 0);
    Result Timer(int id);
    Result DeviceChange();
    Result Layout();
    // Change notifications of the scale controls and of the recorder: (id << 16) | 0x1003 with
    // the block. A scale's goes to BlockChanged for its channel; the recorder's to
    // RecorderBlockChanged. E_FAIL for any other control or code.
    Result ControlMessage(uint32_t wParam, void* lParam) override;

    Result SelectDevice(DeviceRecord* record);
    void RefreshDeviceList(uint32_t scanNotification);

    // Live panel (live_panel.cpp).
    Result ClearPanel();
    Result RefreshPanel(DeviceRecord* device);
    Result UpdateLiveValue(int channel, DeviceRecord* device);
    Result BlockChanged(int channel, const ChannelParameterBlock* block);
    // The recorder's edit of its selected channel (byte 47 of the block = its slot): the channel
    // of the selected device announced in that slot (displayTags) goes to BlockChanged, with
    // byte 47 as the device has it. E_OUTOFMEMORY when no channel of the device has that slot;
    // otherwise the checks and result of BlockChanged.
    Result RecorderBlockChanged(const ChannelParameterBlock* block);
    Result Calibrate(int slot);

    // Commands (main_commands.cpp).
    Result SaveParametersToFile();
    Result LoadParametersFromFile();
    Result RestoreDefaults();
    Result ToggleExport();
    Result Rescan();
    Result StoreInDevice();

    // Composes an export line for the selected device (t <= 0: the header).
    Result BuildExportLine(std::u16string& out, base::ClockTime t) const;

    // Accessors for the program's parts and for tests.
    MainDialog* Dialog() const { return dialog_; }
    DeviceRecord* SelectedDevice() const { return selected_.load(std::memory_order_acquire); }
    bool IsStopping() const { return stopEvent_.IsSet(); }
    bool IsExporting() const { return exportFile_.IsOpen(); }
    const base::FileDialogHelper& ExportPath() const { return exportPath_; }
    WorkerThread* Scan() const { return scan_.get(); }
    RecorderLink* Recorder() const;
    // The journal of writes and its commands (present from Open on).
    JournalCommands* Journal() const { return journal_.get(); }
    uint32_t LastScanNotification() const { return lastScanNotification_; }
    int ScanNotificationCount() const { return scanNotifications_; }
    // Poll cycles run so far (the poll thread's count).
    uint64_t PollCount() const { return pollCount_.load(std::memory_order_relaxed); }

private:
    friend class MainDialog;
    friend class JournalCommands;
    Result StartUp();
    // The exclude list and the remote ports of the settings, read on this thread and handed to
    // the scan before it starts (at start-up and before each rescan).
    void HandScanSettings();
    void PollOnce();
    void SetSelected(DeviceRecord* record);
    // Clears the selection and waits until the poll thread no longer uses the old record.
    void ClearSelected();
    void EnableStoreButton();
    // Shows block on the panel scale of this slot unless the scale shows it already.
    void ShowBlockOnScale(int slot, const ChannelParameterBlock& block);
    void SetControlText(int id, const QString& text);
    void EnableControl(int id, bool enabled);
    ScaleWindow* PanelScale(int slot) const;
    void AppendExport(std::u16string_view text);
    bool ValidRecord(const DeviceRecord* record) const;

    Event stopEvent_;
    MainDialog* dialog_ = nullptr; // owned through dialogOwner_
    std::unique_ptr<MainDialog> dialogOwner_;
    std::unique_ptr<JournalCommands> journal_;
    std::unique_ptr<WorkerThread> scan_;
    std::unique_ptr<DeviceMonitor> monitor_;
    std::atomic<DeviceRecord*> selected_{nullptr};
    std::mutex pollMutex_; // held by the poll thread during one poll
    PollThread pollThread_;
    std::atomic<uint64_t> pollCount_{0};
    uint32_t lastScanNotification_ = 0;
    int scanNotifications_ = 0;
    base::FileDialogHelper exportPath_;
    TextExportFile exportFile_;
    bool closed_ = false;
    // Serial number of the device last selected: after an unplug and a replug its new record
    // is selected again.
    std::u16string lastSelectedSerial_;
    // Per panel slot: the value box does not show the selected device's value yet (after a
    // clear or a full refresh), so the next live update writes it whatever the value did.
    std::array<bool, 2> valueTextStale_{true, true};
};

// The dialog DLG_MAIN, built in code: the device list, the two buttons, two channel panels,
// the recorder and the menu IDM_MAIN. It only draws and routes its events to the MainWindow.
class MainDialog final : public QDialog {
public:
    explicit MainDialog(MainWindow& owner);
    ~MainDialog() override;

    MainWindow& Owner() const { return owner_; }
    // Height of the menu bar above the client area.
    int MenuHeight() const;

    QWidget* Control(int id) const;
    QListWidget* DeviceList() const;
    DeviceListWidget* DeviceListControl() const { return list_; }
    QPushButton* Button(int id) const;
    QLineEdit* Edit(int id) const;
    QMenu* MenuOf(int id) const;
    QAction* MenuAction(int id) const;
    RecorderLink* Recorder() const;
    ScaleWindow* Scale(int slot) const;
    QTimer* TimerOf(int id) const;

    // Every control of the dialog by id.
    void ApplyLayout(int clientWidth, int clientHeight);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override; // Escape closes like the window's close button

private:
    void Build();

    MainWindow& owner_;
    QMenuBar* bar_ = nullptr;
    DeviceListWidget* list_ = nullptr;
    std::unique_ptr<LineRecorderLink> recorder_; // the control itself is a child widget
    std::array<QWidget*, 2> scaleWidgets_{};
    std::array<ScaleWindow*, 2> scales_{};
    std::unordered_map<int, QPointer<QWidget>> controls_; // by control id
    QTimer* rescanTimer_ = nullptr;
    QTimer* panelTimer_ = nullptr;
    QTimer* listRefreshTimer_ = nullptr;
    bool closing_ = false;
};
