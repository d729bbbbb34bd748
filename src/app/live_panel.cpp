// The live device panel: the two channel panels of the main window, the channel announcements
// to the recorder and the live values streamed to the scales and the recorder.
#include <QLineEdit>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/journal_commands.h"
#include "app/main_window.h"
#include "app/main_window_texts.h"
#include "app/recorder_link.h"
#include "app/settings_store.h"
#include "base/app_context.h"
#include "base/day_number.h"
#include "device/device_transactions.h"
#include "params/scale_window.h"
#include "params/value_format.h"
#include "platform/text_codec.h"
#include "ui/drawing_helpers.h"
#include "ui/qt_text.h"

using namespace main_ids;

namespace {

constexpr size_t kNameMaxChars = kScaleNameSize - 1;
constexpr size_t kUnitMaxChars = kUnitTextSize - 1;
constexpr size_t kRangeTextMaxChars = 31;
constexpr size_t kDescriptionMaxChars = 255;
constexpr size_t kReferenceMaxChars = 30;

QString Cut(std::u16string_view text, size_t limit)
{
    return ToQString(CutUtf16(text, limit));
}

// "name, lower ... upper unit" of a channel's block.
QString DescriptionText(const ChannelParameterBlock& block, int language)
{
    const QString name = Cut(GetScaleName(block), kNameMaxChars);
    const QString unit = Cut(GetUnitText(block), kUnitMaxChars);
    const QString lower =
        Cut(FormatValue(block, block.valueFormat, block.rangeFrom, language), kRangeTextMaxChars);
    const QString upper =
        Cut(FormatValue(block, block.valueFormat, block.rangeTo, language), kRangeTextMaxChars);
    const QString text = QStringLiteral("%1, %2 ... %3 %4").arg(name, lower, upper, unit);
    return Cut(ToU16View(text), kDescriptionMaxChars);
}

} // namespace

Result MainWindow::ClearPanel()
{
    if (stopEvent_.IsSet()) {
        return E_ABORT;
    }
    if (dialog_ == nullptr) {
        return E_POINTER;
    }
    const ChannelParameterBlock defaults = DefaultBlock();
    for (int k = 0; k < 2; ++k) {
        if (ScaleWindow* scale = PanelScale(k)) {
            (void)scale->SetChannelBlock(defaults);
        }
        SetControlText(kDescription + k, QStringLiteral("---"));
        SetControlText(kValue + k, QStringLiteral("---"));
        SetControlText(kReference + k, QStringLiteral("---"));
        EnableControl(kCalibrate + k, false);
        EnableControl(kReference + k, false);
        valueTextStale_[static_cast<size_t>(k)] = true;
    }
    EnableControl(kStore, false); // no device shown: nothing to store
    return S_OK;
}

Result MainWindow::RefreshPanel(DeviceRecord* d)
{
    if (stopEvent_.IsSet()) {
        return E_ABORT;
    }
    if (dialog_ == nullptr) {
        return E_POINTER;
    }
    if (!ValidRecord(d)) {
        return ClearPanel();
    }
    const DeviceRecordData data = d->Snapshot();
    const int language = base::GetLanguageIndex();
    const int count = std::clamp(data.channelCount, 0, kMaxChannels);
    for (int k = 0; k < count; ++k) {
        ChannelParameterBlock block = data.workingBlocks[static_cast<size_t>(k)];
        if (ScaleWindow* scale = PanelScale(k)) {
            (void)scale->SetChannelBlock(block);
        }

        int32_t tag = 0;
        if (RecorderLink* recorder = Recorder()) {
            RecorderChannelDescription description{};
            DescriptionFromDevice(data.serialNumber, data.typeName, data.workingBlocks, k,
                                  description);
            tag = recorder->AnnounceChannel(description);
        }
        d->Update([k, tag](DeviceRecordData& r) { r.displayTags[static_cast<size_t>(k)] = tag; });

        if (k >= 2) {
            continue; // channels from 2 on reach only the recorder
        }
        valueTextStale_[static_cast<size_t>(k)] = true;
        SetControlText(kDescription + k, DescriptionText(block, language));
        const bool calibratable = (block.featureFlags & kFeatureCalibration) != 0;
        EnableControl(kCalibrate + k, calibratable);
        EnableControl(kReference + k, calibratable);
        if (calibratable) {
            const float reference = ::ReadCalibrationReference(k, data.channelCount, block);
            SetControlText(kReference + k,
                           Cut(FormatValue(block, block.valueFormat, reference, language),
                               kDescriptionMaxChars));
        } else {
            SetControlText(kReference + k, QString::fromStdU16String(std::u16string(
                                               MainTextOf(MainText::ReferenceNotAvailable))));
        }
    }
    EnableControl(kStore, false);
    return S_OK;
}

Result MainWindow::UpdateLiveValue(int k, DeviceRecord* d)
{
    if (stopEvent_.IsSet()) {
        return E_ABORT;
    }
    if (dialog_ == nullptr) {
        return E_POINTER;
    }
    if (!ValidRecord(d) || k < 0 || k >= kMaxChannels) {
        return E_INVALIDARG;
    }
    struct Step {
        ChannelParameterBlock block;
        LiveValueRecord live;
        int32_t tag;
        bool rewrite;
    };
    // One pass under the record's lock: read the working block's live fields and remember them
    // in the device block when the text is rewritten.
    Step step = d->Update([k](DeviceRecordData& r) {
        ChannelParameterBlock& b = r.workingBlocks[static_cast<size_t>(k)];
        ChannelParameterBlock& s = r.deviceBlocks[static_cast<size_t>(k)];
        const float v = b.currentValue;
        const uint32_t key = (static_cast<uint32_t>(b.switchState) << 8) |
                             (static_cast<uint32_t>(r.displayTags[static_cast<size_t>(k)]) & 0xFF);
        const float diff = std::fabs(v - s.currentValue);
        const bool rewrite =
            diff >= b.scaleStep / 10.0f || s.switchState != b.switchState || std::isnan(diff);
        if (rewrite) {
            s.currentValue = b.currentValue;
            s.secondaryValue = b.secondaryValue;
            s.switchState = b.switchState;
        }
        return Step{b, LiveValueRecord{v, diff, key}, r.displayTags[static_cast<size_t>(k)],
                    rewrite};
    });

    if (k < 2 && (step.rewrite || valueTextStale_[static_cast<size_t>(k)])) {
        valueTextStale_[static_cast<size_t>(k)] = false;
        const QString unit = Cut(GetUnitText(step.block), kUnitMaxChars);
        const QString value = Cut(FormatValue(step.block, step.block.valueFormat, step.live.value,
                                              base::GetLanguageIndex()),
                                  kRangeTextMaxChars);
        SetControlText(kValue + k, value + QLatin1Char(' ') + unit);
    }
    if (ScaleWindow* scale = PanelScale(k)) {
        (void)scale->SetLiveValue(step.live.value, step.block.switchState);
    }
    // A channel the recorder had no slot for (tag −1) would otherwise land on the recorder's
    // selected channel, which a slot beyond its channels stands for.
    if (RecorderLink* recorder = Recorder(); recorder != nullptr && step.tag >= 0) {
        recorder->LiveValue(step.live);
    }
    if (exportFile_.IsOpen()) {
        std::u16string line;
        if (Succeeded(BuildExportLine(line, base::ClockNow()))) {
            AppendExport(line);
        }
    }
    return S_OK;
}

Result MainWindow::BlockChanged(int k, const ChannelParameterBlock* block)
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
    if (k < 0 || k >= d->ChannelCount()) {
        return E_OUTOFMEMORY;
    }
    const ChannelParameterBlock edited = *block; // the control's block: not kept
    const DeviceRecordData before = d->Snapshot();
    PutChannelBlock(*d, edited, k);
    const DeviceRecordData after = d->Snapshot();
    const int count = std::clamp(after.channelCount, 0, kMaxChannels);
    const int language = base::GetLanguageIndex();
    // Every view of a changed channel shows what the device is given: the edited channel, and
    // the channels whose outputs the edit took away. The edit may have come from the recorder's
    // scale or from a panel scale; the other one would otherwise keep the old block and write it
    // back with its next edit.
    for (int j = 0; j < count; ++j) {
        const ChannelParameterBlock& now = after.workingBlocks[static_cast<size_t>(j)];
        const bool changed =
            j == k ||
            std::memcmp(&now, &before.workingBlocks[static_cast<size_t>(j)], sizeof now) != 0;
        if (!changed) {
            continue;
        }
        if (j < 2) {
            ShowBlockOnScale(j, now);
            SetControlText(kDescription + j, DescriptionText(now, language));
        }
        const int32_t tag = after.displayTags[static_cast<size_t>(j)];
        RecorderLink* recorder = Recorder();
        if (recorder != nullptr && tag >= 0) {
            // Without a slot the recorder's selected channel would take the block.
            recorder->ChannelChanged(static_cast<uint16_t>(tag & 0xFFFF), j == k ? edited : now);
        }
    }
    // One edit (a commit, a wheel notch, a menu command of the scale), unless a drag holds
    // its own action open.
    const auto action = UserAction(*this, "edit");
    const Result r = WriteAllParameters(*d);
    EnableStoreButton();
    return r;
}

void MainWindow::ShowBlockOnScale(int slot, const ChannelParameterBlock& block)
{
    ScaleWindow* scale = PanelScale(slot);
    if (scale == nullptr) {
        return;
    }
    // The scale that made the edit holds the block already (its live value aside): it is left
    // alone in the middle of its drag.
    ChannelParameterBlock shown{};
    if (Succeeded(scale->CopyChannelBlock(shown))) {
        ChannelParameterBlock expected = block;
        expected.currentValue = shown.currentValue;
        expected.secondaryValue = shown.secondaryValue;
        expected.switchState = shown.switchState;
        if (std::memcmp(&shown, &expected, sizeof shown) == 0) {
            return;
        }
    }
    (void)scale->SetChannelBlock(block);
}

Result MainWindow::Calibrate(int k)
{
    if (stopEvent_.IsSet()) {
        return E_ABORT;
    }
    DeviceRecord* d = SelectedDevice();
    if (!ValidRecord(d) || dialog_ == nullptr || (k != 0 && k != 1)) {
        return S_OK;
    }
    QString text;
    if (QLineEdit* edit = dialog_->Edit(kReference + k)) {
        text = Cut(ToU16View(edit->text()), kReferenceMaxChars);
    }
    const float x = static_cast<float>(ParseValueText(text.toStdU16String()));
    const auto action = UserAction(*this, "calibrate");
    const Result r = CalibrateChannel(*d, k, x);
    if (Succeeded(r)) {
        ::SaveCalibrationReference(k, d->ChannelCount(), x);
        BeepSuccess();
    } else {
        BeepFailure();
    }
    EnableStoreButton();
    return r;
}

Result MainWindow::BuildExportLine(std::u16string& out, base::ClockTime t) const
{
    DeviceRecord* d = SelectedDevice();
    if (!ValidRecord(d)) {
        return E_ACCESSDENIED;
    }
    const DeviceRecordData data = d->Snapshot();
    return ::BuildExportLine(&data, t, base::GetLocalTimeOffset(), base::GetLanguageIndex(), out);
}
