#include "params/value_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace {

// Digits of a magnitude, in single precision as the budget has always been computed:
// D(0) = 0, D(9.4) = 1, D(9.5) = 2, D(99.4) = 2.
int32_t MagnitudeDigits(float m)
{
    const float digits = std::log10(m + 0.5f) + 1.0f;
    if (!(digits >= 0.0f) || !std::isfinite(digits)) {
        return 0;
    }
    return static_cast<int32_t>(std::min(digits, 64.0f));
}

bool UsesDecimalComma(int languageIndex)
{
    return languageIndex != 1 && languageIndex != 5;
}

// The value with `decimals` decimals in fixed notation, as printf's "%.*f" would print it, but
// independent of the process's C locale (Qt sets it from the environment).
std::string PrintFixed(double value, int decimals)
{
    char buffer[400]; // the widest double in fixed notation with 7 decimals
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (error != std::errc()) {
        return {};
    }
    return std::string(buffer, end);
}

bool IsSpace(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

bool IsDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

bool IsSign(char16_t c)
{
    return c == u'+' || c == u'-' || c == u'\u2212';
}

constexpr std::array<ThermocoupleType, kThermocoupleTypeCount> kThermocouples = {{
    {u"Type B, 0 ... +1820 \u00B0C", 'B'},
    {u"Type E, -270 ... +1000 \u00B0C", 'E'},
    {u"Type J, -210 ... +1200 \u00B0C", 'J'},
    {u"Type K, -270 ... +1300 \u00B0C", 'K'},
    {u"Type N, -270 ... +1300 \u00B0C", 'N'},
    {u"Type R, -50 ... +1768 \u00B0C", 'R'},
    {u"Type S, -50 ... +1768 \u00B0C", 'S'},
    {u"Type T, -270 ... +400 \u00B0C", 'T'},
}};

} // namespace

int32_t CountValueDigits(const ChannelParameterBlock& block)
{
    const int32_t decimals = block.valueFormat & kFormatDecimalsMask;
    int32_t fraction = 0;
    if ((block.valueFormat & kFormatBudgetIgnoresDecimals) == 0 && decimals > 0) {
        fraction = decimals + 1;
    }
    if (block.rangeTo > 0.0f && block.rangeFrom >= 0.0f) {
        return MagnitudeDigits(block.rangeTo) + fraction;
    }
    // One more for the minus sign of the lower end.
    return std::max(MagnitudeDigits(std::fabs(block.rangeFrom)) + 1,
                    MagnitudeDigits(std::fabs(block.rangeTo))) +
           fraction;
}

std::u16string FormatValue(const ChannelParameterBlock& block, uint8_t format, double value,
                           int languageIndex)
{
    const float span = block.rangeTo - block.rangeFrom;
    int32_t budget = CountValueDigits(block);
    int32_t decimals = format & kFormatDecimalsMask;
    if ((format & kFormatFewerDecimals) != 0) {
        if (span > 100.0f && decimals >= 1) {
            budget -= decimals;
            decimals = 0;
        } else if (span > 10.0f && decimals >= 2) {
            budget = budget - decimals + 1;
            decimals = 1;
        }
    }

    std::string text = PrintFixed(value, decimals);
    if ((format & kFormatPlusSign) != 0 && !text.empty() && text.front() != '-' &&
        !std::isnan(value)) {
        text.insert(text.begin(), '+');
    }

    // The budget leaves this many characters in front of the point. What does not fit there is
    // the plus sign only: digits and a minus sign are never dropped.
    const int32_t integerWidth = std::max(budget - decimals - (decimals > 0 ? 1 : 0), 1);
    const size_t point = std::min(text.find('.'), text.size());
    if (point > static_cast<size_t>(integerWidth) && text.front() == '+') {
        text.erase(text.begin());
    }
    if (UsesDecimalComma(languageIndex)) {
        std::replace(text.begin(), text.end(), '.', ',');
    }
    return std::u16string(text.begin(), text.end());
}

std::u16string FormatValueWithUnit(const ChannelParameterBlock& block, uint8_t format, double value,
                                   int languageIndex)
{
    return FormatValue(block, format, value, languageIndex) + u' ' + GetUnitText(block);
}

float GetTickStep(const ChannelParameterBlock& block)
{
    const float span = block.windowTo - block.windowFrom;
    double step = 0.0;
    if ((block.valueFormat & kFormatAlternativeTicks) == 0) {
        const float k = std::trunc(std::log10(span) + 0.5f);
        if (std::isfinite(k)) {
            step = std::pow(10.0, static_cast<double>(k)) / 10.0;
        }
    } else {
        const float n = std::trunc(std::log(span * 0.0625f));
        if (std::isfinite(n)) {
            step = static_cast<double>(n) * n;
        }
    }
    const auto result = static_cast<float>(step);
    if (result == 0.0f || !std::isfinite(result)) {
        return 1.0f;
    }
    return result;
}

double ParseValueText(std::u16string_view text)
{
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && IsSign(text[i])) {
        negative = text[i] != u'+';
        ++i;
    }

    // The mantissa: digits, an optional point (or comma) and more digits; at least one digit.
    std::string number;
    bool seenPoint = false;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (IsDigit(c)) {
            number.push_back(static_cast<char>(c));
        } else if ((c == u'.' || c == u',') && !seenPoint) {
            seenPoint = true;
            number.push_back('.');
        } else {
            break;
        }
    }
    if (number.find_first_of("0123456789") == std::string::npos) {
        return 0.0;
    }

    // An optional exponent, taken only when it has digits.
    int64_t exponent = 0;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        size_t j = i + 1;
        bool exponentNegative = false;
        if (j < text.size() && IsSign(text[j])) {
            exponentNegative = text[j] != u'+';
            ++j;
        }
        if (j < text.size() && IsDigit(text[j])) {
            for (; j < text.size() && IsDigit(text[j]); ++j) {
                exponent = std::min<int64_t>(exponent * 10 + (text[j] - u'0'), 1000000);
            }
            if (exponentNegative) {
                exponent = -exponent;
            }
            number += 'e';
            number += std::to_string(exponent);
        }
    }

    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a double: the decimal place of the first non-zero digit
        // says which.
        const size_t point = std::min(number.find('.'), number.size());
        const size_t first = number.find_first_of("123456789");
        const auto place =
            static_cast<int64_t>(point) - static_cast<int64_t>(first) - (first < point ? 1 : 0);
        value = (first != std::string::npos && place + exponent > 0) ? HUGE_VAL : 0.0;
    } else if (error != std::errc()) {
        value = 0.0;
    }
    return negative ? -value : value;
}

const std::array<ThermocoupleType, kThermocoupleTypeCount>& ThermocoupleTable()
{
    return kThermocouples;
}

int FindThermocoupleRow(uint8_t letter)
{
    for (size_t row = 0; row < kThermocouples.size(); ++row) {
        if (kThermocouples[row].letter == letter) {
            return static_cast<int>(row);
        }
    }
    return -1;
}
