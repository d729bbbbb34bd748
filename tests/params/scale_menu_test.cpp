#include "params/scale_menu.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "params/scale_interaction.h"

namespace {

using Kind = ScaleMenuItem::Kind;

ChannelParameterBlock ShownBlock()
{
    ChannelParameterBlock block = DefaultBlock();
    block.featureFlags |= kFeatureSwitchPoints;
    block.switchState = kSwitchStateEnabledMask;
    return block;
}

// The commands of a menu level in order: 0 for a separator, -1 for a submenu.
std::vector<int> Commands(const ScaleMenu& menu)
{
    std::vector<int> commands;
    for (const ScaleMenuItem& item : menu) {
        commands.push_back(item.kind == Kind::Command     ? item.command
                           : item.kind == Kind::Separator ? 0
                                                          : -1);
    }
    return commands;
}

const ScaleMenuItem* FindCommand(const ScaleMenu& menu, int command)
{
    for (const ScaleMenuItem& item : menu) {
        if (item.kind == Kind::Command && item.command == command)
            return &item;
        if (item.kind == Kind::Submenu) {
            if (const ScaleMenuItem* inner = FindCommand(item.items, command))
                return inner;
        }
    }
    return nullptr;
}

const ScaleMenuItem* FindSubmenu(const ScaleMenu& menu, std::u16string_view text)
{
    for (const ScaleMenuItem& item : menu) {
        if (item.kind == Kind::Submenu && item.text == text)
            return &item;
    }
    return nullptr;
}

TEST(ScaleMenu, WithoutCapabilitiesOnlyTheBasicItems)
{
    ChannelParameterBlock block = ShownBlock();
    block.featureFlags = 0;
    const ScaleMenu menu = BuildParameterMenu(block, std::nullopt, 1);
    EXPECT_EQ(Commands(menu), (std::vector<int>{30, 31, 32, 33, -1, 0, 50, 51, 52, 0, 10}));
    EXPECT_EQ(menu[0].text, u"Scale name (Norm)");
    EXPECT_EQ(menu[1].text, u"Scale unit (x)");
    EXPECT_EQ(menu[2].text, u"Scale window from value (0.000 x)");
    EXPECT_EQ(menu[3].text, u"Scale window to value (1.000 x)");
    EXPECT_EQ(menu[4].text, u"Value format");
    EXPECT_EQ(menu[6].text, u"Scale range from (0.000 x)");
    EXPECT_EQ(menu[8].text, u"Scale step (0.010 x)");
    EXPECT_EQ(menu[10].text, u"Copy diagram bitmap");
}

TEST(ScaleMenu, CapabilitiesAddFiltersConfigurationAndEnables)
{
    ChannelParameterBlock block = ShownBlock();
    block.featureFlags = kFeatureFilterSwitches | kFeaturePeakFilter | kFeatureInputConfig |
                         kFeatureOutputConfig | (kFeatureSwitchPoint1 << 1) |
                         (kFeatureSwitchPoint1 << 2);
    block.ioConfig = kIoInvertOutput | 0x20 | 0x01; // input #1, analog output #2
    block.switchState = 0x02;
    const ScaleMenu menu = BuildParameterMenu(block, std::nullopt, 0);
    EXPECT_EQ(Commands(menu), (std::vector<int>{30, 31, 32, 33, -1, 0, 50,  51,  52, 0,
                                                60, 61, 0,  -1, -1, 0, 101, 102, 0,  10}));
    EXPECT_TRUE(FindCommand(menu, 60)->marked);
    EXPECT_FALSE(FindCommand(menu, 61)->marked);

    const ScaleMenuItem* input = FindSubmenu(menu, u"Eingangs-Konfiguration");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(Commands(input->items), (std::vector<int>{70, 0, 71, 72, 73}));
    EXPECT_FALSE(input->items[0].marked);
    EXPECT_TRUE(input->items[3].marked);
    const ScaleMenuItem* output = FindSubmenu(menu, u"Ausgangs-Konfiguration");
    ASSERT_NE(output, nullptr);
    EXPECT_TRUE(output->items[0].marked);
    EXPECT_TRUE(output->items[4].marked);

    // Switch points 2 and 3 offered (capability bits 0x20000, 0x40000), only 2 enabled.
    EXPECT_EQ(FindCommand(menu, 101)->text, u"Schaltpunkt #2 (aktiviert)");
    EXPECT_TRUE(FindCommand(menu, 101)->marked);
    EXPECT_EQ(FindCommand(menu, 102)->text, u"Schaltpunkt #3 (deaktiviert)");
    EXPECT_FALSE(FindCommand(menu, 102)->marked);
}

TEST(ScaleMenu, CurrentDecimalsAreMarked)
{
    for (uint8_t decimals : {0, 3, 5}) {
        ChannelParameterBlock block = ShownBlock();
        block.valueFormat = static_cast<uint8_t>(kFormatFewerDecimals | decimals);
        const ScaleMenu menu = BuildParameterMenu(block, std::nullopt, 0);
        const ScaleMenuItem* formats = FindSubmenu(menu, u"Anzeigeformat");
        ASSERT_NE(formats, nullptr);
        ASSERT_EQ(formats->items.size(), 6u);
        EXPECT_EQ(formats->items[0].text, u"0.");
        EXPECT_EQ(formats->items[5].text, u"0.00000");
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(formats->items[i].marked, i == decimals) << int(decimals) << " " << i;
    }
    // Choosing keeps the other format bits.
    ChannelParameterBlock block = ShownBlock();
    block.valueFormat = kFormatFewerDecimals | 3;
    EXPECT_TRUE(ApplyParameterCommand(block, kCommandDecimals + 0, std::nullopt).changed);
    EXPECT_EQ(block.valueFormat, kFormatFewerDecimals);
}

TEST(ScaleMenu, SwitchPointMenuInBothLanguages)
{
    ChannelParameterBlock block = ShownBlock();
    SwitchPoint& sp = block.switchPoints[1];
    sp.switchFlags |= kSwitchWindowMode | kSwitchInvert;
    sp.lowValue = 0.2f;
    sp.highValue = 0.4f;
    sp.hysteresis = 0.02f;
    sp.onDelayMs = 150;
    sp.outputAssignment = 2;

    const ScaleMenu german = BuildParameterMenu(block, 1, 0);
    EXPECT_EQ(Commands(german), (std::vector<int>{20, 21, 0, 22, 0, 24, 23, -1, 0, 10}));
    EXPECT_EQ(german[0].text, u"Fenster (au\u00DFerhalb 0,200 ... 0,400 x)");
    EXPECT_TRUE(german[0].marked);
    EXPECT_TRUE(german[1].marked);
    EXPECT_EQ(german[3].text, u"Hysterese (ein, 0,020 x)");
    EXPECT_TRUE(german[3].marked);
    EXPECT_EQ(german[5].text, u"Einschaltverz\u00F6gerung (150 ms)");
    EXPECT_TRUE(german[5].marked);
    EXPECT_EQ(german[6].text, u"Abschaltverz\u00F6gerung (none)");
    EXPECT_FALSE(german[6].marked);
    EXPECT_EQ(Commands(german[7].items), (std::vector<int>{90, 91}));
    EXPECT_FALSE(german[7].items[0].marked);
    EXPECT_TRUE(german[7].items[1].marked);

    sp.switchFlags &= static_cast<uint8_t>(~kSwitchInvert);
    sp.hysteresis = 0.0f;
    const ScaleMenu english = BuildParameterMenu(block, 1, 1);
    EXPECT_EQ(english[0].text, u"Window (inside 0.200 ... 0.400 x)");
    EXPECT_EQ(english[3].text, u"Hysteresis (off)");
    EXPECT_FALSE(english[3].marked);
    EXPECT_EQ(english[7].text, u"Switching output assignment");

    sp.switchFlags &= static_cast<uint8_t>(~kSwitchWindowMode);
    const ScaleMenu single = BuildParameterMenu(block, 1, 1);
    EXPECT_EQ(single[0].text, u"Window");
    EXPECT_FALSE(single[0].marked);
}

TEST(ScaleMenu, SwitchPointCommands)
{
    ChannelParameterBlock block = ShownBlock(); // every switch point drives output #1
    ScaleCommandEffect effect = ApplyParameterCommand(block, kCommandWindowMode, 2);
    EXPECT_TRUE(effect.changed);
    EXPECT_EQ(block.switchPoints[2].switchFlags,
              kSwitchAdjustable | kSwitchWindowMode | kSwitchHighlight);
    ApplyParameterCommand(block, kCommandInvert, 2);
    EXPECT_TRUE(block.switchPoints[2].switchFlags & kSwitchInvert);

    EXPECT_EQ(ApplyParameterCommand(block, kCommandHysteresis, 0).editorMode, kEditHysteresis);
    EXPECT_EQ(ApplyParameterCommand(block, kCommandOnDelay, 0).editorMode, kEditOnDelay);
    EXPECT_EQ(ApplyParameterCommand(block, kCommandOffDelay, 0).editorMode, kEditOffDelay);
    EXPECT_FALSE(ApplyParameterCommand(block, kCommandOffDelay, 0).changed);

    // Without a switch point these only ask for a repaint and a notification.
    const ChannelParameterBlock before = block;
    effect = ApplyParameterCommand(block, kCommandInvert, std::nullopt);
    EXPECT_TRUE(effect.changed);
    EXPECT_EQ(effect.editorMode, 0);
    EXPECT_EQ(block.switchPoints[2].switchFlags, before.switchPoints[2].switchFlags);
}

TEST(ScaleMenu, SwitchingOutputMovesBetweenSwitchPoints)
{
    ChannelParameterBlock block = ShownBlock();
    for (SwitchPoint& sp : block.switchPoints)
        sp.outputAssignment = 0;
    block.switchPoints[0].outputAssignment = 1 | 2;

    // Output #1 chosen for switch point 2 while switch point 1 drives it.
    EXPECT_TRUE(ApplyParameterCommand(block, kCommandSwitchingOutput, 1).changed);
    EXPECT_EQ(block.switchPoints[0].outputAssignment, 2);
    EXPECT_EQ(block.switchPoints[1].outputAssignment, 1);
    EXPECT_EQ(block.switchPoints[2].outputAssignment, 0);

    // Chosen again for the switch point that drives it: the output is free.
    ApplyParameterCommand(block, kCommandSwitchingOutput, 1);
    EXPECT_EQ(block.switchPoints[1].outputAssignment, 0);
    EXPECT_EQ(block.switchPoints[0].outputAssignment, 2);
}

TEST(ScaleMenu, ThermocoupleSubmenuOnlyForAThermocoupleInput)
{
    struct Case {
        uint8_t inputKind;
        bool capability;
        bool shown;
    };
    const Case cases[] = {
        {16, true, true}, {17, true, false}, {16, false, false}, {0, true, false}};
    for (const Case& c : cases) {
        ChannelParameterBlock block = ShownBlock();
        block.inputKind = c.inputKind;
        if (c.capability)
            block.featureFlags |= kFeatureThermocouple;
        block.thermocoupleType = 'K';
        for (std::optional<int> hit : {std::optional<int>{}, std::optional<int>{0}}) {
            const ScaleMenu menu = BuildParameterMenu(block, hit, 1);
            const ScaleMenuItem* types = FindSubmenu(menu, u"Thermocouple parameter");
            EXPECT_EQ(types != nullptr, c.shown) << int(c.inputKind) << " " << c.capability;
            if (!types)
                continue;
            ASSERT_EQ(types->items.size(), 8u);
            EXPECT_EQ(types->items[3].text, u"Type K, -270 ... +1300 \u00B0C");
            EXPECT_EQ(types->items[3].command, kCommandThermocouple + 'K');
            for (size_t i = 0; i < 8; ++i)
                EXPECT_EQ(types->items[i].marked, i == 3);
        }
    }
}

// Regression: the type commands (110 + letter, 176 ... 194) lay outside the handled range, so
// choosing a thermocouple type did nothing.
TEST(ScaleMenu, ChoosingAThermocoupleTypeStoresItAndCountsEveryChoice)
{
    ChannelParameterBlock block = ShownBlock();
    block.thermocoupleType = 'K';
    block.thermocoupleChangeCount = 255;
    EXPECT_TRUE(ApplyParameterCommand(block, kCommandThermocouple + 'K', std::nullopt).changed);
    EXPECT_EQ(block.thermocoupleType, 'K');
    EXPECT_EQ(block.thermocoupleChangeCount, 0); // wraps
    ApplyParameterCommand(block, kCommandThermocouple + 'T', std::nullopt);
    EXPECT_EQ(block.thermocoupleType, 'T');
    EXPECT_EQ(block.thermocoupleChangeCount, 1);
    // A letter that is no type, and the old range's commands, do nothing.
    for (int command : {int{kCommandThermocouple + 'A'}, 120, int{kCommandThermocouple}}) {
        EXPECT_FALSE(ApplyParameterCommand(block, command, std::nullopt).changed) << command;
        EXPECT_EQ(block.thermocoupleType, 'T');
    }
}

TEST(ScaleMenu, EnablingASwitchPointPullsItIntoTheWindow)
{
    ChannelParameterBlock block = ShownBlock();
    block.switchState = 0x03;
    block.switchPoints[2].lowValue = block.switchPoints[2].highValue = 5.0f;
    EXPECT_TRUE(ApplyParameterCommand(block, kCommandEnableSwitchPoint + 3, 0).changed);
    EXPECT_EQ(block.switchState, 0x07);
    EXPECT_NEAR(block.switchPoints[2].lowValue, 0.99f, 1e-6);
    EXPECT_FLOAT_EQ(block.switchPoints[2].highValue, 1.0f);

    // Below the window: the low value comes to the start, the high value one step above it.
    block.switchPoints[0].lowValue = block.switchPoints[0].highValue = -3.0f;
    ApplyParameterCommand(block, kCommandEnableSwitchPoint + 1, std::nullopt);
    EXPECT_EQ(block.switchState, 0x06);
    EXPECT_FLOAT_EQ(block.switchPoints[0].lowValue, 0.0f);
    EXPECT_FLOAT_EQ(block.switchPoints[0].highValue, 0.01f);
}

TEST(ScaleMenu, ConfigurationCommands)
{
    struct Case {
        int command;
        uint8_t ioConfig;
        uint32_t featureToggled;
    };
    const Case cases[] = {
        {kCommandInvertInput, 0x08 | 0x21, 0},
        {kCommandInputChannel + 0, 0x20, 0},
        {kCommandInputChannel + 2, 0x22, 0},
        {kCommandInvertOutput, 0x80 | 0x21, 0},
        {kCommandOutputChannel + 0, 0x01, 0},
        {kCommandOutputChannel + 1, 0x11, 0},
        {kCommandPeakFilter, 0x21, kFeaturePeakFilter},
        {kCommandAttenuationFilter, 0x21, kFeatureAttenuationFilter},
    };
    for (const Case& c : cases) {
        ChannelParameterBlock block = ShownBlock();
        block.ioConfig = 0x21;
        const uint32_t features = block.featureFlags;
        EXPECT_TRUE(ApplyParameterCommand(block, c.command, std::nullopt).changed) << c.command;
        EXPECT_EQ(block.ioConfig, c.ioConfig) << c.command;
        EXPECT_EQ(block.featureFlags ^ features, c.featureToggled) << c.command;
    }
    ChannelParameterBlock block = ShownBlock();
    EXPECT_TRUE(ApplyParameterCommand(block, kCommandCopyPicture, std::nullopt).copyPicture);
    EXPECT_EQ(ApplyParameterCommand(block, kCommandRangeTo, std::nullopt).editorMode, kEditRangeTo);
    EXPECT_FALSE(ApplyParameterCommand(block, -1, std::nullopt).changed);
    EXPECT_FALSE(ApplyParameterCommand(block, 47, std::nullopt).changed);
}

TEST(ScaleMenu, FillPlaceholders)
{
    EXPECT_EQ(FillPlaceholders(u"Switch #%ld (%s)", {u"2", u"enabled"}), u"Switch #2 (enabled)");
    EXPECT_EQ(FillPlaceholders(u"%s %s ... %s", {u"a"}), u"a  ... ");
    EXPECT_EQ(FillPlaceholders(u"100%", {}), u"100%");
    EXPECT_EQ(FillPlaceholders(u"(%s)", {u"abcdef"}, 4), u"(abc");
}

} // namespace
