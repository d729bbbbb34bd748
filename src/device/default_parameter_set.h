// The built-in default parameter set and the program's resources it is found among.
//
// The program carries its resources in a compiled table, each found by type and identifier. The
// default set is the resource of type "DEVPARMS" with identifier 100: a parameter file image of
// 768 bytes (header and two blocks) built from the readable definition in
// default_parameter_set.cpp. Resources are read-only; a loader copies their bytes.
//
// Threads: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "device/device_manager.h"
#include "platform/result.h"

inline constexpr std::string_view kDefaultParameterSetType = "DEVPARMS";
inline constexpr int32_t kDefaultParameterSetId = 100;
inline constexpr size_t kDefaultParameterSetSize = 768;

struct ProgramResource {
    std::string_view type;
    int32_t id = 0;
    std::span<const uint8_t> data;
};

// A table of resources: the program's own (ProgramModule), or one a test makes.
class ResourceModule {
public:
    explicit ResourceModule(std::vector<ProgramResource> resources)
        : resources_(std::move(resources))
    {
    }
    // The bytes of the resource of this type (compared exactly) and identifier; nullopt when the
    // module has none.
    std::optional<std::span<const uint8_t>> FindResource(std::string_view type, int32_t id) const;

private:
    std::vector<ProgramResource> resources_;
};

// The program's own resources (the default parameter set).
const ResourceModule& ProgramModule();

// The 768 bytes of the default set.
std::span<const uint8_t> DefaultParameterSet();

// Finds the DEVPARMS resource 100 in the module and applies a copy of it to the record
// (ApplyParameterImage). E_HANDLE when the record has no manager; E_FAIL when the resource is
// missing or its stamp is wrong; else the result of WriteAllParameters.
Result LoadDefaultParameters(DeviceRecord& record, const ResourceModule& module = ProgramModule());
