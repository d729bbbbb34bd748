#include "platform/port_map.h"

#include "platform/runtime_paths.h"
#include "platform/tcp_serial_line.h"

#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

struct PortMap {
    std::mutex mutex;
    std::vector<std::string> paths; // number n is paths[n - 1]
    std::unordered_map<std::string, int> numbers;
};

PortMap& Map()
{
    static PortMap map;
    return map;
}

} // namespace

std::string PortNameForPath(const std::string& path)
{
    namespace fs = std::filesystem;
    if (path.empty() || IsRemotePortName(path))
        return path;
    const fs::path virtualFolder = fs::path(VirtualPortFolder()).lexically_normal();
    fs::path current = path;
    bool followed = false;
    for (int hop = 0; hop < 40; ++hop) { // as many links as the kernel follows
        if (current.lexically_normal().parent_path() == virtualFolder)
            break;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec)) || ec)
            break;
        const fs::path target = fs::read_symlink(current, ec);
        if (ec)
            break;
        current =
            (target.is_absolute() ? target : current.parent_path() / target).lexically_normal();
        followed = true;
    }
    return followed ? current.string() : path;
}

int PortNumberForPath(const std::string& given)
{
    if (given.empty())
        return 0;
    const std::string path = PortNameForPath(given);
    PortMap& map = Map();
    std::lock_guard lock(map.mutex);
    const auto [it, added] = map.numbers.try_emplace(path, static_cast<int>(map.paths.size()) + 1);
    if (added)
        map.paths.push_back(path);
    return it->second;
}

std::optional<std::string> PortPathForNumber(int number)
{
    PortMap& map = Map();
    std::lock_guard lock(map.mutex);
    if (number < 1 || static_cast<size_t>(number) > map.paths.size())
        return std::nullopt;
    return map.paths[static_cast<size_t>(number) - 1];
}

std::unique_ptr<SerialLine> OpenPortLine(const std::string& name, const Event* cancel,
                                         SerialOpenFailure* failure)
{
    if (IsRemotePortName(name))
        return OpenTcpSerialLine(name, cancel, failure);
    return OpenSerialLine(name, cancel, failure);
}
