// The commands of the menu IDM_MAIN and of the buttons above the device list.
#include "app/device_list_widget.h"
#include "app/journal_commands.h"
#include "app/main_window.h"
#include "app/main_window_texts.h"
#include "app/settings_store.h"
#include "base/app_context.h"
#include "device/default_parameter_set.h"
#include "device/device_transactions.h"
#include "device/parameter_file.h"
#include "device/worker_thread.h"
#include "platform/port_filter.h"
#include "platform/text_codec.h"
#include "ui/drawing_helpers.h"
#include "ui/file_dialog.h"

using namespace main_ids;

namespace {

const QString kParameterExtension = QStringLiteral(".vrkd");

QString Tr(MainText id)
{
    return QString::fromStdU16String(std::u16string(MainTextOf(id)));
}

} // namespace

Result MainWindow::SaveParametersToFile()
{
    DeviceRecord* d = SelectedDevice();
    if (!ValidRecord(d) || stopEvent_.IsSet()) {
        return S_OK;
    }
    base::FileDialogHelper p = ParameterFilePath();
    const Result chosen = RunFileDialog(p, dialog_, kSaveFile, Tr(MainText::ParameterDialogTitle),
                                        kParameterExtension);
    if (Failed(chosen) || chosen == E_TEXT_CUT) {
        return chosen == E_TEXT_CUT ? E_FAIL : chosen;
    }
    if (stopEvent_.IsSet()) {
        return E_ABORT; // closed while the dialog was open: the device is gone
    }
    base::AddExtension(p, u".vrkd");
    base::Compose(p);
    const Result r = SaveParameterFile(*d, p.fullPath);
    if (Succeeded(r)) {
        SavePathSetting(QString::fromLatin1(kParameterFilePathSetting), p);
    } else {
        BeepFailure(); // the file was not saved (the old one is kept): say so
    }
    return r;
}

Result MainWindow::LoadParametersFromFile()
{
    DeviceRecord* d = SelectedDevice();
    if (!ValidRecord(d) || stopEvent_.IsSet()) {
        return S_OK;
    }
    base::FileDialogHelper p = ParameterFilePath();
    Result r = RunFileDialog(p, dialog_, kOpenExistingFile, Tr(MainText::ParameterDialogTitle),
                             kParameterExtension);
    if (Succeeded(r) && stopEvent_.IsSet()) {
        return E_ABORT; // closed while the dialog was open: the device is gone
    }
    if (Succeeded(r)) {
        base::AddExtension(p, u".vrkd");
        base::Compose(p);
        // The question says how many fields the file changes; a file that cannot be compared
        // is left to the load, which says why it refuses it.
        journal::ParameterSet set;
        if (journal::ReadParameterSet(QString::fromStdU16String(p.fullPath).toStdString(), set)
                .empty() &&
            set.typeName == ToUtf8(d->TypeName()) && journal_ && !journal_->ConfirmLoad(*d, set)) {
            return S_OK;
        }
        const auto action = UserAction(*this, "load file");
        r = LoadParameterFile(*d, p.fullPath);
        if (Succeeded(r)) {
            SavePathSetting(QString::fromLatin1(kParameterFilePathSetting), p);
            RefreshPanel(d);
        } else {
            BeepFailure(); // a refused file, or the device did not take it: say so
        }
    }
    EnableStoreButton();
    return r;
}

Result MainWindow::RestoreDefaults()
{
    DeviceRecord* d = SelectedDevice();
    if (!ValidRecord(d) || stopEvent_.IsSet()) {
        return S_OK;
    }
    if (journal_ && !journal_->ConfirmLoad(*d, journal::DefaultSet())) {
        return S_OK;
    }
    const auto action = UserAction(*this, "restore defaults");
    const Result r = LoadDefaultParameters(*d);
    if (Succeeded(r)) {
        RefreshPanel(d);
    }
    EnableStoreButton();
    return r;
}

Result MainWindow::Rescan()
{
    if (stopEvent_.IsSet()) {
        return S_OK;
    }
    ClearSelected();
    EnableStoreButton(); // nothing to store without a device
    if (scan_ && Succeeded(scan_->IsScanAllowed())) {
        HandScanSettings();
        scan_->StartScan();
        dialog_->DeviceListControl()->Clear();
    }
    return S_OK;
}

Result MainWindow::StoreInDevice()
{
    DeviceRecord* d = SelectedDevice();
    if (!ValidRecord(d) || stopEvent_.IsSet()) {
        return S_OK;
    }
    const auto action = UserAction(*this, "store");
    Result r = WriteAllParameters(*d);
    if (Failed(r)) {
        return r;
    }
    r = StoreDeviceParameters(*d);
    if (Succeeded(r)) {
        BeepSuccess();
    } else {
        BeepFailure();
    }
    EnableStoreButton();
    return r;
}

Result MainWindow::ToggleExport()
{
    if (exportFile_.IsOpen()) {
        exportFile_.Close();
        return S_OK;
    }
    if (stopEvent_.IsSet()) {
        return E_ABORT;
    }
    base::FileDialogHelper p;
    base::InitPath(p);
    base::CopyPath(p, exportPath_);
    const Result chosen = RunFileDialog(p, dialog_, kSaveFile, Tr(MainText::ExportDialogTitle));
    if (Failed(chosen)) {
        return chosen;
    }
    if (stopEvent_.IsSet()) {
        return E_ABORT;
    }
    base::AddExtension(p, u".txt");
    base::Compose(p);
    const Result opened = exportFile_.Open(QString::fromStdU16String(p.fullPath).toStdString());
    if (opened != S_OK) {
        BeepFailure(); // no export runs: say so
        return opened;
    }
    base::CopyPath(exportPath_, p);
    SavePathSetting(QString::fromLatin1(kExportPathSetting), exportPath_);
    std::u16string header;
    if (Succeeded(BuildExportLine(header, base::ClockTime{}))) {
        AppendExport(header);
    }
    return exportFile_.IsOpen() ? S_OK : E_FAIL;
}

void MainWindow::AppendExport(std::u16string_view text)
{
    if (Failed(exportFile_.Append(text))) {
        // The data would be lost from here on: end the export and say so.
        exportFile_.Close();
        if (dialog_ != nullptr) {
            if (QAction* item = dialog_->MenuAction(kExport)) {
                item->setChecked(false);
            }
        }
        BeepFailure();
    }
}
