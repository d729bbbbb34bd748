// The journal's rows and times in words, as the history of the companion and of the window show
// them, and the times a user gives. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "params/block_fields.h"

namespace journal {

// "2026-12-18T14:00:00.250Z".
std::string UtcText(int64_t ms);
// The current UTC time in milliseconds since 1970.
int64_t NowMs();

// ISO 8601 date and time: "2026-12-18T14:00:00Z" (UTC), "2026-12-18T15:00:00+01:00", or local
// time without a zone ("2026-12-18T14:00", "2026-12-18 14:00:00.250", "2026-12-18"). False for
// anything else, ms then unchanged.
bool ParseTime(const std::string& text, int64_t& ms);

// The fields a piece row changed, in words ("?" as the earlier value of a piece whose block was
// never read), handed to `sink` one by one; nothing for a row without bytes.
void RowFields(const RowView& row, FieldSink& sink);
// The same, collected.
std::vector<FieldDifference> RowFields(const WriteRow& row);

} // namespace journal
