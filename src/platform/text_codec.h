// Conversions between the program's UTF-16 texts and the 8-bit texts of devices and files:
// Windows-1252 inside channel parameter blocks (shared with Windows installations) and UTF-8 in
// device answers. Decoding never reads past the given bytes and never fails: invalid sequences
// become U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decodes up to the first zero byte of bytes[0, size) as Windows-1252.
std::u16string DecodeWindows1252(const uint8_t* bytes, size_t size);

// Encodes text as Windows-1252; characters the code page lacks become '?' (the conversion's
// default character). At most maxBytes bytes are produced; the text is cut at a character.
std::string EncodeWindows1252(std::u16string_view text, size_t maxBytes = SIZE_MAX);

// Decodes up to the first zero byte of bytes[0, size) as UTF-8 and keeps at most maxChars
// UTF-16 units (never splitting a surrogate pair).
std::u16string DecodeUtf8(const uint8_t* bytes, size_t size, size_t maxChars = SIZE_MAX);

// The first maxUnits UTF-16 units of text, one fewer when the last of them would be a high
// surrogate: a cut never leaves half of a surrogate pair. The whole text when it is no longer.
std::u16string_view CutUtf16(std::u16string_view text, size_t maxUnits);

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16 of a whole string (no zero-byte stop).
std::u16string FromUtf8(std::string_view text);

// Texts that came from a device or a file, made safe for a terminal: a control character there
// could move the cursor, retitle the window (an OSC sequence) or split one output line into two.
// The text in UTF-8 with every C0 control (U+0000..U+001F), DEL (U+007F) and C1 control
// (U+0080..U+009F) written as "\xNN", two upper-case hex digits; everything else unchanged.
std::string TerminalText(std::u16string_view text);
