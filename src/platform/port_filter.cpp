#include "platform/port_filter.h"

#include <fnmatch.h>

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

bool IsPortExcluded(const std::string& path, const std::vector<std::string>& patterns)
{
    if (patterns.empty())
        return false;
    const std::string node = ResolveDeviceNode(path);
    for (const std::string& pattern : patterns) {
        if (fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0 ||
            fnmatch(pattern.c_str(), node.c_str(), FNM_PATHNAME) == 0)
            return true;
    }
    return false;
}
