// The serial ports of the computer: the real ones the kernel reports on the tty subsystem and the
// virtual ones registered as symlinks in the virtual-port folder. Plain functions without state;
// any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct SerialPortInfo {
    // What the port is opened by: the device node ("/dev/ttyUSB0") of a real port, the symlink's
    // own path ("$XDG_RUNTIME_DIR/q5vrkd/ports/sim1") of a virtual one.
    std::string path;
    // A short text naming the hardware ("FTDI FT232R USB UART"), empty when none is known. Control
    // characters are replaced by spaces and the text is at most kMaxPortDescription bytes.
    std::string description;
    bool isVirtual = false;
    // A port on a network device server: `path` is its URL (tcp://, rfc2217://).
    bool isRemote = false;
};

inline constexpr size_t kMaxPortDescription = 100;

// Where the enumeration looks; the defaults describe the running system. Tests point the roots at
// a fake tree and turn udev off.
struct PortEnumerationOptions {
    std::string sysfsRoot = "/sys"; // holds class/tty; read by the fallback below
    std::string devRoot = "/dev";   // the device nodes of the fallback
    std::string virtualFolder;      // empty: VirtualPortFolder()
    // Use udev when /run/udev exists. Without udev, or when udev lists no tty device at all while
    // sysfs has some (containers), <sysfsRoot>/class/tty is read with the same rules instead.
    bool useUdev = true;
    // Ports on network device servers, by URL (see ParseRemotePortList in tcp_serial_line.h).
    std::vector<std::string> remotePorts;
};

// The serial ports in this order, at most limit of them (the scan keeps 60):
// 1. Real ports, sorted with NaturalLess by path. A tty device counts as a real port when
//    - its name is ttyUSB* or ttyACM*;
//    - its name is ttyS* and its UART type (sysfs attribute "type") is known and not 0 (the
//      serial8250 driver registers placeholder ttyS ports of type 0 without hardware);
//    - any other name, with a hardware parent (a "device" link in sysfs) and no "type" of 0;
//    never a virtual console (tty, tty<N>, console), ptmx or a legacy pty (pty<x><y>, tty<x><y>),
//    and only when its device node exists.
// 2. Virtual ports, sorted with NaturalLess by name: every symlink in the virtual-port folder whose
//    target exists. Plain files, folders, dangling symlinks and names starting with '.' (temporary
//    names of a registration in progress) are not ports.
// 3. Remote ports, in the order of options.remotePorts, each URL once, described as "network
//    port (RFC 2217)" or "network port (raw TCP)"; whether the server is there shows only when
//    the port is opened.
// Never fails: a missing folder or unreadable entry just contributes no port.
std::vector<SerialPortInfo> EnumerateSerialPorts(size_t limit = 60);
std::vector<SerialPortInfo> EnumerateSerialPorts(const PortEnumerationOptions& options,
                                                 size_t limit = 60);

// The stable name udev made for the port at path ("/dev/serial/by-id/usb-FTDI_..."): the first
// by NaturalLess of the links in byIdFolder that lead to the same device node; empty when there
// is none (a virtual or remote port, a port udev names no further, no such folder).
std::string StablePortName(const std::string& path,
                           const std::string& byIdFolder = "/dev/serial/by-id");

// Order of names in which runs of digits compare by their value: ttyS2 < ttyS10 < ttyUSB0.
// Equal values with different leading zeros order the shorter run first, so the order is strict.
bool NaturalLess(std::string_view a, std::string_view b);
