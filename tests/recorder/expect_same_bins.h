// Compares two stores' bins of their last build, figure for figure.
#pragma once

#include <gtest/gtest.h>

#include "recorder/recorder_data_store.h"

// Stops at the first bin that differs (wrap in ASSERT_NO_FATAL_FAILURE to stop the caller too).
inline void ExpectSameBins(const RecorderDataStore& got, const RecorderDataStore& want)
{
    for (size_t g = 0; g < kRecorderBinCount; ++g) {
        const RecorderBin& a = got.Bins()[g];
        const RecorderBin& b = want.Bins()[g];
        ASSERT_EQ(a.weight, b.weight) << "bin " << g;
        ASSERT_EQ(a.weightedSum, b.weightedSum) << "bin " << g;
        ASSERT_EQ(a.smallest, b.smallest) << "bin " << g;
        ASSERT_EQ(a.largest, b.largest) << "bin " << g;
        ASSERT_EQ(a.firstTime, b.firstTime) << "bin " << g;
        ASSERT_EQ(a.firstIndex, b.firstIndex) << "bin " << g;
    }
}
