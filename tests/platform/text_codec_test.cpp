#include "platform/text_codec.h"

#include <gtest/gtest.h>

namespace {

std::u16string Utf8(std::initializer_list<uint8_t> bytes, size_t maxChars = SIZE_MAX)
{
    std::vector<uint8_t> v(bytes);
    return DecodeUtf8(v.data(), v.size(), maxChars);
}

TEST(TextCodec, Utf8DecodesDefensively)
{
    EXPECT_EQ(Utf8({'Q', '5', 0, 'x'}), u"Q5"); // stops at the zero byte
    EXPECT_EQ(Utf8({0xC2, 0xB0, 'C'}), u"\u00B0C");
    EXPECT_EQ(Utf8({0xE2, 0x82}), u"\uFFFD\uFFFD");             // cut sequence at the end
    EXPECT_EQ(Utf8({0xC0, 0x80}), u"\uFFFD\uFFFD");             // overlong form
    EXPECT_EQ(Utf8({0xED, 0xA0, 0x80}), u"\uFFFD\uFFFD\uFFFD"); // encoded surrogate
    EXPECT_EQ(Utf8({0xF0, 0x9F, 0x98, 0x80, 'a'}, 2), u"\U0001F600");
    EXPECT_EQ(Utf8({'a', 0xF0, 0x9F, 0x98, 0x80}, 2), u"a"); // a pair is never split
    EXPECT_EQ(Utf8({0xFF}), u"\uFFFD");
}

TEST(TextCodec, Windows1252BothWays)
{
    const std::u16string text = u"\u20AC \u00B5A \u00B0C \u00FF \u2122";
    const std::string bytes = EncodeWindows1252(text);
    EXPECT_EQ(bytes, "\x80 \xB5"
                     "A \xB0"
                     "C \xFF \x99");
    EXPECT_EQ(DecodeWindows1252(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              text);
    EXPECT_EQ(EncodeWindows1252(u"\u4E2D\U0001F600x"), "??x");
    EXPECT_EQ(EncodeWindows1252(u"abcdef", 3), "abc");
}

TEST(TextCodec, CutNeverSplitsASurrogatePair)
{
    struct Case {
        std::u16string_view text;
        size_t limit;
        std::u16string_view cut;
    };
    const Case cases[] = {
        {u"abc", 5, u"abc"},    // shorter: whole
        {u"abc", 3, u"abc"},    // exactly the limit
        {u"abcdef", 3, u"abc"}, // plain cut
        {u"ab😀", 3, u"ab"},     // would end on the high half: one fewer
        {u"ab😀", 4, u"ab😀"},    // the pair fits
        {u"a😀cd", 3, u"a😀"},    // cut right after the pair
        {u"😀😀", 1, u""},        // not even one character fits
        {u"abc", 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.text) + " / " + std::to_string(c.limit));
        EXPECT_EQ(CutUtf16(c.text, c.limit), c.cut);
    }
}

TEST(TextCodec, Utf8RoundTrip)
{
    const std::u16string text = u"Gr\u00FC\u00DFe \U0001F600 \u20AC";
    EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
    EXPECT_EQ(ToUtf8(u"\u00B0"), "\xC2\xB0");
}

} // namespace
