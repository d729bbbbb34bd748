// The journal in q5vrkd-cli: opened for the writing commands, which it records, and the commands
// that read it or write from it (history, undo, backup, diff, restore, apply).
#pragma once

#include <string>
#include <vector>

#include "journal/device_journal.h"

class DeviceRecord;

namespace cli {

// Opens the journal at its default path (once); 0, or 1 with the journal's own message.
int OpenJournal();
// The open journal, or null.
journal::DeviceJournal* TheJournal();
// A device whose parameters were just read: its daily backup, when the journal is open.
void DeviceRead(const DeviceRecord& record);

bool IsJournalCommand(const std::string& command);
int JournalCommand(const std::string& command, const std::vector<std::string>& args);

} // namespace cli
