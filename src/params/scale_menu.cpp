#include "params/scale_menu.h"

#include <string>

#include "base/language_tables.h"
#include "params/scale_interaction.h"
#include "params/value_format.h"
#include "platform/text_codec.h"

namespace {

constexpr size_t kValueLimit = 31;
constexpr size_t kUnitLimit = 15;
constexpr size_t kNameLimit = 31;

std::u16string Cut(std::u16string_view text, size_t limit)
{
    return std::u16string(CutUtf16(text, limit));
}

std::u16string Number(long n)
{
    const std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
}

class MenuBuilder {
public:
    MenuBuilder(const ChannelParameterBlock& block, int languageIndex)
        : block_(block), language_(languageIndex), unit_(Cut(GetUnitText(block), kUnitLimit))
    {
    }

    std::u16string_view Text(int entry) const
    {
        return base::GetLanguageText(base::LanguageTable::Parameter, language_, entry);
    }
    std::u16string Value(float v) const
    {
        return Cut(FormatValue(block_, block_.valueFormat, v, language_), kValueLimit);
    }
    const std::u16string& Unit() const { return unit_; }

    static ScaleMenuItem Command(std::u16string text, int command, bool marked = false)
    {
        ScaleMenuItem item;
        item.text = std::move(text);
        item.command = command;
        item.marked = marked;
        return item;
    }
    static ScaleMenuItem Separator()
    {
        ScaleMenuItem item;
        item.kind = ScaleMenuItem::Kind::Separator;
        return item;
    }
    static ScaleMenuItem Submenu(std::u16string text, std::vector<ScaleMenuItem> items)
    {
        ScaleMenuItem item;
        item.kind = ScaleMenuItem::Kind::Submenu;
        item.text = std::move(text);
        item.items = std::move(items);
        return item;
    }
    ScaleMenuItem Entry(int entry, int command, bool marked = false) const
    {
        return Command(std::u16string(Text(entry)), command, marked);
    }
    // An entry whose placeholders take a value and the unit.
    ScaleMenuItem ValueEntry(int entry, float value, int command) const
    {
        return Command(FillPlaceholders(Text(entry), {Value(value), unit_}), command);
    }

private:
    const ChannelParameterBlock& block_;
    int language_;
    std::u16string unit_;
};

void AddSwitchPointItems(ScaleMenu& menu, const MenuBuilder& m, const SwitchPoint& sp)
{
    const bool window = (sp.switchFlags & kSwitchWindowMode) != 0;
    const bool inverted = (sp.switchFlags & kSwitchInvert) != 0;
    if (window) {
        const std::u16string_view side = m.Text(inverted ? base::kTextOutside : base::kTextInside);
        menu.push_back(MenuBuilder::Command(
            FillPlaceholders(m.Text(base::kTextWindowRange),
                             {side, m.Value(sp.lowValue), m.Value(sp.highValue), m.Unit()}),
            kCommandWindowMode, true));
    } else {
        menu.push_back(m.Entry(base::kTextWindow, kCommandWindowMode));
    }
    menu.push_back(m.Entry(base::kTextInvert, kCommandInvert, inverted));
    menu.push_back(MenuBuilder::Separator());
    if (sp.hysteresis != 0.0f) {
        ScaleMenuItem item =
            m.ValueEntry(base::kTextHysteresisOn, sp.hysteresis, kCommandHysteresis);
        item.marked = true;
        menu.push_back(std::move(item));
    } else {
        menu.push_back(m.Entry(base::kTextHysteresisOff, kCommandHysteresis));
    }
    menu.push_back(MenuBuilder::Separator());
    const auto delay = [&](int32_t ms, int off, int on, int command) {
        if (ms != 0)
            return MenuBuilder::Command(FillPlaceholders(m.Text(on), {Number(ms)}), command, true);
        return m.Entry(off, command);
    };
    menu.push_back(
        delay(sp.onDelayMs, base::kTextOnDelayNone, base::kTextOnDelay, kCommandOnDelay));
    menu.push_back(
        delay(sp.offDelayMs, base::kTextOffDelayNone, base::kTextOffDelay, kCommandOffDelay));
    menu.push_back(
        MenuBuilder::Submenu(std::u16string(m.Text(base::kTextOutputAssignment)),
                             {m.Entry(base::kTextSwitchingOutput1, kCommandSwitchingOutput,
                                      (sp.outputAssignment & 1) != 0),
                              m.Entry(base::kTextSwitchingOutput2, kCommandSwitchingOutput + 1,
                                      (sp.outputAssignment & 2) != 0)}));
}

void AddScaleItems(ScaleMenu& menu, const MenuBuilder& m, const ChannelParameterBlock& block)
{
    menu.push_back(MenuBuilder::Command(
        FillPlaceholders(m.Text(base::kTextScaleName), {Cut(GetScaleName(block), kNameLimit)}),
        kCommandScaleName));
    menu.push_back(MenuBuilder::Command(FillPlaceholders(m.Text(base::kTextScaleUnit), {m.Unit()}),
                                        kCommandUnit));
    menu.push_back(m.ValueEntry(base::kTextWindowFrom, block.windowFrom, kCommandWindowFrom));
    menu.push_back(m.ValueEntry(base::kTextWindowTo, block.windowTo, kCommandWindowTo));

    static constexpr std::u16string_view kFormats[] = {u"0.",    u"0.0",    u"0.00",
                                                       u"0.000", u"0.0000", u"0.00000"};
    std::vector<ScaleMenuItem> formats;
    const int decimals = block.valueFormat & kFormatDecimalsMask;
    for (int i = 0; i < 6; ++i) {
        formats.push_back(
            MenuBuilder::Command(std::u16string(kFormats[i]), kCommandDecimals + i, decimals == i));
    }
    menu.push_back(
        MenuBuilder::Submenu(std::u16string(m.Text(base::kTextValueFormat)), std::move(formats)));

    menu.push_back(MenuBuilder::Separator());
    menu.push_back(m.ValueEntry(base::kTextRangeFrom, block.rangeFrom, kCommandRangeFrom));
    menu.push_back(m.ValueEntry(base::kTextRangeTo, block.rangeTo, kCommandRangeTo));
    menu.push_back(m.ValueEntry(base::kTextScaleStep, block.scaleStep, kCommandScaleStep));

    const uint32_t features = block.featureFlags;
    if (features & kFeatureFilterSwitches) {
        menu.push_back(MenuBuilder::Separator());
        menu.push_back(m.Entry(base::kTextPeakFilter, kCommandPeakFilter,
                               (features & kFeaturePeakFilter) != 0));
        menu.push_back(m.Entry(base::kTextAttenuationFilter, kCommandAttenuationFilter,
                               (features & kFeatureAttenuationFilter) != 0));
    }

    if (features & (kFeatureInputConfig | kFeatureOutputConfig)) {
        menu.push_back(MenuBuilder::Separator());
        const uint8_t io = block.ioConfig;
        if (features & kFeatureInputConfig) {
            const int input = io & kIoInputMask;
            menu.push_back(MenuBuilder::Submenu(
                std::u16string(m.Text(base::kTextInputConfig)),
                {m.Entry(base::kTextInvertInput, kCommandInvertInput, (io & kIoInvertInput) != 0),
                 MenuBuilder::Separator(),
                 m.Entry(base::kTextInputDisabled, kCommandInputChannel, input == 0),
                 m.Entry(base::kTextInput1, kCommandInputChannel + 1, input == 1),
                 m.Entry(base::kTextInput2, kCommandInputChannel + 2, input == 2)}));
        }
        if (features & kFeatureOutputConfig) {
            const int output = (io & kIoAnalogOutputMask) >> 4;
            menu.push_back(MenuBuilder::Submenu(
                std::u16string(m.Text(base::kTextOutputConfig)),
                {m.Entry(base::kTextInvertOutput, kCommandInvertOutput,
                         (io & kIoInvertOutput) != 0),
                 MenuBuilder::Separator(),
                 m.Entry(base::kTextOutputDisabled, kCommandOutputChannel, output == 0),
                 m.Entry(base::kTextOutput1, kCommandOutputChannel + 1, output == 1),
                 m.Entry(base::kTextOutput2, kCommandOutputChannel + 2, output == 2)}));
        }
    }

    if (features & (kFeatureSwitchPoint1 * 7)) {
        menu.push_back(MenuBuilder::Separator());
        for (int i = 1; i <= 3; ++i) {
            if ((features & (0x00008000u << i)) == 0)
                continue;
            const bool enabled = (block.switchState & (1u << (i - 1))) != 0;
            menu.push_back(MenuBuilder::Command(
                FillPlaceholders(
                    m.Text(base::kTextSwitchPoint),
                    {Number(i), m.Text(enabled ? base::kTextEnabled : base::kTextDisabled)}),
                kCommandEnableSwitchPoint + i, enabled));
        }
    }
}

bool IsThermocoupleCommand(int command)
{
    const int letter = command - kCommandThermocouple;
    return letter > 0 && letter < 256 && FindThermocoupleRow(static_cast<uint8_t>(letter)) >= 0;
}

} // namespace

std::u16string FillPlaceholders(std::u16string_view format,
                                std::initializer_list<std::u16string_view> values, size_t limit)
{
    std::u16string out;
    auto next = values.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        const std::u16string_view rest = format.substr(i);
        size_t length = 0;
        if (rest.starts_with(u"%s"))
            length = 2;
        else if (rest.starts_with(u"%ld"))
            length = 3;
        if (length == 0) {
            out.push_back(format[i]);
            continue;
        }
        if (next != values.end())
            out.append(*next++);
        i += length - 1;
    }
    if (out.size() > limit)
        out = Cut(out, limit);
    return out;
}

ScaleMenu BuildParameterMenu(const ChannelParameterBlock& block, std::optional<int> hitPoint,
                             int languageIndex)
{
    const MenuBuilder m(block, languageIndex);
    ScaleMenu menu;
    if (hitPoint && *hitPoint >= 0 && *hitPoint < static_cast<int>(kSwitchPointCount))
        AddSwitchPointItems(menu, m, block.switchPoints[*hitPoint]);
    else
        AddScaleItems(menu, m, block);

    if (block.inputKind == kInputKindThermocouple && (block.featureFlags & kFeatureThermocouple)) {
        menu.push_back(MenuBuilder::Separator());
        std::vector<ScaleMenuItem> types;
        for (const ThermocoupleType& type : ThermocoupleTable()) {
            types.push_back(MenuBuilder::Command(std::u16string(type.text),
                                                 kCommandThermocouple + type.letter,
                                                 type.letter == block.thermocoupleType));
        }
        menu.push_back(MenuBuilder::Submenu(std::u16string(m.Text(base::kTextThermocouple)),
                                            std::move(types)));
    }
    menu.push_back(MenuBuilder::Separator());
    menu.push_back(m.Entry(base::kTextCopyDiagram, kCommandCopyPicture));
    return menu;
}

ScaleCommandEffect ApplyParameterCommand(ChannelParameterBlock& block, int command,
                                         std::optional<int> point)
{
    ScaleCommandEffect effect;
    const bool hasPoint = point && *point >= 0 && *point < static_cast<int>(kSwitchPointCount);
    SwitchPoint* sp = hasPoint ? &block.switchPoints[*point] : nullptr;

    const bool onPoint = (command >= kCommandWindowMode && command <= kCommandOnDelay) ||
                         command == kCommandSwitchingOutput ||
                         command == kCommandSwitchingOutput + 1;
    if (onPoint && sp == nullptr) {
        effect.changed = true;
        return effect;
    }

    switch (command) {
    case kCommandCopyPicture: effect.copyPicture = true; return effect;
    case kCommandWindowMode:
    case kCommandInvert:
        sp->switchFlags ^= command == kCommandWindowMode ? kSwitchWindowMode : kSwitchInvert;
        sp->switchFlags |= kSwitchHighlight;
        effect.changed = true;
        return effect;
    case kCommandHysteresis: effect.editorMode = kEditHysteresis; return effect;
    case kCommandOffDelay: effect.editorMode = kEditOffDelay; return effect;
    case kCommandOnDelay: effect.editorMode = kEditOnDelay; return effect;
    case kCommandScaleName: effect.editorMode = kEditScaleName; return effect;
    case kCommandUnit: effect.editorMode = kEditUnit; return effect;
    case kCommandWindowFrom: effect.editorMode = kEditWindowFrom; return effect;
    case kCommandWindowTo: effect.editorMode = kEditWindowTo; return effect;
    case kCommandRangeFrom: effect.editorMode = kEditRangeFrom; return effect;
    case kCommandRangeTo: effect.editorMode = kEditRangeTo; return effect;
    case kCommandScaleStep: effect.editorMode = kEditScaleStep; return effect;
    case kCommandPeakFilter: block.featureFlags ^= kFeaturePeakFilter; break;
    case kCommandAttenuationFilter: block.featureFlags ^= kFeatureAttenuationFilter; break;
    case kCommandInvertInput: block.ioConfig ^= kIoInvertInput; break;
    case kCommandInvertOutput: block.ioConfig ^= kIoInvertOutput; break;
    case kCommandSwitchingOutput:
    case kCommandSwitchingOutput + 1: {
        const uint8_t output = static_cast<uint8_t>(1u << (command - kCommandSwitchingOutput));
        if (sp->outputAssignment & output) {
            sp->outputAssignment &= static_cast<uint8_t>(~output);
        } else {
            // An output is driven by one switch point of the channel at a time.
            for (SwitchPoint& other : block.switchPoints)
                other.outputAssignment &= static_cast<uint8_t>(~output);
            sp->outputAssignment |= output;
        }
        break;
    }
    default:
        if (command >= kCommandDecimals && command <= kCommandDecimals + 6) {
            block.valueFormat = static_cast<uint8_t>((block.valueFormat & ~kFormatDecimalsMask) |
                                                     (command - kCommandDecimals));
        } else if (command >= kCommandInputChannel && command <= kCommandInputChannel + 2) {
            block.ioConfig = static_cast<uint8_t>((block.ioConfig & ~kIoInputMask) |
                                                  (command - kCommandInputChannel));
        } else if (command >= kCommandOutputChannel && command <= kCommandOutputChannel + 2) {
            block.ioConfig = static_cast<uint8_t>((block.ioConfig & ~kIoAnalogOutputMask) |
                                                  ((command - kCommandOutputChannel) << 4));
        } else if (command >= kCommandEnableSwitchPoint + 1 &&
                   command <= kCommandEnableSwitchPoint + 3) {
            const int index = command - kCommandEnableSwitchPoint - 1;
            block.switchState ^= static_cast<uint8_t>(1u << index);
            PullSwitchPointIntoWindow(block, index);
        } else if (IsThermocoupleCommand(command)) {
            block.thermocoupleType = static_cast<uint8_t>(command - kCommandThermocouple);
            ++block.thermocoupleChangeCount; // wraps at 256
        } else {
            return effect;
        }
        break;
    }
    effect.changed = true;
    return effect;
}
