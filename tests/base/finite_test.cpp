/*
 * Checks that NaNs, infinities and subnormals become positive zero in both precisions, while
 * normal numbers and zeros pass unchanged.
 */
#include "base/finite.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(FiniteOrZero, UnfitNumbersBecomeZero)
{
    using L = std::numeric_limits<double>;
    for (double x : {L::quiet_NaN(), -L::quiet_NaN(), L::infinity(), -L::infinity(), 4.9e-324,
                     -L::denorm_min() * 1000, std::bit_cast<double>(~0ull)}) {
        // Comparing bits also rejects a negative zero, which == would accept.
        EXPECT_EQ(std::bit_cast<uint64_t>(base::FiniteOrZero(x)), 0u) << x;
    }
    for (double x : {-1.5, 0.0, L::min(), L::max(), -L::max(), 736758.25}) {
        EXPECT_EQ(base::FiniteOrZero(x), x);
    }
    // Since -0.0 == 0.0, only the sign bit shows that it was kept.
    EXPECT_TRUE(std::signbit(base::FiniteOrZero(-0.0)));
}

TEST(FiniteOrZero, SinglePrecisionVariant)
{
    using L = std::numeric_limits<float>;
    for (float x : {L::quiet_NaN(), L::infinity(), -L::infinity(), L::denorm_min(),
                    -L::denorm_min(), std::bit_cast<float>(0x007FFFFFu)}) {
        EXPECT_EQ(std::bit_cast<uint32_t>(base::FiniteOrZeroF(x)), 0u) << x;
    }
    for (float x : {-1.5f, 0.0f, L::min(), L::max(), 1e-30f}) {
        EXPECT_EQ(base::FiniteOrZeroF(x), x);
    }
}

// Compiles only while both functions work in constant expressions.
static_assert(base::FiniteOrZero(2.5) == 2.5 && base::FiniteOrZeroF(-3.0f) == -3.0f);

} // namespace
