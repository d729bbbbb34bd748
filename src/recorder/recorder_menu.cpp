/*
 * Turns a snapshot of the recorder's state into menu entries with texts in the chosen language.
 * BuildRecorderMenu appends them in display order and leaves out what the state rules out instead
 * of greying it. Nothing is kept between calls, so the result depends only on the arguments and
 * the language table.
 */
#include "recorder/recorder_menu.h"

#include "base/language_tables.h"

namespace {

RecorderMenuItem Command(int languageIndex, int entry, int command)
{
    RecorderMenuItem item;
    item.text =
        std::u16string(base::GetLanguageText(base::LanguageTable::Recorder, languageIndex, entry));
    item.command = command;
    return item;
}

RecorderMenuItem Separator()
{
    RecorderMenuItem item;
    // The text stays empty and the command 0, which matches no RecorderCommand.
    item.kind = RecorderMenuItem::Kind::Separator;
    return item;
}

} // namespace

std::u16string RecorderMenuText(int entry, int languageIndex)
{
    return std::u16string(
        base::GetLanguageText(base::LanguageTable::Recorder, languageIndex, entry));
}

RecorderMenu BuildRecorderMenu(const RecorderMenuState& state, int languageIndex)
{
    RecorderMenu menu;
    if (!state.paperFeedRunning)
        menu.push_back(
            Command(languageIndex, base::kTextEnablePaperFeed, kRecorderCommandEnablePaperFeed));
    if (state.resetScalesAllowed)
        menu.push_back(Command(languageIndex, base::kTextResetScales, kRecorderCommandResetScales));
    // Only after at least one of the two optional items, so the menu never opens with a separator.
    if (!menu.empty())
        menu.push_back(Separator());
    // The submenu and its separator come together or not at all, so no two separators meet.
    if (!state.channels.empty()) {
        RecorderMenuItem sub;
        sub.kind = RecorderMenuItem::Kind::Submenu;
        sub.text = std::u16string(base::GetLanguageText(base::LanguageTable::Recorder,
                                                        languageIndex, base::kTextSelectChannel));
        for (const RecorderMenuState::Channel& channel : state.channels) {
            RecorderMenuItem item;
            item.text = channel.scaleName.substr(0, 31);
            // Built from the slot, not the list position: slots 2 and 5 give 102 and 105, even
            // with the slots between them empty.
            item.command = kRecorderCommandSelectChannel + channel.slot;
            item.marked = channel.selected;
            sub.items.push_back(std::move(item));
        }
        menu.push_back(std::move(sub));
        menu.push_back(Separator());
    }
    menu.push_back(Command(languageIndex, base::kTextLoadRecording, kRecorderCommandLoad));
    // Without a default file only the save-as item below is offered.
    if (state.defaultFileExists)
        menu.push_back(Command(languageIndex, base::kTextSaveRecording, kRecorderCommandSave));
    menu.push_back(Command(languageIndex, base::kTextSaveRecordingAs, kRecorderCommandSaveAs));
    menu.push_back(Separator());
    menu.push_back(Command(languageIndex, base::kTextResetRecorder, kRecorderCommandResetRecorder));
    menu.push_back(Separator());
    menu.push_back(Command(languageIndex, base::kTextCopyRecorder, kRecorderCommandCopyBitmap));
    return menu;
}
