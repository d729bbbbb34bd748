// libFuzzer program of the settings values harness.
#include "fuzz/harnesses/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzSettingsValues(data, size);
}
