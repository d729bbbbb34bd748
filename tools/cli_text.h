// Texts that came from a device or a file, made safe for the terminal the command-line tool
// prints to: a control character there could move the cursor, retitle the window (an OSC
// sequence) or split one output line into two.
#pragma once

#include <string>
#include <string_view>

// The text in UTF-8 with every C0 control (U+0000..U+001F), DEL (U+007F) and C1 control
// (U+0080..U+009F) written as "\xNN", two upper-case hex digits; everything else unchanged.
std::string TerminalText(std::u16string_view text);
