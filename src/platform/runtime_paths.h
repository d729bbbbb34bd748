// Folders of the running session.
#pragma once

#include <string>

// The folder in which virtual serial ports are registered as symlinks:
// $XDG_RUNTIME_DIR/q5vrkd/ports, or /tmp/runtime-<user>/q5vrkd/ports without XDG_RUNTIME_DIR
// (the folder Qt's runtime location falls back to). The folder need not exist.
std::string VirtualPortFolder();
