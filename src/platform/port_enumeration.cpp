#include "platform/port_enumeration.h"

#include "platform/runtime_paths.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <libudev.h>

namespace fs = std::filesystem;

namespace {

// A tty device as udev or sysfs reports it, before the rules decide whether it is a port.
struct TtyCandidate {
    std::string name;    // "ttyUSB0"
    std::string node;    // "/dev/ttyUSB0"
    std::string sysPath; // its folder in sysfs, through which "device" and "type" are read
    std::string udevDescription;
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Contents of a small sysfs attribute without its trailing line end; nullopt when unreadable.
std::optional<std::string> ReadAttribute(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad())
        return std::nullopt;
    text.resize(static_cast<size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::optional<long> ReadNumberAttribute(const fs::path& file)
{
    const std::optional<std::string> text = ReadAttribute(file);
    if (!text)
        return std::nullopt;
    long value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// Replaces control characters (texts from USB descriptors end up on terminals), trims, and cuts
// at a character boundary.
std::string CleanDescription(std::string text)
{
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = ' ';
    }
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    text.erase(0, first);
    if (text.size() > kMaxPortDescription) {
        size_t cut = kMaxPortDescription;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// "manufacturer product" of the nearest USB device above the tty's hardware parent, staying
// inside the sysfs tree.
std::string SysfsDescription(const fs::path& sysPath, const fs::path& sysfsRoot)
{
    std::error_code ec;
    const fs::path root = fs::canonical(sysfsRoot, ec);
    if (ec)
        return {};
    fs::path dir = fs::canonical(sysPath / "device", ec);
    if (ec)
        return {};
    for (int level = 0; level < 6; ++level) {
        const std::string dirText = dir.string();
        if (!StartsWith(dirText, root.string() + "/"))
            break;
        if (const std::optional<std::string> product = ReadAttribute(dir / "product")) {
            const std::string maker = ReadAttribute(dir / "manufacturer").value_or("");
            return CleanDescription(maker.empty() ? *product : maker + " " + *product);
        }
        dir = dir.parent_path();
    }
    return {};
}

bool IsConsoleOrPty(std::string_view name)
{
    if (name == "tty" || name == "console" || name == "ptmx")
        return true;
    if (StartsWith(name, "tty") && name.size() > 3 &&
        std::all_of(name.begin() + 3, name.end(), IsDigit))
        return true; // virtual consoles tty0..tty63
    // Legacy BSD pseudo-terminals: pty[p-za-e][0-9a-f] and their tty[p-za-e][0-9a-f] ends.
    if (name.size() == 5 && (StartsWith(name, "pty") || StartsWith(name, "tty"))) {
        const std::string_view series = "pqrstuvwxyzabcde";
        const std::string_view index = "0123456789abcdef";
        return series.find(name[3]) != std::string_view::npos &&
               index.find(name[4]) != std::string_view::npos;
    }
    return false;
}

bool IsSerialPort(const TtyCandidate& tty)
{
    if (IsConsoleOrPty(tty.name))
        return false;
    const std::optional<long> uartType = ReadNumberAttribute(fs::path(tty.sysPath) / "type");
    if (uartType && *uartType == 0)
        return false; // a serial-core port without a UART behind it
    if (StartsWith(tty.name, "ttyUSB") || StartsWith(tty.name, "ttyACM"))
        return true;
    if (StartsWith(tty.name, "ttyS"))
        return uartType.has_value();
    std::error_code ec;
    return fs::exists(fs::path(tty.sysPath) / "device", ec);
}

struct UdevUnref {
    void operator()(udev* p) const { udev_unref(p); }
    void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
    void operator()(udev_device* p) const { udev_device_unref(p); }
};

std::string JoinNonEmpty(const char* a, const char* b)
{
    std::string text = a ? a : "";
    if (b && *b)
        text += (text.empty() ? "" : " ") + std::string(b);
    return text;
}

// The tty devices udev knows; nullopt when udev is not there or lists none, so that the caller
// reads sysfs itself.
std::optional<std::vector<TtyCandidate>> UdevTtyDevices()
{
    if (access("/run/udev", F_OK) != 0)
        return std::nullopt;
    std::unique_ptr<udev, UdevUnref> context(udev_new());
    if (!context)
        return std::nullopt;
    std::unique_ptr<udev_enumerate, UdevUnref> scan(udev_enumerate_new(context.get()));
    if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(scan.get()) < 0)
        return std::nullopt;
    std::vector<TtyCandidate> found;
    bool listedAny = false;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.get()))
    {
        listedAny = true;
        const char* sysPath = udev_list_entry_get_name(entry);
        if (!sysPath)
            continue;
        std::unique_ptr<udev_device, UdevUnref> device(
            udev_device_new_from_syspath(context.get(), sysPath));
        if (!device)
            continue;
        const char* name = udev_device_get_sysname(device.get());
        const char* node = udev_device_get_devnode(device.get());
        if (!name || !node)
            continue;
        found.push_back(
            {name, node, sysPath,
             JoinNonEmpty(udev_device_get_property_value(device.get(), "ID_VENDOR_FROM_DATABASE"),
                          udev_device_get_property_value(device.get(), "ID_MODEL_FROM_DATABASE"))});
    }
    if (!listedAny)
        return std::nullopt;
    return found;
}

std::vector<TtyCandidate> SysfsTtyDevices(const fs::path& sysfsRoot, const fs::path& devRoot)
{
    std::vector<TtyCandidate> found;
    std::error_code ec;
    for (fs::directory_iterator it(sysfsRoot / "class" / "tty", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        found.push_back({name, (devRoot / name).string(), it->path().string(), {}});
    }
    return found;
}

} // namespace

std::string StablePortName(const std::string& path, const std::string& byIdFolder)
{
    if (path.empty() || StartsWith(path, "tcp://") || StartsWith(path, "rfc2217://"))
        return {};
    std::error_code ec;
    const fs::path node = fs::canonical(path, ec);
    if (ec)
        return {};
    std::vector<std::pair<std::string, std::string>> links; // name, path
    for (fs::directory_iterator it(byIdFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (it->is_symlink(entryError))
            links.emplace_back(it->path().filename().string(), it->path().string());
    }
    std::sort(links.begin(), links.end(),
              [](const auto& a, const auto& b) { return NaturalLess(a.first, b.first); });
    for (const auto& [name, link] : links) {
        std::error_code linkError;
        if (fs::canonical(link, linkError) == node && !linkError)
            return link;
    }
    return {};
}

namespace {

std::vector<SerialPortInfo> RealPorts(const PortEnumerationOptions& options)
{
    const fs::path sysfsRoot = options.sysfsRoot;
    std::optional<std::vector<TtyCandidate>> ttys;
    fs::path descriptionRoot = sysfsRoot;
    if (options.useUdev) {
        ttys = UdevTtyDevices();
        descriptionRoot = "/sys";
    }
    if (!ttys) {
        ttys = SysfsTtyDevices(sysfsRoot, options.devRoot);
        descriptionRoot = sysfsRoot;
    }
    std::vector<SerialPortInfo> ports;
    for (const TtyCandidate& tty : *ttys) {
        std::error_code ec;
        if (!IsSerialPort(tty) || !fs::exists(tty.node, ec))
            continue;
        std::string description = SysfsDescription(tty.sysPath, descriptionRoot);
        if (description.empty())
            description = CleanDescription(tty.udevDescription);
        ports.push_back({tty.node, std::move(description), false});
    }
    std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
        return NaturalLess(a.path, b.path);
    });
    return ports;
}

// A registration folder counts only when it belongs to this user and nobody else may write to
// it: the fallback folder lies under the shared /tmp, where another user could otherwise plant
// links to ports of his own.
bool IsPrivateFolder(const fs::path& folder)
{
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<SerialPortInfo> VirtualPorts(const fs::path& folder)
{
    std::vector<std::pair<std::string, std::string>> named; // name, path
    if (!IsPrivateFolder(folder))
        return {};
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code entryError;
        if (name.empty() || name[0] == '.' || !it->is_symlink(entryError) ||
            !fs::exists(it->path(), entryError))
            continue;
        named.emplace_back(name, it->path().string());
    }
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return NaturalLess(a.first, b.first); });
    std::vector<SerialPortInfo> ports;
    ports.reserve(named.size());
    for (auto& [name, path] : named)
        ports.push_back({std::move(path), {}, true});
    return ports;
}

} // namespace

bool NaturalLess(std::string_view a, std::string_view b)
{
    size_t i = 0;
    size_t j = 0;
    int zerosOrder = 0; // first difference in leading zeros, used only when all else is equal
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            size_t si = i;
            size_t sj = j;
            while (si < a.size() && a[si] == '0')
                ++si;
            while (sj < b.size() && b[sj] == '0')
                ++sj;
            size_t ei = si;
            size_t ej = sj;
            while (ei < a.size() && IsDigit(a[ei]))
                ++ei;
            while (ej < b.size() && IsDigit(b[ej]))
                ++ej;
            if (ei - si != ej - sj)
                return ei - si < ej - sj;
            const int digits = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
            if (digits != 0)
                return digits < 0;
            if (zerosOrder == 0 && si - i != sj - j)
                zerosOrder = si - i < sj - j ? -1 : 1;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    if (i == a.size() && j == b.size())
        return zerosOrder < 0;
    return i == a.size();
}

std::vector<SerialPortInfo> EnumerateSerialPorts(size_t limit)
{
    return EnumerateSerialPorts(PortEnumerationOptions{}, limit);
}

std::vector<SerialPortInfo> EnumerateSerialPorts(const PortEnumerationOptions& options,
                                                 size_t limit)
{
    std::vector<SerialPortInfo> ports = RealPorts(options);
    if (ports.size() < limit) {
        std::vector<SerialPortInfo> virtuals = VirtualPorts(
            options.virtualFolder.empty() ? VirtualPortFolder() : options.virtualFolder);
        for (SerialPortInfo& port : virtuals)
            ports.push_back(std::move(port));
    }
    for (const std::string& url : options.remotePorts) {
        if (ports.size() >= limit)
            break;
        const bool listed = std::any_of(ports.begin(), ports.end(), [&](const SerialPortInfo& p) {
            return p.isRemote && p.path == url;
        });
        if (!url.empty() && !listed)
            ports.push_back({url,
                             StartsWith(url, "rfc2217://") ? "network port (RFC 2217)"
                                                           : "network port (raw TCP)",
                             false, true});
    }
    if (ports.size() > limit)
        ports.resize(limit);
    return ports;
}
