// The one formatter of channel values, its reverse, the tick division of a scale window and the
// table of thermocouple types. Every number shown for a channel (live value, export, menu
// entries, tick labels, the inline editor's text) comes from FormatValue. No Qt; pure functions
// that any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "params/channel_parameter_block.h"

// The character budget of a value text of this channel: the digits of the range's ends (with
// room for a minus sign when the range reaches below 0) plus the decimals and the point, which
// valueFormat bit 4 leaves out. Range ends that are not finite count no digits.
int32_t CountValueDigits(const ChannelParameterBlock& block);

// The value text of `value` for the channel, with `format` in the layout of valueFormat
// (callers pass the block's own valueFormat, the scale's tick labels a derived byte):
// format bits 0-2 decimals, bit 3 fewer decimals for wide ranges, bit 5 a plus sign on positive
// values. The decimal separator is ',' for language index 0, 2, 3, 4 (and any unknown index) and
// '.' for 1 and 5. The text is the value rounded to its decimals without padding; the channel's
// budget decides only whether a plus sign still fits. The integer part and a minus sign are
// always shown whole, however wide. Not-finite values give "nan", "inf" or "-inf".
std::u16string FormatValue(const ChannelParameterBlock& block, uint8_t format, double value,
                           int languageIndex);

// FormatValue followed by one space and the block's unit text ("%s %s").
std::u16string FormatValueWithUnit(const ChannelParameterBlock& block, uint8_t format, double value,
                                   int languageIndex);

// The tick division of the block's window. With valueFormat bit 6 clear: 10^k / 10 with
// k = trunc(log10(span) + 0.5) (span 1 gives 0.1, 10 gives 1, 40 and 250 give 10, 400 gives 100);
// with bit 6 set: n^2 with n = trunc(ln(span / 16)). A step that comes out 0 or not finite (an
// empty or inverted window among others) is 1.0.
float GetTickStep(const ChannelParameterBlock& block);

// Reads a number the way the user types it: every ',' counts as '.', then leading white space,
// an optional sign ('+', '-' or the minus sign U+2212), digits, an optional fraction and an
// optional exponent; reading stops at the first character that does not fit, so a trailing unit
// is ignored. A text without a leading number gives 0.0; a number too large for a double gives
// +/-infinity, one too small gives 0.0 with its sign.
double ParseValueText(std::u16string_view text);

struct ThermocoupleType {
    std::u16string_view text; // the same in every language
    uint8_t letter;           // as stored in thermocoupleType
};
inline constexpr size_t kThermocoupleTypeCount = 8;

// The eight thermocouple types in menu order: B, E, J, K, N, R, S, T.
const std::array<ThermocoupleType, kThermocoupleTypeCount>& ThermocoupleTable();

// The row of the table whose letter is `letter`, or -1 (0 = no thermocouple, or unknown).
int FindThermocoupleRow(uint8_t letter);
