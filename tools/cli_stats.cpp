#include "tools/cli_stats.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "device/device_manager.h"
#include "device/device_transactions.h"
#include "device/link_health.h"
#include "tools/cli_json_reports.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollPeriod = std::chrono::milliseconds(40);
constexpr auto kPrintPeriod = std::chrono::seconds(1);

std::string Ms(std::chrono::microseconds us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(us.count()) / 1000.0);
    return text;
}

std::string UtcNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms));
    return text;
}

} // namespace

std::string StatsLine(const StatsTarget& target, const std::string& utcTime)
{
    const DeviceManager* manager = target.record->Manager();
    const LinkHealth h = manager ? manager->RecordHealth(target.record->Address()) : LinkHealth{};
    const LinkCounts& c = h.counts;
    std::string line = utcTime + "\t" + target.name;
    line += "\texchanges=" + std::to_string(c.exchanges);
    line += "\ttimeouts=" + std::to_string(c.timeouts);
    line += "\tchecksum=" + std::to_string(c.checksumFailures);
    line += "\tshort=" + std::to_string(c.shortFrames);
    line += "\techo=" + std::to_string(c.echoMismatches);
    line += "\tresyncs=" + std::to_string(c.resyncs);
    line += "\tstale=" + std::to_string(c.staleAnswers);
    line += "\tlatency_ms=" +
            (h.latencySamples == 0
                 ? std::string("-")
                 : Ms(h.latencyMin) + "/" + Ms(h.latencyMedian) + "/" + Ms(h.latencyMax));
    line += "\tlast_ms=" +
            (h.lastGoodAge.count() < 0 ? std::string("-") : std::to_string(h.lastGoodAge.count()));
    line += std::string("\tin_step=") + (h.outOfStep ? "no" : "yes");
    return line;
}

std::string StatsJson(const StatsTarget& target, const std::string& utcTime)
{
    const DeviceManager* manager = target.record->Manager();
    JsonWriter json;
    json.BeginObject().Field("time", utcTime).Field("device", target.name).Key("health");
    WriteLinkHealthJson(json,
                        manager ? manager->RecordHealth(target.record->Address()) : LinkHealth{});
    return json.EndObject().Text();
}

int RunStats(const std::vector<StatsTarget>& targets, long long rounds,
             const volatile std::sig_atomic_t& interrupted, bool json)
{
    auto deadline = Clock::now();
    auto nextPrint = deadline + kPrintPeriod;
    long long printed = 0;
    while (!interrupted && (rounds == 0 || printed < rounds)) {
        for (const StatsTarget& target : targets) {
            if (Failed(PollDevice(*target.record))) {
                std::fprintf(stderr, "q5vrkd-cli: the line to %s was lost\n", target.name.c_str());
                return 1;
            }
        }
        const auto now = Clock::now();
        if (now >= nextPrint) {
            const std::string time = UtcNow();
            for (const StatsTarget& target : targets)
                std::printf("%s\n",
                            (json ? StatsJson(target, time) : StatsLine(target, time)).c_str());
            std::fflush(stdout);
            ++printed;
            nextPrint += kPrintPeriod;
        }
        // Polls on fixed deadlines; one that ran late starts the next period from now.
        deadline += kPollPeriod;
        if (deadline < now)
            deadline = now;
        std::this_thread::sleep_until(deadline);
    }
    return 0;
}
