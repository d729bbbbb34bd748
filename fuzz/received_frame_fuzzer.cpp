// libFuzzer program of the received frame harness.
#include "fuzz/harnesses/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzReceivedFrame(data, size);
}
