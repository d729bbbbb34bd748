// q5vrkd-sim: simulated converter devices on pseudo-terminals, registered as virtual serial ports
// for the program to find. See Usage() for the options and the commands read from stdin.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <fcntl.h>

#include "device/frame.h"
#include "platform/runtime_paths.h"
#include "sim/simulator.h"

#include "q5vrkd_version.h"

namespace {

// Builds simulated device lines from the command line, then either tests them itself or registers
// them and serves commands until it is told to end. ParseOptions walks the arguments through the
// table from OptionRules, and once all are read ConfigureDevices copies the device settings into
// every line. main blocks the signals, creates the lines, and waits in one poll loop for a signal
// or for input, which RunCommand carries out line by line. The vector of lines in main owns them;
// destroying them is what removes their registrations, so the loop's normal exits lead to clearing
// that vector.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The defaults and limits in this text are written out by hand and repeat those in Options and
// OptionRules, so a change there has to be made here too.
const char kUsage[] = R"(Usage: q5vrkd-sim [OPTIONS]
Creates simulated converter devices on pseudo-terminals and registers each line as a virtual
serial port, where the program finds it.

Lines (at least one; the options may be repeated, lines are named in their order):
  --bus ADDR[,ADDR...]    a bus line (echoes every byte) with devices at these addresses
                          (1..255, each once), named sim-bus1, sim-bus2, ...
  --direct                a direct line with one device at address 252, named sim-direct1, ...

Devices (for every device):
  --channels N            channels per device, 1..15 (default 2)
  --serial-prefix TEXT    serial numbers are TEXT followed by a four-digit running number
                          (default 20150304-000000-, giving 20150304-000000-0001, ...)
  --type NAME             device type name, at most 14 bytes (default Q5-VRKD-UV-P10)
  --family N              device family code, 0..255 (default 16; the program accepts 16)
  --answer-delay-us N     time from a request's last byte to the answer (default 1000)

Lines' behaviour:
  --wire-timing           every byte takes its time on a 38400-baud wire
  --fault KIND:PERCENT    random faults on every line, repeatable; KIND is
                            drop     answers not sent
                            late     answers sent 200 ms late (after the program's time-out);
                                     the device's later answers queue behind them
                            corrupt  each answer byte flipped
  --late-out-of-band      late answers leave the device's queue: later answers come on time
  --seed N                seed of the measured values' noise and of random faults (default 1)
  --folder DIR            registration folder (default $XDG_RUNTIME_DIR/q5vrkd/ports)

  --selftest              identify every device through its line's slave side with plain
                          termios, print what answered, exit 0 when all did (nothing registered)
  --help                  this text
  --version               the program's version

Output: one line per port, tab-separated: registered path, slave path, kind, device addresses.

Commands on standard input, one a line (answered with "ok ..." or an error on stderr):
  hangup NAME                  hang the line up: the program sees its adapter unplugged
  replug NAME                  a new pseudo-terminal for the line, its registration re-pointed
                               (prints the port's line again)
  change NAME ADDRESS CHANNEL  change a channel's parameters on the device itself (switch
                               point 1 moves by a tenth of the range); the device change state
                               changes, as the program's poll notices
  quit                         end
Without standard input (closed, /dev/null, end of file) the simulator runs until a signal.
It ends on quit, SIGINT, SIGTERM or SIGHUP and removes its registrations.

Exit status: 0 success, 1 failure, 2 usage error.
)";

// The defaults here apply when an option is absent. While arguments are being read, an entry in
// lines carries only its kind, name and bus addresses; ConfigureDevices fills in the rest from the
// other fields.
struct Options {
    std::vector<sim::LineConfig> lines;
    int channels = 2;
    std::string serialPrefix = "20150304-000000-";
    std::string typeName = "Q5-VRKD-UV-P10";
    // Kept as int so that the range 0..255 can be checked before the value is narrowed to a byte.
    int family = 16;
    long answerDelayUs = 1000;
    bool wireTiming = false;
    bool lateOutOfBand = false;
    // Held as fractions from 0 to 1, whereas the command line gives percentages.
    sim::FaultRates rates;
    uint64_t seed = 1;
    // Empty means that main falls back to VirtualPortFolder().
    std::string folder;
    bool selftest = false;
    bool help = false;
    bool version = false;
};

// Accepts text only if all of it is one number within the limits. Empty text, "12x", " 5" and "+5"
// are refused, and so is a number too large for T, which from_chars reports as an error.
template <typename T> std::optional<T> ParseNumber(std::string_view text, T min, T max)
{
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

// Keeps empty parts: "1,,2" gives three and an empty text gives one, so the callers can refuse or
// skip them. The parts are views into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        // For the last part end is npos, and substr cuts the oversized count down to what remains.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Returns the exit status as well as printing, so that a caller can report and leave in one return
// statement.
int UsageError(const std::string& message)
{
    std::fprintf(stderr, "q5vrkd-sim: %s\nTry 'q5vrkd-sim --help'.\n", message.c_str());
    return kExitUsage;
}

// What an option does with its value (empty for an option without one): empty when it took,
// else the usage error.
using ApplyOption = std::function<std::string(std::string_view value, Options& options)>;

// One row of the option table. ParseOptions looks at needs to decide whether to consume the next
// argument, and reports whatever text apply returns.
struct OptionRule {
    std::string_view name;
    const char* needs; // the usage error when the value is missing; null: the option takes none
    ApplyOption apply;
};

// The pointer to member lets one lambda serve each of the bool fields; the value passed in is
// ignored.
OptionRule Flag(std::string_view name, bool Options::*field)
{
    return {name, nullptr, [field](std::string_view, Options& options) {
                options.*field = true;
                return std::string();
            }};
}

// T is deduced from the field and from both limits, and they must agree. That is why the table
// writes 0L for a long field and uint64_t{0} for the seed.
template <typename T>
OptionRule NumberOption(std::string_view name, T Options::*field, T min, T max, const char* needs)
{
    return {name, needs, [=](std::string_view value, Options& options) {
                const auto number = ParseNumber<T>(value, min, max);
                // A bad value gets the same message as a missing one, so the text in needs has to
                // fit both cases.
                if (!number)
                    return std::string(needs);
                options.*field = *number;
                return std::string();
            }};
}

// The limits count bytes, not characters, so a non-ASCII letter in UTF-8 uses up more than one.
OptionRule TextOption(std::string_view name, std::string Options::*field, size_t minBytes,
                      size_t maxBytes, const char* needs)
{
    return {name, needs, [=](std::string_view value, Options& options) {
                if (value.size() < minBytes || value.size() > maxBytes)
                    return std::string(needs);
                // Assigning the view copies its bytes into the string, so the option does not
                // depend on the argument afterwards.
                options.*field = value;
                return std::string();
            }};
}

// The line's name: its kind's prefix and its number among the lines of that kind.
std::string NextLineName(const Options& options, sim::LineKind kind, const char* prefix)
{
    // Counts the lines already stored, so the name has to be made before the new line is pushed.
    // The order bus, direct, bus gives sim-bus1, sim-direct1 and sim-bus2.
    const auto same =
        std::count_if(options.lines.begin(), options.lines.end(),
                      [kind](const sim::LineConfig& line) { return line.kind == kind; });
    return prefix + std::to_string(same + 1);
}

// Adds a line with one default device. Its address is left alone here because ConfigureDevices
// sets it to kDirectAddress.
std::string AddDirectLine(std::string_view, Options& options)
{
    sim::LineConfig line;
    line.kind = sim::LineKind::Direct;
    line.devices.resize(1);
    line.name = NextLineName(options, line.kind, "sim-direct");
    options.lines.push_back(line);
    return {};
}

// Builds the whole line first and stores it only once every address has passed, so a bad list
// leaves options unchanged.
std::string AddBusLine(std::string_view addresses, Options& options)
{
    sim::LineConfig line;
    line.kind = sim::LineKind::Bus;
    std::set<int> seen;
    for (std::string_view part : Split(addresses, ',')) {
        const auto address = ParseNumber<int>(part, 1, 255);
        // insert reports false for an address already in the set, so "1,2,1" is refused at its
        // third part. An empty part, as in "1,,2", fails as a number.
        if (!address || !seen.insert(*address).second)
            return "--bus: '" + std::string(addresses) +
                   "' is not a list of distinct addresses 1..255";
        sim::DeviceConfig device;
        device.address = static_cast<uint8_t>(*address);
        line.devices.push_back(device);
    }
    line.name = NextLineName(options, line.kind, "sim-bus");
    options.lines.push_back(line);
    return {};
}

// Turns a text such as "late:25" into lateAnswer = 0.25. Giving the same kind again replaces its
// earlier rate, while different kinds add up to one set of rates.
std::string AddFault(std::string_view fault, Options& options)
{
    const std::vector<std::string_view> parts = Split(fault, ':');
    // Exactly two parts are required, so both "drop" and "drop:5:1" are refused before parts[1]
    // could be misread.
    const auto percent =
        parts.size() == 2 ? ParseNumber<double>(parts[1], 0.0, 100.0) : std::nullopt;
    if (!percent)
        return "--fault: '" + std::string(fault) + "' is not KIND:PERCENT (0..100)";
    // Pairs each name with the rate it sets. A new kind needs a row here, and its name in the
    // error text below and in kUsage.
    const std::pair<std::string_view, double sim::FaultRates::*> kinds[] = {
        {"drop", &sim::FaultRates::dropAnswer},
        {"late", &sim::FaultRates::lateAnswer},
        {"corrupt", &sim::FaultRates::corruptByte},
    };
    for (const auto& [kind, rate] : kinds) {
        if (parts[0] == kind) {
            options.rates.*rate = *percent / 100.0;
            return {};
        }
    }
    return "--fault: unknown kind '" + std::string(parts[0]) + "' (drop, late, corrupt)";
}

const std::vector<OptionRule>& OptionRules()
{
    // Built once, on the first call, and shared afterwards. ParseOptions needs no change for a new
    // option: a row here is enough, with a null second field if the option takes no value.
    static const std::vector<OptionRule> rules = {
        Flag("--help", &Options::help),
        Flag("-h", &Options::help),
        Flag("--version", &Options::version),
        {"--direct", nullptr, AddDirectLine},
        {"--bus", "--bus needs a list of addresses", AddBusLine},
        NumberOption("--channels", &Options::channels, 1, 15, "--channels needs a number 1..15"),
        TextOption("--serial-prefix", &Options::serialPrefix, 0, 27,
                   "--serial-prefix needs a text of at most 27 bytes"),
        TextOption("--type", &Options::typeName, 1, 14, "--type needs a name of 1 to 14 bytes"),
        NumberOption("--family", &Options::family, 0, 255, "--family needs a number 0..255"),
        NumberOption("--answer-delay-us", &Options::answerDelayUs, 0L, 10000000L,
                     "--answer-delay-us needs a number 0..10000000"),
        Flag("--wire-timing", &Options::wireTiming),
        Flag("--late-out-of-band", &Options::lateOutOfBand),
        {"--fault", "--fault needs KIND:PERCENT", AddFault},
        NumberOption("--seed", &Options::seed, uint64_t{0}, UINT64_MAX, "--seed needs a number"),
        TextOption("--folder", &Options::folder, 1, std::string::npos, "--folder needs a folder"),
        Flag("--selftest", &Options::selftest),
    };
    return rules;
}

// Gives every device of every line the device options, its serial number and the line options.
void ConfigureDevices(Options& options)
{
    // Runs on across all lines, so that devices on different lines get different serial numbers.
    int number = 0;
    for (sim::LineConfig& line : options.lines) {
        line.wireTiming = options.wireTiming;
        line.lateOutOfBand = options.lateOutOfBand;
        // Uses the count of devices on the earlier lines, so each line gets a seed of its own.
        // With seed 1, "--bus 1,2 --direct" gives seeds 1 and 3, and serial numbers ending in
        // 0001, 0002 and 0003.
        line.seed = options.seed + static_cast<uint64_t>(number);
        for (sim::DeviceConfig& device : line.devices) {
            // Bus devices keep the addresses that AddBusLine gave them.
            if (line.kind == sim::LineKind::Direct)
                device.address = kDirectAddress;
            char digits[16];
            // The remainder holds the number to four digits, so the 10000th device gets 0000 and
            // numbers repeat from there.
            std::snprintf(digits, sizeof digits, "%04d", ++number % 10000);
            device.serialNumber = options.serialPrefix + digits;
            device.typeName = options.typeName;
            device.channelCount = options.channels;
            device.familyCode = static_cast<uint8_t>(options.family);
            device.answerDelay = std::chrono::microseconds(options.answerDelayUs);
        }
    }
}

// Fills `options`; returns 0, or the exit status of a usage error (message printed).
int ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto& rules = OptionRules();
        // Names must match in full, so a joined form such as "--seed=5" is an unknown option.
        const auto rule = std::find_if(rules.begin(), rules.end(),
                                       [arg](const OptionRule& r) { return r.name == arg; });
        if (rule == rules.end())
            return UsageError("unknown option '" + std::string(arg) + "'");
        std::string_view value;
        if (rule->needs) {
            if (i + 1 >= argc)
                return UsageError(rule->needs);
            // The next argument is taken as the value whatever it looks like: "--type --direct"
            // sets the type name to "--direct" and adds no line.
            value = argv[++i];
        }
        if (const std::string error = rule->apply(value, options); !error.empty())
            return UsageError(error);
    }
    // Checked ahead of the line test so that --help works alone. An error in any argument is still
    // reported first, since the loop has read them all by now.
    if (options.help || options.version)
        return 0;
    if (options.lines.empty())
        return UsageError("no line: give --bus ADDRESSES or --direct");
    // Done after the loop so that the order of options does not matter: --channels counts for a
    // --bus given before it.
    ConfigureDevices(options);
    return 0;
}

std::string KindName(sim::LineKind kind)
{
    return kind == sim::LineKind::Bus ? "bus" : "direct";
}

// Gives the addresses in the comma-separated form that --bus reads, for the last column of the
// port line.
std::string Addresses(const sim::LineConfig& line)
{
    std::string text;
    for (const sim::DeviceConfig& device : line.devices)
        text += (text.empty() ? "" : ",") + std::to_string(device.address);
    return text;
}

void PrintPort(const sim::SimulatedLine& line)
{
    std::printf("%s\t%s\t%s\t%s\n", line.RegisteredPath().c_str(), line.SlavePath().c_str(),
                KindName(line.Config().kind).c_str(), Addresses(line.Config()).c_str());
    // A program reading this through a pipe would otherwise wait for the paths until the buffer
    // filled.
    std::fflush(stdout);
}

// Identifies one device through the slave side; the type name when it answered.
std::optional<std::string> Identify(int fd, bool bus, uint8_t address)
{
    Frame request;
    BuildFrame(request, FrameKind::Identify, address);
    // Discards bytes left over from an earlier exchange, such as an answer that came after its
    // wait had ended, so that they are not read as this device's answer.
    tcflush(fd, TCIOFLUSH);
    // A partly written request counts as no answer; the rest is not sent later.
    if (write(fd, request.bytes.data(), kFrameSize) != static_cast<ssize_t>(kFrameSize))
        return std::nullopt;
    // A terminal may deliver a frame in pieces, so this keeps reading until kFrameSize bytes are
    // in. The 300 ms limit applies to each wait for more bytes, not to the frame as a whole.
    auto readFrame = [fd](Frame& frame) {
        size_t got = 0;
        while (got < kFrameSize) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 300) <= 0 || !(p.revents & POLLIN))
                return false;
            const ssize_t n = read(fd, frame.bytes.data() + got, kFrameSize - got);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    Frame echo, answer;
    // A bus line sends the request back first, so that frame has to be read and dropped before the
    // answer. On a direct line the first frame is already the answer, and waiting for an echo
    // would swallow it.
    if ((bus && !readFrame(echo)) || !readFrame(answer) || Failed(CheckFrame(answer)))
        return std::nullopt;
    const char* name = reinterpret_cast<const char*>(answer.Payload());
    // A name that fills all 14 bytes has no terminating zero, so the length is capped instead of
    // relying on one.
    return std::string(name, strnlen(name, 14));
}

// Continues past failures so that every line and device gets its own result, then returns success
// only if all of them answered.
int RunSelftest(const std::vector<std::unique_ptr<sim::SimulatedLine>>& lines)
{
    bool all = true;
    for (const auto& line : lines) {
        // O_NOCTTY keeps the line from becoming the controlling terminal of this process. With
        // O_NONBLOCK neither the open nor a read can stall the test; Identify does its waiting in
        // poll.
        const int fd = open(line->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios tio{};
        // tcgetattr runs only on a valid descriptor. Either failure leaves its reason in errno for
        // the message, and the descriptor is closed afterwards if it was opened.
        if (fd < 0 || tcgetattr(fd, &tio) != 0) {
            std::printf("%s: cannot open %s: %s\n", line->Config().name.c_str(),
                        line->SlavePath().c_str(), std::strerror(errno));
            all = false;
            if (fd >= 0)
                close(fd);
            continue;
        }
        // Raw mode switches off echo, line editing and the translation of carriage returns and
        // newlines, any of which would disturb binary frames.
        cfmakeraw(&tio);
        cfsetispeed(&tio, B38400);
        cfsetospeed(&tio, B38400);
        tcsetattr(fd, TCSANOW, &tio);
        for (const sim::DeviceConfig& device : line->Config().devices) {
            const std::optional<std::string> name =
                Identify(fd, line->Config().kind == sim::LineKind::Bus, device.address);
            std::printf("%s (%s) address %d: %s%s\n", line->Config().name.c_str(),
                        line->SlavePath().c_str(), device.address, name ? "answered " : "no answer",
                        name ? name->c_str() : "");
            all = all && name.has_value();
        }
        close(fd);
    }
    std::printf("%s\n", all ? "selftest passed" : "selftest FAILED");
    return all ? 0 : kExitFailure;
}

// Returns a pointer that stays owned by the vector, or null for an unknown name. Names are
// distinct because NextLineName numbers each kind separately.
sim::SimulatedLine* FindLine(const std::vector<std::unique_ptr<sim::SimulatedLine>>& lines,
                             std::string_view name)
{
    for (const auto& line : lines)
        if (line->Config().name == name)
            return line.get();
    return nullptr;
}

// Carries out one command line; false on quit.
bool RunCommand(const std::vector<std::unique_ptr<sim::SimulatedLine>>& lines,
                std::string_view text)
{
    std::vector<std::string_view> words;
    // Split yields empty parts for repeated spaces; dropping them lets words be separated by any
    // number of spaces.
    for (std::string_view word : Split(text, ' '))
        if (!word.empty() && word != "\r")
            words.push_back(word);
    if (words.empty())
        return true;
    // Returns true so that a failed command is reported but does not end the simulator.
    auto fail = [](const std::string& message) {
        std::fprintf(stderr, "q5vrkd-sim: %s\n", message.c_str());
        return true;
    };
    const std::string_view command = words[0];
    if (command == "quit" && words.size() == 1)
        return false;
    // Looked up once for all commands. A null result is judged only inside a matching branch, so a
    // misspelt command is reported as unknown and not as a missing line.
    sim::SimulatedLine* line = words.size() >= 2 ? FindLine(lines, words[1]) : nullptr;
    if (command == "hangup" && words.size() == 2) {
        if (!line)
            return fail("no line named '" + std::string(words[1]) + "'");
        line->HangUp();
        std::printf("ok %s hung up\n", line->Config().name.c_str());
    } else if (command == "replug" && words.size() == 2) {
        if (!line)
            return fail("no line named '" + std::string(words[1]) + "'");
        if (Failed(line->Reconnect()))
            return fail("replug " + line->Config().name + " failed");
        // Answers with the port line in place of "ok", because the slave path belongs to a new
        // pseudo-terminal and the reader needs it.
        PrintPort(*line);
    } else if (command == "change" && words.size() == 4) {
        if (!line)
            return fail("no line named '" + std::string(words[1]) + "'");
        // The limit keeps the cast below from turning one address into another: 300 would
        // otherwise become 44.
        const auto address = ParseNumber<int>(words[2], 0, 255);
        sim::SimulatedDevice* device =
            address ? line->Device(static_cast<uint8_t>(*address)) : nullptr;
        if (!device)
            return fail("no device at address " + std::string(words[2]) + " on " +
                        line->Config().name);
        // Channels count from 0 here, so a device with the default two channels accepts 0 and 1.
        const auto channel = ParseNumber<int>(words[3], 0, device->Config().channelCount - 1);
        if (!channel)
            return fail("no channel " + std::string(words[3]) + " on that device");
        // This is a copy; the device takes on the change only through ChangeOnDevice below.
        ChannelParameterBlock block = device->Block(*channel);
        SwitchPoint& point = block.switchPoints[0];
        const float span = block.rangeTo - block.rangeFrom;
        // Taken before lowValue moves, so that the distance between the two limits is kept.
        const float width = point.highValue - point.lowValue;
        point.lowValue += span / 10;
        // highValue is still the old one here. In a range of 0 to 10, a point at 2..3 moves to
        // 3..4, while one at 8.5..9.5 would reach 10.5 and starts again at 0..1.
        if (point.highValue + span / 10 > block.rangeTo)
            point.lowValue = block.rangeFrom;
        point.highValue = point.lowValue + width;
        device->ChangeOnDevice(*channel, block);
        std::printf("ok %s address %d channel %d changed, device change state %d\n",
                    line->Config().name.c_str(), *address, *channel, device->ChangeState());
    } else {
        return fail("unknown command '" + std::string(text) +
                    "' (hangup NAME, replug NAME, change NAME ADDRESS CHANNEL, quit)");
    }
    // Sends the "ok" line out at once, so that a script can wait for it before giving its next
    // command.
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    // Status 0 also covers --help and --version, for which no line may have been set up, so both
    // are dealt with before anything uses options.lines.
    if (const int status = ParseOptions(argc, argv, options); status != 0)
        return status;
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("q5vrkd-sim %s\n%s", kQ5Version, kQ5VersionNotice);
        return 0;
    }

    // Signals are taken through a signalfd; blocked before the lines' threads start so that
    // they inherit the mask and only this loop sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // With this, writing to a pipe whose reader has gone gives an error instead of killing the
    // process, which would leave the registrations behind.
    std::signal(SIGPIPE, SIG_IGN);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        std::perror("q5vrkd-sim: sigprocmask");
        return kExitFailure;
    }
    // The blocked signals now make this descriptor readable, so one poll can wait for them and for
    // input together.
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("q5vrkd-sim: signalfd");
        return kExitFailure;
    }

    std::vector<std::unique_ptr<sim::SimulatedLine>> lines;
    for (const sim::LineConfig& config : options.lines) {
        auto line = sim::CreateLine(config);
        if (!line) {
            std::fprintf(stderr, "q5vrkd-sim: cannot create the pseudo-terminal for %s\n",
                         config.name.c_str());
            return kExitFailure;
        }
        // Set before the self-test as well, so the faults act there too: with "--fault drop:100"
        // the test is bound to fail.
        line->SetFaultRates(options.rates);
        lines.push_back(std::move(line));
    }
    // Leaves before the registration loop, so a self-test puts nothing into the folder.
    if (options.selftest)
        return RunSelftest(lines);

    const std::string folder = options.folder.empty() ? VirtualPortFolder() : options.folder;
    for (const auto& line : lines) {
        if (line->Register(folder).empty()) {
            std::fprintf(stderr, "q5vrkd-sim: cannot register %s in %s\n",
                         line->Config().name.c_str(), folder.c_str());
            return kExitFailure; // the lines already registered go with their objects
        }
        // Has to follow Register, as the line printed contains the registered path.
        PrintPort(*line);
    }

    struct stat st {};
    bool readInput = fstat(STDIN_FILENO, &st) == 0;
    // Holds input that has not yet reached its newline, because a read can end in the middle of a
    // command.
    std::string pending;
    for (;;) {
        // poll ignores a negative descriptor, so once input has ended the loop sleeps until a
        // signal and does not spin on the closed stream. The array is rebuilt on each turn to pick
        // up a change of readInput.
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {readInput ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("q5vrkd-sim: poll");
            return kExitFailure;
        }
        // The arrival of a signal is enough, so it is not read from the descriptor. Testing it
        // first means that a signal wins over commands waiting at the same moment.
        if (fds[0].revents & POLLIN)
            break;
        // Hang-up and error states also go to read, whose result of zero or less then ends the
        // input.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            char buffer[512];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            // Standard input may have been handed over in non-blocking mode, so EAGAIN is a reason
            // to wait again, not the end of input.
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                readInput = false; // end of input: keep running until a signal
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            // Bounds the memory that input without newlines can take; text that contains a
            // complete line is kept whatever its size.
            if (pending.size() > 4096 && pending.find('\n') == std::string::npos)
                pending.clear(); // no command is that long
            size_t end;
            bool quit = false;
            // One read may bring several commands, which run in order; any after quit are dropped.
            // From "hangup sim-bus1\nqu" the first is carried out and "qu" waits for the rest.
            while (!quit && (end = pending.find('\n')) != std::string::npos) {
                // The command is a view into pending, so its text may be erased only after
                // RunCommand has returned.
                quit = !RunCommand(lines, std::string_view(pending).substr(0, end));
                pending.erase(0, end + 1);
            }
            // Leaves the outer loop, so that quit ends by the same clean-up as a signal.
            if (quit)
                break;
        }
    }
    lines.clear(); // unregisters every line
    close(signalFd);
    return 0;
}
