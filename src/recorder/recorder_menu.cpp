#include "recorder/recorder_menu.h"

#include "base/language_tables.h"

namespace {

RecorderMenuItem Command(int languageIndex, int entry, int command)
{
    RecorderMenuItem item;
    item.text = std::u16string(GetLanguageText(LanguageTable::Recorder, languageIndex, entry));
    item.command = command;
    return item;
}

RecorderMenuItem Separator()
{
    RecorderMenuItem item;
    item.kind = RecorderMenuItem::Kind::Separator;
    return item;
}

} // namespace

std::u16string RecorderMenuText(int entry, int languageIndex)
{
    return std::u16string(GetLanguageText(LanguageTable::Recorder, languageIndex, entry));
}

RecorderMenu BuildRecorderMenu(const RecorderMenuState& state, int languageIndex)
{
    RecorderMenu menu;
    if (!state.paperFeedRunning)
        menu.push_back(
            Command(languageIndex, kTextEnablePaperFeed, kRecorderCommandEnablePaperFeed));
    if (state.resetScalesAllowed)
        menu.push_back(Command(languageIndex, kTextResetScales, kRecorderCommandResetScales));
    if (!menu.empty())
        menu.push_back(Separator());
    if (!state.channels.empty()) {
        RecorderMenuItem sub;
        sub.kind = RecorderMenuItem::Kind::Submenu;
        sub.text = std::u16string(
            GetLanguageText(LanguageTable::Recorder, languageIndex, kTextSelectChannel));
        for (const RecorderMenuState::Channel& channel : state.channels) {
            RecorderMenuItem item;
            item.text = channel.scaleName.substr(0, 31);
            item.command = kRecorderCommandSelectChannel + channel.slot;
            item.marked = channel.selected;
            sub.items.push_back(std::move(item));
        }
        menu.push_back(std::move(sub));
        menu.push_back(Separator());
    }
    menu.push_back(Command(languageIndex, kTextLoadRecording, kRecorderCommandLoad));
    if (state.defaultFileExists)
        menu.push_back(Command(languageIndex, kTextSaveRecording, kRecorderCommandSave));
    menu.push_back(Command(languageIndex, kTextSaveRecordingAs, kRecorderCommandSaveAs));
    menu.push_back(Separator());
    menu.push_back(Command(languageIndex, kTextResetRecorder, kRecorderCommandResetRecorder));
    menu.push_back(Separator());
    menu.push_back(Command(languageIndex, kTextCopyRecorder, kRecorderCommandCopyBitmap));
    return menu;
}
