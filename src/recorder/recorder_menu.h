// The line recorder's context menu as a plain list, built anew each time it opens from what the
// recorder holds, and the commands its items answer with. No Qt: the control turns the list
// into a popup menu (an item's id is 32768 + its command) and executes the chosen command.
// Texts come from the recorder language table (base/language_tables.h). Any thread.
#pragma once

#include <string>
#include <vector>

// Commands (the answer of the popup tracking: the item id - 32768).
enum RecorderCommand : int {
    kRecorderCommandNone = -1,
    kRecorderCommandEnablePaperFeed = 1,
    kRecorderCommandResetScales = 2,
    kRecorderCommandLoad = 3,
    kRecorderCommandSave = 4,
    kRecorderCommandSaveAs = 5,
    kRecorderCommandResetRecorder = 6,
    kRecorderCommandCopyBitmap = 10,
    kRecorderCommandSelectChannel = 100, // + slot 0..255
};

struct RecorderMenuItem {
    enum class Kind { Command, Separator, Submenu };
    Kind kind = Kind::Command;
    std::u16string text;
    int command = 0;                     // for Kind::Command
    bool marked = false;                 // shown with a check mark
    std::vector<RecorderMenuItem> items; // for Kind::Submenu
};
using RecorderMenu = std::vector<RecorderMenuItem>;

// What the menu depends on.
struct RecorderMenuState {
    bool paperFeedRunning = false;
    bool resetScalesAllowed = false; // bit 0 of the recorder's style
    bool defaultFileExists = false;
    struct Channel {
        int slot;
        std::u16string scaleName; // at most 31 characters are shown
        bool selected;
    };
    std::vector<Channel> channels; // the slots that hold a store, in slot order
};

// The titles of the recorder's file dialogs (entries 8 and 9 of the recorder table).
inline constexpr int kRecorderTitleLoad = 8;
inline constexpr int kRecorderTitleSave = 9;
// Entry `entry` of the recorder table in the language.
std::u16string RecorderMenuText(int entry, int languageIndex);

RecorderMenu BuildRecorderMenu(const RecorderMenuState& state, int languageIndex);
