// q5vrkd-scale-demo: two scale controls (main style and recorder style) fed with a moving live
// value, for looking at the widget by hand. Every change notification is printed with the block
// fields that changed. With --screenshot FOLDER the two controls are grabbed into
// FOLDER/scale-main.png and FOLDER/scale-recorder.png and the program ends.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "params/control_message.h"
#include "params/scale_window.h"

namespace {

// Stacks two scale widgets in one window, feeds both the same moving value and prints what the
// user alters in either. A timer in main calls Feed, which sends the value and output states to
// both scales. Edits come back through ControlMessage, which compares the new block with shown_,
// prints the differences and passes the block to the other scale. shown_ is the state that ties
// these together: Feed also writes its live output state there, so that a later edit prints only
// its own fields.
std::string Ascii(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Prints the fields of `now` that differ from `before`.
void PrintChanges(int controlId, const ChannelParameterBlock& before,
                  const ChannelParameterBlock& now)
{
    std::string line = "control " + std::to_string(controlId) + ":";
    // The comparison is exact, which suits values copied unchanged from block to block; a NaN
    // would be printed on each call, since it differs even from itself.
    const auto real = [&](const char* name, float a, float b) {
        if (a != b)
            line += " " + std::string(name) + "=" + std::to_string(b);
    };
    const auto whole = [&](const char* name, long a, long b) {
        if (a != b)
            line += " " + std::string(name) + "=" + std::to_string(b);
    };
    real("windowFrom", before.windowFrom, now.windowFrom);
    real("windowTo", before.windowTo, now.windowTo);
    real("scaleStep", before.scaleStep, now.scaleStep);
    real("rangeFrom", before.rangeFrom, now.rangeFrom);
    real("rangeTo", before.rangeTo, now.rangeTo);
    whole("valueFormat", before.valueFormat, now.valueFormat);
    whole("switchState", before.switchState, now.switchState);
    whole("ioConfig", before.ioConfig, now.ioConfig);
    whole("featureFlags", before.featureFlags, now.featureFlags);
    whole("thermocoupleType", before.thermocoupleType, now.thermocoupleType);
    whole("thermocoupleChangeCount", before.thermocoupleChangeCount, now.thermocoupleChangeCount);
    // The full UTF-16 texts are compared and Ascii only shapes the output, so swapping one umlaut
    // for another is still reported, though both print as '?'.
    if (GetUnitText(before) != GetUnitText(now))
        line += " unitText=\"" + Ascii(GetUnitText(now)) + "\"";
    if (GetScaleName(before) != GetScaleName(now))
        line += " scaleName=\"" + Ascii(GetScaleName(now)) + "\"";
    for (size_t i = 0; i < kSwitchPointCount; ++i) {
        const SwitchPoint& a = before.switchPoints[i];
        const SwitchPoint& b = now.switchPoints[i];
        // Printed numbers start at 1, so switchPoints[0] appears as "switchPoint1.lowValue".
        const std::string p = "switchPoint" + std::to_string(i + 1) + ".";
        real((p + "lowValue").c_str(), a.lowValue, b.lowValue);
        real((p + "highValue").c_str(), a.highValue, b.highValue);
        real((p + "hysteresis").c_str(), a.hysteresis, b.hysteresis);
        whole((p + "onDelayMs").c_str(), a.onDelayMs, b.onDelayMs);
        whole((p + "offDelayMs").c_str(), a.offDelayMs, b.offDelayMs);
        whole((p + "switchFlags").c_str(), a.switchFlags, b.switchFlags);
        whole((p + "outputAssignment").c_str(), a.outputAssignment, b.outputAssignment);
    }
    std::printf("%s\n", line.c_str());
    // Flushed so that each change shows at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

ChannelParameterBlock DemoBlock()
{
    ChannelParameterBlock block = DefaultBlock();
    // The visible window starts out equal to the whole range, 0 to 10.
    block.rangeFrom = block.windowFrom = 0.0f;
    block.rangeTo = block.windowTo = 10.0f;
    block.scaleStep = 0.1f;
    block.valueFormat = 2;
    block.scaleColour = 0x00C07020;
    // Multiplying the switch point 1 flag by 7 gives flag + 2*flag + 4*flag, which sets that bit
    // and the two above it, one for each of the three points filled in below.
    block.featureFlags = kFeatureSwitchPoints | kFeatureTicks | kFeatureRecorderText |
                         (kFeatureSwitchPoint1 * 7) | kFeatureFilterSwitches | kFeatureInputConfig |
                         kFeatureOutputConfig | kFeatureThermocouple | kFeatureCurrentValue |
                         kFeatureOutputIndicator;
    block.inputKind = kInputKindThermocouple;
    block.thermocoupleType = 'K';
    block.switchState = kSwitchStateEnabledMask;
    SetScaleName(block, u"Druck vorn");
    SetUnitText(block, u"bar");
    // sp points into block, so the writes below land in the block that is returned.
    SwitchPoint* sp = block.switchPoints;
    sp[0].lowValue = sp[0].highValue = 2.5f;
    sp[0].hysteresis = 0.2f;
    sp[0].outputAssignment = 1;
    // Or-ing keeps the flags that DefaultBlock has set. This point alone gets window mode here,
    // hence its separate limits 5 and 7, while the other two have equal low and high values.
    sp[1].switchFlags |= kSwitchWindowMode | kSwitchSelected | kSwitchHighlight;
    sp[1].lowValue = 5.0f;
    sp[1].highValue = 7.0f;
    sp[1].hysteresis = 0.1f;
    sp[1].outputAssignment = 2;
    sp[2].lowValue = sp[2].highValue = 8.5f;
    sp[2].outputAssignment = 0;
    return block;
}

// The demo window: owner of both scales and receiver of their notifications.
class DemoWindow : public QWidget, public ControlMessageTarget {
public:
    DemoWindow()
    {
        auto* layout = new QVBoxLayout(this);
        // ControlMessage compares against the id 30050 to pick the other scale, so the number must
        // be changed in both places.
        main_ = new ScaleWindow(this, 30050, 0, this);
        main_->setFixedSize(400, 128);
        recorder_ = new ScaleWindow(this, 47, kScaleRecorderStyle, this);
        recorder_->setFixedSize(1200, 80);
        recorder_->SetWindowText(u"Kanal 1 - Ger\u00E4t 4711");
        layout->addWidget(main_);
        layout->addWidget(recorder_);
        // shown_ must hold the full block before the first Feed, which overwrites only its live
        // fields.
        shown_ = DemoBlock();
        for (ScaleWindow* scale : {main_, recorder_})
            (void)scale->SetChannelBlock(shown_);
        Feed(0.0);
    }

    Result ControlMessage(uint32_t wParam, void* lParam) override
    {
        // Anything but a block change, or one without a block, is declined before lParam is
        // dereferenced.
        if (!IsBlockChangedMessage(wParam) || lParam == nullptr)
            return E_NOTIMPL;
        const auto& block = *static_cast<const ChannelParameterBlock*>(lParam);
        const uint32_t controlId = ControlArgument(wParam);
        // Printing has to come before shown_ is overwritten, otherwise the block would be compared
        // with itself and no change would appear.
        PrintChanges(static_cast<int>(controlId), shown_, block);
        shown_ = block;
        // The other scale shows the same channel.
        ScaleWindow* other = controlId == 30050 ? recorder_ : main_;
        (void)other->SetChannelBlock(block);
        return S_OK;
    }

    // One live value at time t (seconds): a slow sine over most of the range, with the
    // switching outputs following switch point 1 and the window of switch point 2.
    void Feed(double t)
    {
        // The value swings between 0.8 and 9.2 with a period of about 10.5 seconds, so it crosses
        // the limits of all three demo switch points.
        float value = static_cast<float>(5.0 + 4.2 * std::sin(t * 0.6));
        uint8_t state = kSwitchStateEnabledMask;
        if (value > 2.5f)
            state |= kSwitchStateOutput1;
        // Output 2 is on outside the window, and both limits count as inside: 6.0 sets output 1
        // alone, 8.0 sets both. Hysteresis plays no part in this calculation.
        if (value < 5.0f || value > 7.0f)
            state |= kSwitchStateOutput2;
        for (ScaleWindow* scale : {main_, recorder_})
            (void)scale->SetLiveValue(value, state);
        // Live fields are not the user's changes: keep them out of the printed differences.
        shown_.currentValue = main_->Block().currentValue;
        shown_.switchState = state;
    }

    // The layout makes both scales children of this window, so Qt deletes them with it and nothing
    // is freed here.
    ScaleWindow* main_ = nullptr;
    ScaleWindow* recorder_ = nullptr;
    // The last block known to both scales, and the base for the next printed difference.
    ChannelParameterBlock shown_;
};

} // namespace

int main(int argc, char** argv)
{
    // QApplication must exist before any widget. It also removes Qt's own options from argc and
    // argv, so the argument counts tested below cover only what is left.
    QApplication app(argc, argv);
    DemoWindow window;
    window.setWindowTitle(QStringLiteral("q5vrkd scale demo"));

    if (argc == 3 && std::strcmp(argv[1], "--screenshot") == 0) {
        // A fixed time makes the picture repeatable: at 5.5 the value is about 4.34, with outputs
        // 1 and 2 both on.
        window.Feed(5.5);
        window.show();
        // Lets the pending show and layout events run before the widgets are grabbed.
        QApplication::processEvents();
        const QDir folder(QString::fromLocal8Bit(argv[2]));
        // If the first picture fails to save, the second is not attempted. The folder is not
        // created here, so it has to exist.
        const bool saved =
            window.main_->grab().save(folder.filePath(QStringLiteral("scale-main.png"))) &&
            window.recorder_->grab().save(folder.filePath(QStringLiteral("scale-recorder.png")));
        if (!saved) {
            std::fprintf(stderr, "q5vrkd-scale-demo: cannot write the pictures into %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: q5vrkd-scale-demo [--screenshot FOLDER]\n");
        return 2;
    }

    QTimer timer;
    double t = 0.0;
    // The lambda holds t and window by reference, which is sound because app.exec() returns before
    // either goes out of scope.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Each 40 ms tick adds 0.04 seconds. Time is counted in ticks, so delayed ticks slow the
        // sine down instead of making it jump.
        t += 0.04;
        window.Feed(t);
    });
    timer.start(40);
    window.show();
    return app.exec();
}
