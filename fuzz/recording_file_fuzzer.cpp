// libFuzzer program of the recording file harness.
#include "fuzz/harnesses/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzRecordingFile(data, size);
}
