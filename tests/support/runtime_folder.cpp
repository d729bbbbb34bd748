#include "tests/support/runtime_folder.h"

#include <cstdlib>

ScopedRuntimeDir::ScopedRuntimeDir()
    : owned_(std::make_unique<TempFolder>("q5-test-runtime")), path_(owned_->Path().string())
{
    Point();
}

ScopedRuntimeDir::ScopedRuntimeDir(const std::filesystem::path& folder) : path_(folder.string())
{
    Point();
}

void ScopedRuntimeDir::Point()
{
    if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
        old_ = old;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

ScopedRuntimeDir::~ScopedRuntimeDir()
{
    if (old_)
        ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}
