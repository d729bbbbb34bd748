#include "fuzz/harnesses/fuzz_harness.h"

#include <array>
#include <cstdio>
#include <cstdlib>

std::span<const FuzzHarness> FuzzHarnesses()
{
    static constexpr std::array<FuzzHarness, 5> harnesses{{
        {"received_frame", FuzzReceivedFrame},
        {"identify_answers", FuzzIdentifyAnswers},
        {"recording_file", FuzzRecordingFile},
        {"parameter_file", FuzzParameterFile},
        {"settings_values", FuzzSettingsValues},
    }};
    return harnesses;
}

void FuzzCheck(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
