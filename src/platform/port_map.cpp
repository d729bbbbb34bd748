#include "platform/port_map.h"

#include "platform/tcp_serial_line.h"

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

int PortNumberForPath(const std::string& path)
{
    if (path.empty())
        return 0;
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
