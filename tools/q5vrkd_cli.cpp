// q5vrkd-cli: the command-line companion of q5vrkd. It finds the devices with the program's own
// scan, reads and writes their parameters and watches their values, one command per run, so
// that set-up and checks of many devices can be scripted.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/day_number.h"
#include "base/whole_file.h"
#include "cli_params_report.h"
#include "device/default_parameter_set.h"
#include "device/device_list.h"
#include "device/device_manager.h"
#include "device/device_transactions.h"
#include "device/parameter_file.h"
#include "device/worker_thread.h"
#include "params/block_fields.h"
#include "params/channel_parameter_block.h"
#include "platform/byte_order.h"
#include "platform/port_enumeration.h"
#include "platform/port_lock.h"
#include "platform/port_map.h"
#include "platform/result.h"
#include "platform/serial_line.h"
#include "platform/tcp_serial_line.h"
#include "platform/text_codec.h"
#include "recorder/recorder_channels.h"
#include "recorder/recording_file.h"
#include "recorder/recording_report.h"
#include "tools/cli_journal.h"
#include "tools/cli_json.h"
#include "tools/cli_json_reports.h"
#include "tools/cli_session.h"
#include "tools/cli_stats.h"
#include "tools/cli_words.h"

#include "q5vrkd_version.h"

namespace {

constexpr const char* kProgram = "q5vrkd-cli";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The main window polls the selected device on this period.
constexpr auto kPollPeriod = std::chrono::milliseconds(40);
// A watch gives up after this long without an answer.
constexpr auto kWatchSilenceLimit = std::chrono::seconds(2);

constexpr const char* kHelp =
    R"(Usage: q5vrkd-cli COMMAND [ARGUMENTS]

Configures and checks the devices of the Q5-VRKD family on the serial ports, with the same
scan and device conversations as q5vrkd. Each command runs one scan or opens one port.

Commands:
  ports                      the serial ports: number, name, state (ok, or why it cannot be
                             opened), description, /dev/serial/by-id name
  scan [--names] [--port PORT]... [--exclude GLOB]...
                             the device list, one line per device, as q5vrkd lists it
                             (and the port's by-id name after a tab);
                             --names prints only the serial numbers, each once; --port scans
                             only the ports named, --exclude never opens a port whose name or
                             device node matches the glob (a printer, a GPS, a modem); a port
                             that cannot be opened is named on stderr with the reason, and with
                             no device found that makes the status 1
  info DEVICE                identity, version, channel count, line mode, and the health of
                             the link to the device and of its line
  params DEVICE              every channel's parameter block, field by field
  save-params DEVICE FILE    saves the device's parameter set to a parameter file (.vrkd)
  load-params DEVICE FILE    loads a parameter file into the device and writes it at once
  defaults DEVICE            loads the built-in default parameter set into the device
  store DEVICE               makes the device store its parameters permanently
  calibrate DEVICE CHANNEL VALUE
                             calibrates a channel (0, 1, ...) against a reference value
  stats [DEVICE] [--count N] polls the device (without DEVICE: every device found) every
                             40 ms and prints one line per device each second: UTC time,
                             the device, then its link health as key=value fields (exchanges,
                             timeouts, checksum, short, echo, resyncs, stale, latency_ms
                             min/median/max, last_ms since the last good answer, in_step);
                             N rounds, or until interrupted
  watch DEVICE [--count N]   polls the device every 40 ms and prints one line per answer:
                             UTC time, then per channel its value and its switching outputs
                             (bit 0 output 1, bit 1 output 2), tab-separated; N lines, or
                             until interrupted
  rec-info FILE              a recording file (.rec): its times, and per channel its slot,
                             identity, scale name and unit, sample count, first and last time
  rec-export FILE [--channel N]
                             the recording as CSV on stdout: local date and time with
                             milliseconds, then each channel's value (or channel N's only);
                             one row per sample time, empty where a channel has no sample;
                             samples whose time is damaged (NaN, infinite, off the calendar)
                             are skipped and counted on stderr
  history [DEVICE] [--since TIME] [--json]
                             the journal's change sets, newest first, each with its writes in
                             words: channel, field, old -> new value, outcome
  undo DEVICE [--to TIME | --change ID] [--force]
                             writes back what the last change set (every one since TIME, or
                             change set ID) changed; a piece the device changed since is left
                             alone and named (exit 1) unless --force
  backup DEVICE              keeps the device's parameter set in the journal
  restore DEVICE --backup TIME
                             writes back the newest backup kept at or before TIME
  diff DEVICE (FILE | --defaults | --backup TIME | DEVICE2) [--json]
                             every parameter field that differs, with both values; exit 0
                             when nothing differs, 1 when something does, 2 on trouble;
                             diff FILE --all: one table of the devices' differing fields
  apply FILE (DEVICE... | --all) [--type TYPE] [--verify] [--json]
                             loads a parameter file onto each device (of its type, or TYPE);
                             --verify reads every block back; one line per device: ok,
                             failed: ..., skipped: ...; exit 1 when any failed

A recording or parameter file of which a part could not be loaded (a chunk or block cut short,
damaged, beyond the device's channels) is named on stderr; one of which nothing loads fails.

DEVICE is a serial number as the scan lists it, or PORT:ADDRESS with the port's name as listed
and the bus address (a direct line answers at 252), e.g. /dev/ttyUSB0:252 or
rfc2217://cabinet-7:2000:1. A symlink to a port, such as its /dev/serial/by-id name, names that
port here and in scan's --port and --exclude.
TIME is ISO 8601, 2026-12-18T14:00:00Z (UTC), or local time without a zone.

Every write of load-params, defaults, store, calibrate, undo, restore and apply is kept in the
journal, $XDG_STATE_HOME/q5vrkd/journal.sqlite, one change set per command and device.

Options:
  --remote URL               also a port on a network device server, listed and scanned as
                             a local one: rfc2217://HOST:PORT (telnet with RFC 2217 port
                             control) or tcp://HOST:PORT (raw, the server's port already at
                             38400 8N1); repeatable

  --json                     (ports, scan, info, params, stats, watch, rec-info) the output
                             as JSON: one document, or for stats and watch one object a line;
                             the fields are listed in the manual page q5vrkd-cli(1)
  --header                   (ports, watch) a heading line over the tab-separated lines

  --verbose                  the result code (E_FAIL, ...) after the words of a failure

Options: --help (this text), --version (the program's version).

Exit status: 0 success, 1 failure (a one-line message on stderr), 2 usage error; watch and
stats ended by a signal: 128 + the signal (130 for SIGINT, 143 for SIGTERM).
)";

volatile std::sig_atomic_t interrupted = 0;

// The ports of --remote, in the order given.
std::vector<std::string> remotePorts;
// --json: the command's output as JSON; --header: a heading line over tab-separated output.
bool jsonOutput = false;
bool headerLine = false;
// --verbose: result codes (E_FAIL, ...) after the words of a failure.
bool verbose = false;

std::vector<SerialPortInfo> ListPorts()
{
    PortEnumerationOptions options;
    options.remotePorts = remotePorts;
    return EnumerateSerialPorts(options, static_cast<size_t>(kMaxScanPorts));
}

void OnInterrupt(int signal)
{
    interrupted = signal;
}

// The exit status of a run that the signal in `interrupted` ended (128 + the signal, as a shell
// reports it), so that a --count run cut short differs from a complete one; else `status`.
int InterruptedStatus(int status)
{
    return status == 0 && interrupted != 0 ? 128 + interrupted : status;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return kExitFailure;
}

int Usage(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, message.c_str(), kProgram);
    return kExitUsage;
}

std::string OpenFailureText(const SerialOpenFailure& failure, bool remote = false)
{
    if (remote && failure.reason == SerialOpenError::Missing)
        return std::string("cannot connect") +
               (failure.error != 0 ? std::string(" (") + std::strerror(failure.error) + ")" : "");
    if (remote && failure.reason == SerialOpenError::Busy)
        return "refused by the server (port busy)";
    if (remote && failure.reason == SerialOpenError::NotSerial)
        return failure.error == EINVAL
                   ? "not a remote port (rfc2217://HOST:PORT or tcp://HOST:PORT)"
                   : "the server does not set up its port (RFC 2217)";
    if (failure.reason == SerialOpenError::NoPermission)
        return "no permission (is the user in the port's group, e.g. dialout?)";
    if (failure.reason == SerialOpenError::Busy)
        return failure.holder.pid > 0 ? PortHolderText(failure.holder) : "port busy";
    if (failure.reason == SerialOpenError::Missing)
        return "no such port";
    std::string text = SerialOpenErrorText(failure.reason);
    if (failure.error != 0)
        text += std::string(" (") + std::strerror(failure.error) + ")";
    return text;
}

std::string Number(float value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end.ptr);
}

bool ParseInt(std::string_view text, long long low, long long high, long long& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low &&
           value <= high;
}

bool ParseFloat(std::string_view text, float& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

const char* LineModeText(LineMode mode)
{
    switch (mode) {
    case LineMode::Direct: return "direct";
    case LineMode::Bus: return "bus";
    case LineMode::Undetected: break;
    }
    return "undetected";
}

LinkCounts CountsOf(const DeviceRecord& record)
{
    const DeviceManager* manager = record.Manager();
    return manager ? manager->RecordHealth(record.Address()).counts : LinkCounts{};
}

// Why an exchange with the device failed with `result`, in words; `before` are the link's
// counts from before it.
std::string Why(const DeviceRecord& record, const LinkCounts& before, Result result)
{
    return ExchangeFailureText(result, before, CountsOf(record), verbose);
}

// Runs one scan and fills the list as the main window does, over the ports of the computer and
// those of --remote unless the caller chose the ports itself. Returns 0 or an exit status.
int RunOneScan(WorkerThread& scan, MemoryDeviceList& list, bool portsChosen = false)
{
    if (!remotePorts.empty() && !portsChosen)
        scan.SetPortSource(ListPorts);
    if (Failed(scan.CreateScan(nullptr)))
        return Fail("the scan could not be started");
    scan.WaitScan();
    scan.FillDeviceList(list);
    return 0;
}

// The ports the scan could not open although they are there, for messages.
std::string UnopenedPorts(const WorkerThread& scan)
{
    std::string text;
    for (const PortOpenProblem& problem : scan.PortsNotOpened()) {
        if (problem.failure.reason == SerialOpenError::Missing)
            continue;
        text += text.empty() ? "" : "; ";
        text += problem.path + ": " + OpenFailureText(problem.failure);
    }
    return text;
}

// Splits PORT:ADDRESS at the last colon; false when the text is not of that form.
bool SplitPortAddress(const std::string& text, std::string& port, int& address)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    long long value = 0;
    if (!ParseInt(std::string_view(text).substr(colon + 1), 0, kRecordCount - 1, value))
        return false;
    port = text.substr(0, colon);
    address = static_cast<int>(value);
    return true;
}

int OpenDevice(const std::string& name, Session& session)
{
    session.name = name;
    std::string port;
    int address = 0;
    if (SplitPortAddress(name, port, address)) {
        session.manager = std::make_unique<DeviceManager>();
        DeviceManager& manager = *session.manager;
        manager.InitDeviceManager(session.scan.get(), PortNumberForPath(port));
        if (Failed(manager.IsPortOpen()))
            return Fail(port + ": " +
                        OpenFailureText(manager.OpenFailure(), IsRemotePortName(port)));
        if (manager.GetLineMode() == LineMode::Undetected)
            return Fail(port + ": the line was lost");
        DeviceRecord& record = manager.Record(address);
        ResetRecord(record, &manager, address);
        const LinkCounts before = CountsOf(record);
        const Result identified = IdentifyDevice(record);
        if (Failed(identified)) {
            std::string message =
                AnsweredNothing(identified, before, CountsOf(record))
                    ? "no answer from " + name + " within " + std::to_string(kAnswerTimeoutMs) +
                          " ms" + (verbose ? std::string(" (") + ResultName(identified) + ")" : "")
                    : name + " did not identify itself: " + Why(record, before, identified);
            if (manager.GetLineMode() == LineMode::Direct && address != kDirectAddress)
                message += "; a direct line answers at 252 only";
            return Fail(message);
        }
        session.record = &record;
        return 0;
    }

    MemoryDeviceList list;
    if (const int status = RunOneScan(*session.scan, list))
        return status;
    const std::u16string serial = FromUtf8(name);
    int matches = 0;
    for (const MemoryDeviceList::Line& line : list.Lines()) {
        if (line.record && line.record->SerialNumber() == serial) {
            session.record = line.record;
            ++matches;
        }
    }
    if (matches > 1)
        return Fail("ambiguous device: " + name + " is listed " + std::to_string(matches) +
                    " times; name it by PORT:ADDRESS");
    if (matches == 0) {
        std::string message = "no such device: " + name;
        if (const std::string unopened = UnopenedPorts(*session.scan); !unopened.empty())
            message += " (not opened: " + unopened + ")";
        return Fail(message);
    }
    return 0;
}

// Reads every channel's parameters, which the parameter-set commands start from.
int Refresh(Session& session)
{
    const LinkCounts before = CountsOf(*session.record);
    const Result refreshed = RefreshDevice(*session.record);
    if (Failed(refreshed))
        return Fail("cannot read the parameters of " + session.name + ": " +
                    Why(*session.record, before, refreshed));
    cli::DeviceRead(*session.record);
    return 0;
}

// A real port's /dev/serial/by-id name; empty for others.
std::string StableNameOf(const SerialPortInfo& info)
{
    return info.isVirtual || info.isRemote ? std::string() : StablePortName(info.path);
}

// The stable name of the port a scanned device is on, found in the port list.
std::string StableNameOfPort(const std::vector<SerialPortInfo>& ports, const std::string& path)
{
    for (const SerialPortInfo& info : ports)
        if (info.path == path)
            return StableNameOf(info);
    return {};
}

int CommandPorts()
{
    const PortCheckScope portChecks; // one look at the other processes for all ports
    JsonWriter json;
    json.BeginArray();
    if (headerLine)
        std::printf("number\tpath\tstate\tdescription\tstable_name\n");
    for (const SerialPortInfo& info : ListPorts()) {
        SerialOpenFailure failure;
        const bool opened = OpenPortLine(info.path, nullptr, &failure) != nullptr;
        if (jsonOutput) {
            json.BeginObject()
                .Field("number", PortNumberForPath(info.path))
                .Field("path", info.path)
                .Field("ok", opened)
                .Field("state",
                       opened ? std::string("ok") : OpenFailureText(failure, info.isRemote))
                .Field("description", info.description)
                .Field("virtual", info.isVirtual)
                .Field("remote", info.isRemote)
                .Key("stable_name");
            if (const std::string stable = StableNameOf(info); !stable.empty())
                json.String(stable);
            else
                json.Null();
            json.EndObject();
            continue;
        }
        std::string line = std::to_string(PortNumberForPath(info.path)) + "\t" + info.path + "\t" +
                           (opened ? std::string("ok") : OpenFailureText(failure, info.isRemote));
        const std::string stable = StableNameOf(info);
        if (!info.description.empty() || !stable.empty())
            line += "\t" + TerminalText(FromUtf8(info.description));
        if (!stable.empty())
            line += "\t" + TerminalText(FromUtf8(stable));
        std::printf("%s\n", line.c_str());
    }
    if (jsonOutput)
        std::printf("%s\n", json.EndArray().Text().c_str());
    return 0;
}

// scan's options: --names, --port PORT and --exclude GLOB (also --port=PORT, --exclude=GLOB),
// the last two repeatable. Returns 0 or the usage status.
int ParseScanOptions(const std::vector<std::string>& args, bool& names,
                     std::vector<std::string>& ports, std::vector<std::string>& excluded)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--names") {
            names = true;
            continue;
        }
        std::vector<std::string>* into = nullptr;
        std::string value;
        for (auto [option, list] :
             {std::pair{"--port", &ports}, std::pair{"--exclude", &excluded}}) {
            const std::string name = option;
            if (a == name && i + 1 < args.size()) {
                into = list;
                value = args[++i];
            } else if (a.rfind(name + "=", 0) == 0) {
                into = list;
                value = a.substr(name.size() + 1);
            }
        }
        if (!into || value.empty())
            return Usage("scan takes --names, --port PORT and --exclude GLOB only: " + a);
        into->push_back(value);
    }
    return 0;
}

// The scan as one document: {"devices":[...],"not_opened":[{"port":P,"reason":R},...]}, each
// device {"serial":S,"type":T,"port":P,"address":A,"stable_name":N,"line":L} (a list line without
// a device has serial, type, port, address and stable_name null; stable_name is null also for a
// port without a /dev/serial/by-id name); with names, "devices" holds the serial numbers only.
void PrintScanJson(const MemoryDeviceList& list, bool names,
                   const std::vector<PortOpenProblem>& problems,
                   const std::vector<SerialPortInfo>& ports)
{
    JsonWriter json;
    json.BeginObject().Key("devices").BeginArray();
    std::vector<std::u16string> printed;
    for (const MemoryDeviceList::Line& line : list.Lines()) {
        const DeviceRecord* record = line.record;
        if (names) {
            if (!record || record->SerialNumber().empty() ||
                std::find(printed.begin(), printed.end(), record->SerialNumber()) != printed.end())
                continue;
            printed.push_back(record->SerialNumber());
            json.String(ToUtf8(record->SerialNumber()));
            continue;
        }
        json.BeginObject();
        if (record) {
            const DeviceRecordData data = record->Snapshot();
            json.Field("serial", ToUtf8(data.serialNumber))
                .Field("type", ToUtf8(data.typeName))
                .Field("port", record->Manager() ? record->Manager()->PortName() : std::string())
                .Field("address", record->Address())
                .Key("stable_name");
            const std::string stable =
                record->Manager() ? StableNameOfPort(ports, record->Manager()->PortName()) : "";
            if (stable.empty())
                json.Null();
            else
                json.String(stable);
        } else {
            for (const char* key : {"serial", "type", "port", "address", "stable_name"})
                json.Key(key).Null();
        }
        json.Field("line", ToUtf8(line.text)).EndObject();
    }
    json.EndArray().Key("not_opened").BeginArray();
    for (const PortOpenProblem& problem : problems)
        json.BeginObject()
            .Field("port", problem.path)
            .Field("reason", OpenFailureText(problem.failure, IsRemotePortName(problem.path)))
            .EndObject();
    std::printf("%s\n", json.EndArray().EndObject().Text().c_str());
}

int CommandScan(bool names, const std::vector<std::string>& ports,
                const std::vector<std::string>& excluded)
{
    WorkerThread scan;
    if (!ports.empty()) {
        scan.SetPortSource([ports] {
            std::vector<SerialPortInfo> infos;
            for (const std::string& port : ports)
                infos.push_back({port, {}, false});
            return infos;
        });
    }
    scan.SetExcludedPorts(excluded);
    MemoryDeviceList list;
    if (const int status = RunOneScan(scan, list, !ports.empty()))
        return status;
    if (scan.Ports().empty())
        return Fail(excluded.empty() ? "no serial port found" : "no serial port left to scan");
    const std::vector<PortOpenProblem> problems = scan.PortsNotOpened();
    const std::vector<SerialPortInfo> portList = ListPorts();
    if (jsonOutput)
        PrintScanJson(list, names, problems, portList);
    std::vector<std::u16string> printed;
    for (const MemoryDeviceList::Line& line : list.Lines()) {
        if (jsonOutput)
            break;
        if (!names) {
            const std::string stable =
                line.record && line.record->Manager()
                    ? StableNameOfPort(portList, line.record->Manager()->PortName())
                    : std::string();
            std::printf("%s%s\n", TerminalText(line.text).c_str(),
                        stable.empty() ? "" : ("\t" + TerminalText(FromUtf8(stable))).c_str());
            continue;
        }
        // The names a DEVICE argument takes, for scripts and the shell's completion.
        if (!line.record)
            continue;
        const std::u16string serial = line.record->SerialNumber();
        if (serial.empty() || std::find(printed.begin(), printed.end(), serial) != printed.end())
            continue;
        printed.push_back(serial);
        std::printf("%s\n", TerminalText(serial).c_str());
    }
    for (const PortOpenProblem& problem : problems)
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, problem.path.c_str(),
                     OpenFailureText(problem.failure, IsRemotePortName(problem.path)).c_str());
    // Nothing found where a port stayed closed: the device may be behind that port.
    return list.Lines().empty() && !problems.empty() ? kExitFailure : 0;
}

int CommandInfo(Session& session)
{
    DeviceRecordData data = session.record->Snapshot();
    UpdateChannelCount(data);
    const DeviceManager* manager = session.record->Manager();
    if (jsonOutput) {
        JsonWriter json;
        json.BeginObject()
            .Field("serial_number", ToUtf8(data.serialNumber))
            .Field("type_name", ToUtf8(data.typeName))
            .Key("version")
            .BeginArray()
            .Integer(data.deviceInfo.VersionMajor())
            .Integer(data.deviceInfo.VersionMinor())
            .Integer(data.deviceInfo.VersionPatch())
            .EndArray()
            .Field("channels", data.channelCount)
            .Field("line_mode", LineModeText(manager->GetLineMode()))
            .Field("port", manager->PortName())
            .Field("address", session.record->Address())
            .Key("health");
        WriteLinkHealthJson(json, manager->RecordHealth(session.record->Address()));
        json.Key("line");
        WriteLinkHealthJson(json, manager->LineHealth());
        std::printf("%s\n", json.EndObject().Text().c_str());
        return 0;
    }
    std::printf("serial number: %s\n", TerminalText(data.serialNumber).c_str());
    std::printf("type name: %s\n", TerminalText(data.typeName).c_str());
    std::printf("version: V%d.%d.%d\n", data.deviceInfo.VersionMajor(),
                data.deviceInfo.VersionMinor(), data.deviceInfo.VersionPatch());
    std::printf("channels: %d\n", data.channelCount);
    std::printf("line mode: %s\n", LineModeText(manager->GetLineMode()));
    std::printf("port: %s\n", manager->PortName().c_str());
    std::printf("address: %d\n", session.record->Address());
    std::printf("%s\n", LinkHealthLines(manager->RecordHealth(session.record->Address())).c_str());
    std::printf("line: %s\n", LinkHealthText(manager->LineHealth()).c_str());
    return 0;
}

void PrintBlock(int channel, const ChannelParameterBlock& b)
{
    std::printf("[channel %d]\n", channel);
    for (const BlockField& field : BlockFields()) {
        std::string value = BlockFieldText(b, field);
        if (field.kind == BlockFieldKind::Text)
            value = TerminalText(FromUtf8(value));
        std::printf("%s = %s\n", field.name.c_str(), value.c_str());
    }
}

int CommandParams(Session& session)
{
    if (const int status = Refresh(session))
        return status;
    const DeviceRecordData data = session.record->Snapshot();
    if (jsonOutput) {
        JsonWriter json;
        json.BeginObject().Field("device", session.name).Key("channels").BeginArray();
        for (int c = 0; c < data.channelCount; ++c)
            WriteBlockJson(json, c, data.workingBlocks[static_cast<size_t>(c)]);
        std::printf("%s\n", json.EndArray().EndObject().Text().c_str());
        return 0;
    }
    for (int c = 0; c < data.channelCount; ++c)
        PrintBlock(c, data.workingBlocks[static_cast<size_t>(c)]);
    return 0;
}

int CommandSaveParams(Session& session, const std::string& file)
{
    if (const int status = Refresh(session))
        return status;
    errno = 0;
    const Result saved = SaveParameterFile(*session.record, FromUtf8(file));
    const int error = errno; // what the failed write, sync or rename met
    const std::string reason = error != 0 ? std::string(": ") + std::strerror(error) : "";
    const std::string code = verbose ? std::string(" (") + ResultName(saved) + ")" : "";
    if (saved == E_HANDLE)
        return Fail("cannot create " + file + reason + code);
    if (Failed(saved))
        return Fail(file + " was not written" + reason + code + "; an existing file is unchanged");
    std::printf("saved %s: %d channels\n", file.c_str(), session.record->ChannelCount());
    return 0;
}

int Written(Session& session, const std::string& what)
{
    const int32_t chunks =
        session.record->Read([](const DeviceRecordData& d) { return d.pendingChanges; });
    std::printf("%s: %d chunks written; 'store' makes them permanent\n", what.c_str(), chunks);
    return 0;
}

int CommandLoadParams(Session& session, const std::string& file)
{
    if (const int status = Refresh(session))
        return status;
    // Every whole block loads; a file of which no block can, says so and changes nothing.
    const ParameterFileShape shape = InspectParameterFile(file);
    const int channels = session.record->ChannelCount();
    if (shape.stampOk && BlocksLoaded(shape, channels) == 0) {
        std::string why = DroppedBlocksText(shape, channels);
        return Fail("file refused: " + file + ": no block loaded" +
                    (why.empty() ? std::string(" (the file holds none)") : ", " + why));
    }
    std::string refusal; // why the file was refused, read from the one load
    const LinkCounts before = CountsOf(*session.record);
    const Result loaded = LoadParameterFile(*session.record, FromUtf8(file), &refusal);
    if (Failed(loaded)) {
        if (!refusal.empty())
            return Fail("file refused: " + file + ": " + refusal);
        return Fail(session.name + " did not take the parameters of " + file + ": " +
                    Why(*session.record, before, loaded));
    }
    if (const std::string dropped = DroppedBlocksText(shape, channels); !dropped.empty())
        std::fprintf(stderr, "%s: warning: %s: %s\n", kProgram, file.c_str(), dropped.c_str());
    return Written(session, "loaded " + file + ": " +
                                std::to_string(BlocksLoaded(shape, channels)) + " blocks");
}

int CommandDefaults(Session& session)
{
    if (const int status = Refresh(session))
        return status;
    const LinkCounts before = CountsOf(*session.record);
    const Result loaded = LoadDefaultParameters(*session.record);
    if (Failed(loaded))
        return Fail(session.name + " did not take the default parameters: " +
                    Why(*session.record, before, loaded));
    return Written(session, "default parameters loaded");
}

int CommandStore(Session& session)
{
    const LinkCounts before = CountsOf(*session.record);
    const Result stored = StoreDeviceParameters(*session.record);
    if (Failed(stored))
        return Fail(session.name +
                    " did not store its parameters: " + Why(*session.record, before, stored));
    std::printf("parameters stored\n");
    return 0;
}

int CommandCalibrate(Session& session, int channel, float reference)
{
    DeviceRecordData data = session.record->Snapshot();
    const int count = UpdateChannelCount(data);
    if (channel >= count)
        return Fail(session.name + " has no channel " + std::to_string(channel) +
                    " (channels 0 to " + std::to_string(count - 1) + ")");
    const LinkCounts before = CountsOf(*session.record);
    const Result calibrated = CalibrateChannel(*session.record, channel, reference);
    if (Failed(calibrated))
        return Fail(session.name +
                    " did not take the calibration: " + Why(*session.record, before, calibrated));
    std::printf("channel %d calibrated to %s\n", channel, Number(reference).c_str());
    return 0;
}

std::string UtcTimeStamp(std::chrono::system_clock::time_point now)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms.count() % 1000));
    return text;
}

// The heading line of watch --header: time, then value<C> and outputs<C> per channel.
std::string WatchHeading(int channels)
{
    std::string line = "time";
    for (int c = 0; c < channels; ++c)
        line += "\tvalue" + std::to_string(c) + "\toutputs" + std::to_string(c);
    return line;
}

// One answer of watch --json: {"time":T,"channels":[{"value":V,"outputs":N},...]}.
std::string WatchJson(const DeviceRecordData& data, int channels)
{
    JsonWriter json;
    json.BeginObject()
        .Field("time", UtcTimeStamp(std::chrono::system_clock::now()))
        .Key("channels")
        .BeginArray();
    for (int c = 0; c < channels; ++c) {
        const ChannelParameterBlock& block = data.workingBlocks[static_cast<size_t>(c)];
        json.BeginObject()
            .Field("value", block.currentValue)
            .Field("outputs", (block.switchState >> 4) & 0x3)
            .EndObject();
    }
    return json.EndArray().EndObject().Text();
}

int CommandWatch(Session& session, long long count)
{
    if (const int status = Refresh(session))
        return status;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    using Clock = std::chrono::steady_clock;
    DeviceRecord& record = *session.record;
    auto deadline = Clock::now();
    auto lastAnswer = deadline;
    long long printed = 0;
    LinkCounts answered = CountsOf(record); // the counts at the last answer
    while (!interrupted && (count == 0 || printed < count)) {
        const Result polled = PollDevice(record);
        if (Failed(polled))
            return Fail("the line to " + session.name + " was lost");
        const DeviceRecordData data = record.Snapshot();
        const auto now = Clock::now();
        if (Succeeded(data.status)) {
            lastAnswer = now;
            answered = CountsOf(record);
            const int channels = std::max(data.channelCount, 1);
            if (headerLine && printed == 0)
                std::printf("%s\n", WatchHeading(channels).c_str());
            std::string line = jsonOutput ? WatchJson(data, channels)
                                          : UtcTimeStamp(std::chrono::system_clock::now());
            for (int c = 0; c < channels && !jsonOutput; ++c) {
                const ChannelParameterBlock& block = data.workingBlocks[static_cast<size_t>(c)];
                line += "\t" + Number(block.currentValue) + "\t" +
                        std::to_string((block.switchState >> 4) & 0x3);
            }
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            ++printed;
        } else if (now - lastAnswer > kWatchSilenceLimit) {
            return Fail("no answer from " + session.name + " for " +
                        std::to_string(kWatchSilenceLimit.count()) +
                        " s: " + Why(record, answered, data.status));
        }
        // Polls on fixed deadlines; one that ran late starts the next period from now.
        deadline += kPollPeriod;
        if (deadline < now)
            deadline = now;
        std::this_thread::sleep_until(deadline);
    }
    return InterruptedStatus(0);
}

// --count N of watch and stats: a number of at least 1; `shown` is the argument as given, for
// the message. 0 or the usage status.
int ParseCount(std::string_view number, const std::string& shown, long long& count)
{
    if (!ParseInt(number, 1, INT64_MAX, count))
        return Usage("--count needs a number of at least 1: " + shown);
    return 0;
}

// stats [DEVICE] [--count N]: the health of one device, or of every device one scan finds.
int CommandStats(const std::string&, const std::vector<std::string>& args)
{
    long long count = 0;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--count" && i + 1 < args.size()) {
            if (const int status = ParseCount(args[i + 1], args[i + 1], count))
                return status;
            ++i;
        } else if (args[i].rfind("--", 0) == 0 || !rest.empty()) {
            return Usage("stats takes [DEVICE] [--count N]");
        } else {
            rest.push_back(args[i]);
        }
    }
    Session session;
    std::vector<StatsTarget> targets;
    MemoryDeviceList list;
    if (!rest.empty()) {
        if (const int status = OpenDevice(rest[0], session))
            return status;
        targets.push_back({session.record, rest[0]});
    } else {
        if (const int status = RunOneScan(*session.scan, list))
            return status;
        for (const MemoryDeviceList::Line& line : list.Lines())
            if (line.record)
                targets.push_back({line.record, ToUtf8(line.record->SerialNumber())});
        if (targets.empty())
            return Fail("no device found");
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return InterruptedStatus(RunStats(targets, count, interrupted, jsonOutput));
}

// The arguments of a command on one device: args[0] names the device, the rest are read into
// the other fields before the device is opened.
struct DeviceArguments {
    std::vector<std::string> args;
    int channel = 0;
    float reference = 0;
    long long count = 0;
};

// A command on one device. `form` are its arguments for the usage error; `arguments` how many it
// takes (DEVICE included), 0 when `parse` decides; `parse` reads them (0 or the usage status).
struct DeviceCommand {
    std::string_view name;
    const char* form;
    size_t arguments;
    bool writes; // one change set in the journal, which the command cannot go without
    int (*parse)(const std::string& usage, DeviceArguments& parsed);
    int (*run)(Session& session, const DeviceArguments& parsed);
};

int ParseCalibration(const std::string&, DeviceArguments& parsed)
{
    const std::vector<std::string>& args = parsed.args;
    long long channel = 0;
    if (!ParseInt(args[1], 0, kMaxChannels - 1, channel))
        return Usage("CHANNEL must be a channel number from 0 to 15: " + args[1]);
    if (!ParseFloat(args[2], parsed.reference))
        return Usage("VALUE must be a number: " + args[2]);
    parsed.channel = static_cast<int>(channel);
    return 0;
}

// DEVICE, DEVICE --count N or DEVICE --count=N.
int ParseWatch(const std::string& usage, DeviceArguments& parsed)
{
    const std::vector<std::string>& args = parsed.args;
    if (args.size() == 3 && args[1] == "--count")
        return ParseCount(args[2], args[2], parsed.count);
    if (args.size() == 2 && args[1].rfind("--count=", 0) == 0)
        return ParseCount(std::string_view(args[1]).substr(8), args[1], parsed.count);
    return args.size() == 1 ? 0 : Usage(usage);
}

const DeviceCommand kDeviceCommands[] = {
    {"info", "DEVICE", 1, false, nullptr,
     [](Session& s, const DeviceArguments&) { return CommandInfo(s); }},
    {"params", "DEVICE", 1, false, nullptr,
     [](Session& s, const DeviceArguments&) { return CommandParams(s); }},
    {"save-params", "DEVICE FILE", 2, false, nullptr,
     [](Session& s, const DeviceArguments& a) { return CommandSaveParams(s, a.args[1]); }},
    {"load-params", "DEVICE FILE", 2, true, nullptr,
     [](Session& s, const DeviceArguments& a) { return CommandLoadParams(s, a.args[1]); }},
    {"defaults", "DEVICE", 1, true, nullptr,
     [](Session& s, const DeviceArguments&) { return CommandDefaults(s); }},
    {"store", "DEVICE", 1, true, nullptr,
     [](Session& s, const DeviceArguments&) { return CommandStore(s); }},
    {"calibrate", "DEVICE CHANNEL VALUE", 3, true, ParseCalibration,
     [](Session& s, const DeviceArguments& a) {
         return CommandCalibrate(s, a.channel, a.reference);
     }},
    {"watch", "DEVICE [--count N]", 0, false, ParseWatch,
     [](Session& s, const DeviceArguments& a) { return CommandWatch(s, a.count); }},
};

// Runs a command on the device named in args[0]; the rest are the command's own arguments.
int WithDevice(const DeviceCommand& command, const std::vector<std::string>& args)
{
    const std::string name(command.name);
    const std::string usage = name + " takes " + command.form;
    DeviceArguments parsed{args};
    if (command.arguments != 0 && args.size() != command.arguments)
        return Usage(usage);
    if (const int status = command.parse ? command.parse(usage, parsed) : 0)
        return status;
    if (const int status = command.writes ? cli::OpenJournal() : 0)
        return status;
    const journal::ActionScope action(cli::TheJournal(), name);
    Session session;
    if (const int status = OpenDevice(args[0], session))
        return status;
    return command.run(session, parsed);
}

// --- Recording files -------------------------------------------------------------------------

bool PrintOut(std::string_view text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

// Loads the recording for a report; 0, or the exit status of a refusal. Dropped chunks are
// named on stderr, and a file of which nothing could be loaded fails.
int ReadRecording(const std::string& file, RecordingFileHeader& header, RecorderChannels& channels)
{
    RecordingLoadReport report;
    std::string refusal;
    if (Failed(ReadRecordingForReport(file, header, channels, report, refusal)))
        return Fail("file refused: " + file + ": " + refusal);
    if (const std::string dropped = DroppedChunksText(report); !dropped.empty()) {
        if (report.chunksLoaded == 0)
            return Fail("file refused: " + file + ": nothing loaded, " + dropped);
        std::fprintf(stderr, "%s: warning: %s: %s\n", kProgram, file.c_str(), dropped.c_str());
    }
    return 0;
}

int CommandRecordingInfo(const std::string& file)
{
    RecordingFileHeader header{};
    RecorderChannels channels;
    if (const int failed = ReadRecording(file, header, channels))
        return failed;
    if (jsonOutput) {
        if (!PrintOut(RecordingInfoJson(file, header, channels, base::MeasureLocalTimeOffset()) +
                      "\n") ||
            std::fflush(stdout) != 0)
            return Fail("cannot write the report");
        return 0;
    }
    if (Failed(
            WriteRecordingInfo(file, header, channels, base::MeasureLocalTimeOffset(), PrintOut)) ||
        std::fflush(stdout) != 0)
        return Fail("cannot write the report");
    return 0;
}

int CommandRecordingExport(const std::string& file, int onlyChannel)
{
    RecordingFileHeader header{};
    RecorderChannels channels;
    if (const int failed = ReadRecording(file, header, channels))
        return failed;
    RecordingExportCounts counts;
    const Result exported =
        ExportRecordingCsv(channels, onlyChannel, base::MeasureLocalTimeOffset(), PrintOut, counts);
    if (exported == E_INVALIDARG)
        return Fail("no channel " + std::to_string(onlyChannel) + " in " + file);
    if (exported == E_ACCESSDENIED)
        return Fail("file refused: " + file + ": cannot be read");
    if (Failed(exported) || std::fflush(stdout) != 0)
        return Fail("cannot write the export");
    if (counts.damagedTimes > 0)
        std::fprintf(stderr, "%s: warning: %s: %llu samples with a damaged time skipped\n",
                     kProgram, file.c_str(), static_cast<unsigned long long>(counts.damagedTimes));
    return 0;
}

int RecordingInfo(const std::string&, const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return Usage("rec-info takes FILE");
    return CommandRecordingInfo(args[0]);
}

int RecordingExport(const std::string&, const std::vector<std::string>& args)
{
    long long channel = -1;
    if (args.size() == 3 && args[1] == "--channel") {
        if (!ParseInt(args[2], 0, kRecorderSlotCount - 1, channel))
            return Usage("--channel needs a channel slot from 0 to 255: " + args[2]);
    } else if (args.size() != 1) {
        return Usage("rec-export takes FILE [--channel N]");
    }
    return CommandRecordingExport(args[0], static_cast<int>(channel));
}

int Ports(const std::string& command, const std::vector<std::string>& args)
{
    if (!args.empty())
        return Usage(command + " takes no arguments");
    return CommandPorts();
}

int Scan(const std::string&, const std::vector<std::string>& args)
{
    bool names = false;
    std::vector<std::string> ports, excluded;
    if (const int status = ParseScanOptions(args, names, ports, excluded))
        return status;
    return CommandScan(names, ports, excluded);
}

// The journal's commands read their --json themselves.
int Journal(const std::string& command, const std::vector<std::string>& args)
{
    std::vector<std::string> own = args;
    if (jsonOutput)
        own.push_back("--json");
    return cli::JournalCommand(command, own);
}

int OnDevice(const std::string& command, const std::vector<std::string>& args)
{
    for (const DeviceCommand& device : kDeviceCommands)
        if (device.name == command)
            return WithDevice(device, args);
    return Usage("unknown command: " + command);
}

// A command: the output options it takes, and what runs it with the arguments after its name.
struct CommandRule {
    std::string_view name;
    bool json;   // --json
    bool header; // --header
    int (*run)(const std::string& command, const std::vector<std::string>& args);
};

const CommandRule kCommands[] = {
    {"ports", true, true, Ports},
    {"scan", true, false, Scan},
    {"info", true, false, OnDevice},
    {"params", true, false, OnDevice},
    {"save-params", false, false, OnDevice},
    {"load-params", false, false, OnDevice},
    {"defaults", false, false, OnDevice},
    {"store", false, false, OnDevice},
    {"calibrate", false, false, OnDevice},
    {"stats", true, false, CommandStats},
    {"watch", true, true, OnDevice},
    {"rec-info", true, false, RecordingInfo},
    {"rec-export", false, false, RecordingExport},
    {"history", true, false, Journal},
    {"undo", false, false, Journal},
    {"backup", false, false, Journal},
    {"restore", false, false, Journal},
    {"diff", true, false, Journal},
    {"apply", true, false, Journal},
};

const CommandRule* FindCommand(const std::string& name)
{
    for (const CommandRule& command : kCommands)
        if (command.name == name)
            return &command;
    return nullptr;
}

// "a, b and c": the commands that take the output option `takes`.
std::string CommandsTaking(bool CommandRule::*takes)
{
    std::vector<std::string_view> names;
    for (const CommandRule& command : kCommands)
        if (command.*takes)
            names.push_back(command.name);
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += std::string(i == 0                  ? ""
                            : i + 1 == names.size() ? " and "
                                                    : ", ") +
                std::string(names[i]);
    return text;
}

// --json and --header only where the command (null: an unknown one) has such output.
int CheckOutputOptions(const CommandRule* command)
{
    if (jsonOutput && !(command && command->json))
        return Usage("--json is for " + CommandsTaking(&CommandRule::json) + " only");
    if (headerLine && !(command && command->header))
        return Usage("--header is for " + CommandsTaking(&CommandRule::header) +
                     " only (the table of rec-info has its own)");
    if (jsonOutput && headerLine)
        return Usage("--json and --header exclude each other");
    return 0;
}

// The options before, after or between the command's words that every command takes: --verbose,
// --json, --header and --remote URL. The other arguments go to `args`; 0 or the usage status.
int ParseCommonOptions(int argc, char** argv, std::vector<std::string>& args)
{
    const std::pair<std::string_view, bool*> flags[] = {
        {"--verbose", &verbose}, {"--json", &jsonOutput}, {"--header", &headerLine}};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto flag = std::find_if(std::begin(flags), std::end(flags),
                                       [arg](const auto& f) { return f.first == arg; });
        if (flag != std::end(flags)) {
            *flag->second = true;
        } else if (arg != "--remote") {
            args.emplace_back(arg);
        } else if (i + 1 == argc) {
            return Usage("--remote needs a URL");
        } else if (!ParseRemotePortUrl(argv[i + 1])) {
            return Usage(std::string("not a remote port: ") + argv[i + 1] +
                         " (rfc2217://HOST:PORT or tcp://HOST:PORT)");
        } else {
            remotePorts.emplace_back(argv[++i]);
        }
    }
    return 0;
}

} // namespace

// For the journal's commands (tools/cli_journal.cpp).
std::string cli::FailureWords(Result result)
{
    return ResultWords(result) + (verbose ? std::string(" (") + ResultName(result) + ")" : "");
}

int cli::Fail(const std::string& message)
{
    return ::Fail(message);
}
int cli::Usage(const std::string& message)
{
    return ::Usage(message);
}
int cli::OpenDevice(const std::string& name, Session& session)
{
    return ::OpenDevice(name, session);
}
int cli::Refresh(Session& session)
{
    return ::Refresh(session);
}
int cli::RunOneScan(WorkerThread& scan, MemoryDeviceList& list)
{
    return ::RunOneScan(scan, list);
}

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    if (const int status = ParseCommonOptions(argc, argv, args))
        return status;
    if (args.empty())
        return Usage("no command given");
    if (std::find(args.begin(), args.end(), "--help") != args.end() || args[0] == "-h") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (std::find(args.begin(), args.end(), "--version") != args.end()) {
        std::printf("%s %s\n%s", kProgram, kQ5Version, kQ5VersionNotice);
        return 0;
    }
    const std::string& name = args[0];
    const CommandRule* command = FindCommand(name);
    if (const int status = CheckOutputOptions(command))
        return status;
    if (!command)
        return Usage("unknown command: " + name);
    return command->run(name, std::vector<std::string>(args.begin() + 1, args.end()));
}
