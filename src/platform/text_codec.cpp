/*
 * Converts between UTF-16 text and two byte encodings with its own table and bit arithmetic,
 * without a library converter or the process locale. Both UTF-8 decoders read through
 * NextCodePoint, which moves the caller's index itself, and then split code points from U+10000 up
 * into surrogate pairs. ToUtf8 does the reverse: it joins pairs and passes whole code points to
 * AppendUtf8. The Windows-1252 functions share one table, used by index to decode and by search to
 * encode. TerminalText is built on ToUtf8, and nothing is remembered between calls.
 */
#include "platform/text_codec.h"

#include <cstdio>

#include <array>

namespace {

bool IsHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Windows-1252 bytes 0x80 to 0x9F; the five undefined positions map to themselves, as Windows'
// own conversion does.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Outside 0x80 to 0x9F the code page agrees with Unicode's first 256 values, so the unit is the
// byte. The rest is searched for: U+20AC sits at index 0 and becomes 0x80, while U+0080 is not in
// the table and becomes '?'.
char EncodeOne(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<char>(c);
    for (size_t i = 0; i < kHighControls.size(); ++i) {
        if (kHighControls[i] == c)
            return static_cast<char>(0x80 + i);
    }
    return '?';
}

// Does not check cp: the caller must have replaced surrogates already. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one UTF-8 sequence at bytes[i]; advances i past it (one byte for an invalid one).
char32_t NextCodePoint(const uint8_t* bytes, size_t size, size_t& i)
{
    // The caller guarantees i < size; this read comes before any length check.
    const uint8_t b0 = bytes[i];
    size_t length = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        cp = b0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end costs one byte, so its remaining bytes are judged again: E2 82
    // at the end yields two U+FFFD.
    if (i + length > size) {
        ++i;
        return 0xFFFD;
    }
    for (size_t k = 1; k < length; ++k) {
        const uint8_t b = bytes[i + k];
        if ((b & 0xC0) != 0x80) {
            // Skipping just the lead byte lets the byte that broke the sequence be read afresh: C3
            // 41 gives U+FFFD and then 'A'.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by sequence length, the smallest value that needs that length. C0 80 decodes to 0,
    // below 0x80, and is refused as overlong; ED A0 80 decodes to the surrogate U+D800 and is
    // refused by the last test.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return cp;
}

} // namespace

std::u16string DecodeWindows1252(const uint8_t* bytes, size_t size)
{
    std::u16string text;
    for (size_t i = 0; i < size && bytes[i] != 0; ++i) {
        const uint8_t b = bytes[i];
        text += (b >= 0x80 && b < 0xA0) ? kHighControls[b - 0x80] : static_cast<char16_t>(b);
    }
    return text;
}

std::string EncodeWindows1252(std::u16string_view text, size_t maxBytes)
{
    std::string out;
    for (size_t i = 0; i < text.size() && out.size() < maxBytes; ++i) {
        const char16_t c = text[i];
        // A surrogate pair is one character that the code page cannot represent.
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]))
            ++i;
        // For a pair, c still holds the high surrogate, which EncodeOne turns into a single '?',
        // so every pass adds exactly one byte.
        out += EncodeOne(c);
    }
    return out;
}

std::u16string_view CutUtf16(std::u16string_view text, size_t maxUnits)
{
    if (text.size() <= maxUnits)
        return text;
    size_t n = maxUnits;
    if (n > 0 && IsHighSurrogate(text[n - 1]))
        --n;
    return text.substr(0, n);
}

std::u16string DecodeUtf8(const uint8_t* bytes, size_t size, size_t maxChars)
{
    size_t end = 0;
    while (end < size && bytes[end] != 0)
        ++end;
    std::u16string text;
    size_t i = 0;
    while (i < end) {
        // The zero byte's position is passed as the size, so a sequence broken off by the
        // terminator counts as truncated.
        const char32_t cp = NextCodePoint(bytes, end, i);
        if (cp >= 0x10000) {
            if (text.size() + 2 > maxChars)
                break;
            // U+1F600 leaves v = 0xF600, whose upper bits give D83D and lower ten bits DE00.
            const char32_t v = cp - 0x10000;
            text += static_cast<char16_t>(0xD800 + (v >> 10));
            text += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            if (text.size() + 1 > maxChars)
                break;
            text += static_cast<char16_t>(cp);
        }
    }
    return text;
}

std::string ToUtf8(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::u16string FromUtf8(std::string_view text)
{
    std::u16string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = bytes[i] == 0 ? (++i, 0) : NextCodePoint(bytes, text.size(), i);
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string TerminalText(std::u16string_view text)
{
    std::string out;
    size_t plain = 0; // start of the run of printable units not yet converted
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F))
            continue;
        // The pending run goes out before the escape to keep the order. A control unit is no
        // surrogate, so cutting here cannot split a pair.
        out += ToUtf8(text.substr(plain, i - plain));
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
        out += escaped;
        plain = i + 1;
    }
    // When the last unit was a control, plain equals text.size(), for which substr gives an empty
    // view and does not throw.
    out += ToUtf8(text.substr(plain));
    return out;
}
