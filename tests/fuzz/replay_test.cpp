// Runs every input kept for the fuzzing harnesses (the seed corpora and the inputs that once
// found a fault) through the same entry functions as the fuzzers. A harness ends the process
// when one of its checks fails, so a failing input shows up as a crashed test named after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz/harnesses/fuzz_harness.h"

// Under ASan an allocation that the system would refuse (a length from a settings file that Qt's
// parser trusts) returns null, as it does in the plain program, instead of ending the replay;
// ASAN_OPTIONS in the environment still sets every other option (and can set this one back).
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> InputsOf(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> Contents(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

class FuzzReplay : public ::testing::TestWithParam<FuzzHarness> {};

TEST_P(FuzzReplay, EveryKeptInputPassesItsChecks)
{
    const FuzzHarness harness = GetParam();
    const fs::path root = Q5_FUZZ_DIR;
    const std::vector<fs::path> seeds = InputsOf(root / "corpus" / harness.name);
    const std::vector<fs::path> regressions = InputsOf(root / "regressions" / harness.name);
    // Without seeds the fuzzer starts blind and this test replays nothing.
    EXPECT_FALSE(seeds.empty()) << "no seed inputs for " << harness.name;

    for (const std::vector<fs::path>* list : {&seeds, &regressions}) {
        for (const fs::path& file : *list) {
            SCOPED_TRACE(file.string());
            const std::vector<uint8_t> bytes = Contents(file);
            EXPECT_EQ(harness.run(bytes.data(), bytes.size()), 0);
        }
    }
    std::cout << harness.name << ": replayed " << seeds.size() + regressions.size() << " inputs ("
              << seeds.size() << " seeds, " << regressions.size() << " regressions)\n";
    RecordProperty("replayed", static_cast<int>(seeds.size() + regressions.size()));
}

// Inputs the harnesses must take without a file to read: nothing at all, and a single byte.
TEST_P(FuzzReplay, EmptyAndOneByteInputsPassTheirChecks)
{
    const FuzzHarness harness = GetParam();
    const uint8_t one[1] = {0xFF};
    EXPECT_EQ(harness.run(nullptr, 0), 0);
    EXPECT_EQ(harness.run(one, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzReplay,
                         ::testing::ValuesIn(FuzzHarnesses().begin(), FuzzHarnesses().end()),
                         [](const ::testing::TestParamInfo<FuzzHarness>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
