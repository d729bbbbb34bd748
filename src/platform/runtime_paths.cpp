#include "platform/runtime_paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

std::string VirtualPortFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    if (runtime && *runtime) {
        base = runtime;
    } else {
        // getpwuid_r: any thread may ask (the scan's port numbering does).
        passwd entry{};
        passwd* pw = nullptr;
        char buffer[1024];
        const bool named = getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &pw) == 0 && pw;
        base = std::string("/tmp/runtime-") + (named ? pw->pw_name : std::to_string(geteuid()));
    }
    return base + "/q5vrkd/ports";
}
