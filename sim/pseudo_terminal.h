// The system side of a simulated line: a pseudo-terminal pair and its registration as a
// virtual port (a symlink in the virtual-port folder). Plain POSIX calls, no state.
#pragma once

#include <string>

#include "platform/result.h"

namespace sim {

struct PseudoTerminal {
    int master = -1; // non-blocking, close-on-exec
    int slave = -1;  // kept open by the simulator, raw mode
    std::string slavePath;
};

// Opens a new pair: posix_openpt, grantpt, unlockpt, ptsname; the slave is opened once and put
// into raw mode (no echo, no line editing, 38400 baud). E_FAIL when any step fails (nothing stays
// open then).
Result OpenPseudoTerminal(PseudoTerminal& pty);
// Closes what is open and marks it closed.
void ClosePseudoTerminal(PseudoTerminal& pty);

// True when `name` can be a registration: a plain file name (no '/', not "." or "..", not empty,
// no leading '.', which marks the simulator's own temporary links).
bool IsPlainFileName(const std::string& name);
// Creates the folder and its missing parents, new ones with mode 0700. E_ACCESSDENIED when the
// folder is not the user's own or others may write to it, E_FAIL when it cannot be made.
Result MakeFolders(const std::string& folder);
// Points `link` at `target` atomically: a temporary symlink beside it, renamed over the old one,
// so that a reader sees either the old or the new target, never no link.
Result PointSymlink(const std::string& link, const std::string& target);
// Removes `link` when it is a symlink to `target`; leaves anything else alone.
void RemoveSymlinkTo(const std::string& link, const std::string& target);

} // namespace sim
