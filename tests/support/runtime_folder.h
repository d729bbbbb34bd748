// Points XDG_RUNTIME_DIR at a folder of the test's own for the scope's lifetime, and back at the
// value it had (or unset) afterwards.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/temp_folder.h"

class ScopedRuntimeDir {
public:
    // A fresh temporary folder, removed afterwards.
    ScopedRuntimeDir();
    // `folder`, which the caller owns and makes when the test needs it there.
    explicit ScopedRuntimeDir(const std::filesystem::path& folder);
    ~ScopedRuntimeDir();
    ScopedRuntimeDir(const ScopedRuntimeDir&) = delete;
    ScopedRuntimeDir& operator=(const ScopedRuntimeDir&) = delete;

    const std::string& Path() const { return path_; }

private:
    void Point();

    std::unique_ptr<TempFolder> owned_;
    std::string path_;
    std::optional<std::string> old_;
};
