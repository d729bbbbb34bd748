// The numbers of the serial ports: each port path (a device node such as /dev/ttyUSB0, or a
// virtual port's symlink) gets a number, the `comPort` of its device manager. Numbers are
// assigned from 1 in the order the paths are first seen and stay the same for the life of the
// process, also while a port is unplugged. Process-wide and thread-safe. A remote port's path is
// its URL.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/event.h"
#include "platform/serial_line.h"

// The port that a path names: a symlink that is not itself a port (a stable name such as
// /dev/serial/by-id/usb-FTDI_..., or any link of the user's) is followed, link by link, to the
// device node or to the virtual port (a symlink in the virtual-port folder, which is a port of
// its own) it leads to. Any other path, and a remote port's URL, is returned as it is.
std::string PortNameForPath(const std::string& path);

// The number of the port that the path names (PortNameForPath), assigning the next free number
// when the port is new, so that a stable name and its device node are the same port. An empty
// path has no number: 0.
int PortNumberForPath(const std::string& path);

// The path that has the number; none for a number never assigned.
std::optional<std::string> PortPathForNumber(int number);

// Opens the line of a port by its name: a remote port's URL (tcp://, rfc2217://, see
// tcp_serial_line.h) as a network line, any other name as a serial device (OpenSerialLine).
// Arguments and results as OpenSerialLine's.
std::unique_ptr<SerialLine> OpenPortLine(const std::string& name, const Event* cancel,
                                         SerialOpenFailure* failure);
