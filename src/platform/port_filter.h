// The port exclude list: glob patterns naming ports the program must never open (a 3D printer,
// a GPS receiver or a modem on the same computer). Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The patterns of a list text, ';' between them ("/dev/ttyACM*; /dev/serial/by-id/*GPS*"):
// blanks around each pattern are dropped, and so are empty patterns.
std::vector<std::string> ParsePortPatterns(std::string_view text);

// True when a pattern matches the port's path or the device node it resolves to, or finds a
// link that leads to that node (the names in /dev/serial/by-id). Patterns are shell globs
// (fnmatch with FNM_PATHNAME: '*' and '?' do not cross a '/').
bool IsPortExcluded(const std::string& path, const std::vector<std::string>& patterns);
