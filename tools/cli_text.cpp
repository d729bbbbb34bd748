#include "tools/cli_text.h"

#include <cstdio>

#include "platform/text_codec.h"

std::string TerminalText(std::u16string_view text)
{
    std::string out;
    size_t plain = 0; // start of the run of printable units not yet converted
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F))
            continue;
        out += ToUtf8(text.substr(plain, i - plain));
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
        out += escaped;
        plain = i + 1;
    }
    out += ToUtf8(text.substr(plain));
    return out;
}
