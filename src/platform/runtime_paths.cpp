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
        const passwd* pw = getpwuid(geteuid());
        base = std::string("/tmp/runtime-") + (pw ? pw->pw_name : std::to_string(geteuid()));
    }
    return base + "/q5vrkd/ports";
}
