// The scale control's parameter menu as a plain list, built anew from the block and its
// capability bits (featureFlags) on every right click, and what each of its commands does to the
// block. No Qt: the control turns the list into a popup menu and hands the chosen command back
// here. Texts come from the parameter language table (base/language_tables.h) of the given
// language index; numbers from FormatValue. Any thread may call these on a block it owns.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "params/channel_parameter_block.h"

// Command numbers; a menu item's id is 32768 + command.
enum ScaleCommand : int {
    kCommandCopyPicture = 10,
    kCommandWindowMode = 20,
    kCommandInvert = 21,
    kCommandHysteresis = 22,
    kCommandOffDelay = 23,
    kCommandOnDelay = 24,
    kCommandScaleName = 30,
    kCommandUnit = 31,
    kCommandWindowFrom = 32,
    kCommandWindowTo = 33,
    kCommandDecimals = 40, // + number of decimals, 0..6
    kCommandRangeFrom = 50,
    kCommandRangeTo = 51,
    kCommandScaleStep = 52,
    kCommandPeakFilter = 60,
    kCommandAttenuationFilter = 61,
    kCommandInvertInput = 70,
    kCommandInputChannel = 71, // + channel 0..2
    kCommandInvertOutput = 80,
    kCommandOutputChannel = 81,     // + channel 0..2
    kCommandSwitchingOutput = 90,   // + output 0 (#1) or 1 (#2)
    kCommandEnableSwitchPoint = 99, // + switch point number 1..3
    kCommandThermocouple = 110,     // + the type letter
};

struct ScaleMenuItem {
    enum class Kind { Command, Separator, Submenu };
    Kind kind = Kind::Command;
    std::u16string text;
    int command = 0; // for Kind::Command
    bool marked = false;
    std::vector<ScaleMenuItem> items; // for Kind::Submenu
};
using ScaleMenu = std::vector<ScaleMenuItem>;

// The menu for a right click on switch point `hitPoint` (0..2), or without a hit. Placeholders
// are filled into texts of at most 255 characters; values are FormatValue of the block's
// valueFormat cut to 31 characters, the unit at most 15 and the name at most 31 characters.
ScaleMenu BuildParameterMenu(const ChannelParameterBlock& block, std::optional<int> hitPoint,
                             int languageIndex);

// What a chosen command asks of the control beyond its changes to the block.
struct ScaleCommandEffect {
    bool changed = false;     // mark a change (repaint and notify the parent)
    int editorMode = 0;       // open the inline editor in this mode (EditorMode)
    bool copyPicture = false; // copy the picture to the clipboard at control size
};

// Applies command `command` to the block. Commands 20-24 and 90-91 act on switch point `point`;
// without one they only ask for a repaint and a notification. Thermocouple commands are
// 110 + the letter of a row of ThermocoupleTable ('B' gives 176); they store the letter and count
// the change even when the type stays the same. Unknown commands (-1 for nothing chosen among
// them) do nothing.
ScaleCommandEffect ApplyParameterCommand(ChannelParameterBlock& block, int command,
                                         std::optional<int> point);

// Fills "%s" and "%ld" placeholders in order with the given texts; missing ones become empty.
// The result is cut to `limit` characters.
std::u16string FillPlaceholders(std::u16string_view format,
                                std::initializer_list<std::u16string_view> values,
                                size_t limit = 255);
