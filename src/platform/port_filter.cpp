#include "platform/port_filter.h"

#include <fnmatch.h>
#include <glob.h>

#include "platform/port_lock.h"

std::vector<std::string> ParsePortPatterns(std::string_view text)
{
    std::vector<std::string> patterns;
    while (!text.empty()) {
        const size_t semicolon = text.find(';');
        std::string_view piece = text.substr(0, semicolon);
        text =
            semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
        const size_t first = piece.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos)
            continue;
        piece = piece.substr(first, piece.find_last_not_of(" \t\r\n") - first + 1);
        patterns.emplace_back(piece);
    }
    return patterns;
}

namespace {

// True when a name the pattern finds on disk leads to the device node: a pattern over the links
// udev makes ("/dev/serial/by-id/*GPS*") names the port they point to.
bool LinksTo(const std::string& pattern, const std::string& node)
{
    glob_t found{};
    bool links = false;
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc && !links; ++i)
            links = ResolveDeviceNode(found.gl_pathv[i]) == node;
    }
    globfree(&found);
    return links;
}

} // namespace

bool IsPortExcluded(const std::string& path, const std::vector<std::string>& patterns)
{
    if (patterns.empty())
        return false;
    const std::string node = ResolveDeviceNode(path);
    for (const std::string& pattern : patterns) {
        if (fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0 ||
            fnmatch(pattern.c_str(), node.c_str(), FNM_PATHNAME) == 0 || LinksTo(pattern, node))
            return true;
    }
    return false;
}
