// q5vrkd-cli stats: the link health of one device or of every device found, watched while the
// devices are polled as the main window polls its selected device.
#pragma once

#include <csignal>
#include <string>
#include <vector>

class DeviceRecord;

struct StatsTarget {
    DeviceRecord* record = nullptr;
    std::string name; // as printed: the serial number, or PORT:ADDRESS
};

// One line of the health of `target`, tab-separated: UTC time, name, then key=value fields
// (exchanges, timeouts, checksum, short, echo, resyncs, stale, latency_ms min/median/max,
// last_ms, in_step).
std::string StatsLine(const StatsTarget& target, const std::string& utcTime);

// The same as one JSON object: {"time":T,"device":NAME,"health":{...}} with the health as
// WriteLinkHealthJson writes it.
std::string StatsJson(const StatsTarget& target, const std::string& utcTime);

// Polls every target every 40 ms and prints StatsLine for each once a second, `rounds` times
// (0: until `interrupted` is set). Returns the exit status: 0, or 1 when a target's line was
// lost (with a message on stderr).
// With json, each line is StatsJson's object.
int RunStats(const std::vector<StatsTarget>& targets, long long rounds,
             const volatile std::sig_atomic_t& interrupted, bool json = false);
