// Filters that turn numbers unfit for drawing and arithmetic into 0: infinities and NaNs (all
// exponent bits set), denormals (exponent bits 0 and a non-zero fraction) and, for doubles, the
// pattern with all 64 bits set. Every other value, -0.0 included, passes unchanged.
// Used on values from devices and files before they reach scales, traces and stores.
#pragma once

#include <bit>
#include <cstdint>

namespace base {

constexpr double FiniteOrZero(double value)
{
    const auto bits = std::bit_cast<uint64_t>(value);
    const uint64_t exponent = bits & 0x7FF0000000000000ull;
    const uint64_t fraction = bits & 0x000FFFFFFFFFFFFFull;
    if (bits == ~0ull || exponent == 0x7FF0000000000000ull || (exponent == 0 && fraction != 0)) {
        return 0.0;
    }
    return value;
}

constexpr float FiniteOrZeroF(float value)
{
    const auto bits = std::bit_cast<uint32_t>(value);
    const uint32_t exponent = bits & 0x7F800000u;
    const uint32_t fraction = bits & 0x007FFFFFu;
    if (exponent == 0x7F800000u || (exponent == 0 && fraction != 0)) {
        return 0.0f;
    }
    return value;
}

} // namespace base
