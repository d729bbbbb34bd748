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

// The number of the path, assigning the next free number when the path is new. The path is
// taken as it is (no resolving of symlinks). An empty path has no number: 0.
int PortNumberForPath(const std::string& path);

// The path that has the number; none for a number never assigned.
std::optional<std::string> PortPathForNumber(int number);

// Opens the line of a port by its name: a remote port's URL (tcp://, rfc2217://, see
// tcp_serial_line.h) as a network line, any other name as a serial device (OpenSerialLine).
// Arguments and results as OpenSerialLine's.
std::unique_ptr<SerialLine> OpenPortLine(const std::string& name, const Event* cancel,
                                         SerialOpenFailure* failure);
