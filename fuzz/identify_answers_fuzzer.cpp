// libFuzzer program of the identify answers harness.
#include "fuzz/harnesses/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzIdentifyAnswers(data, size);
}
