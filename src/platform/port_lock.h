// Good manners on shared serial ports: on Linux a port held by another program can still be
// opened and reconfigured, so before a port is opened it is checked for other users, and while it
// is open the program announces itself the way terminal programs do.
//
// - UUCP lock files: "LCK..<base name of the device node>" in the lock folder (/run/lock; Debian's
//   /var/lock links to it), HDB format: the PID as ten ASCII digits and a newline. Older writers
//   stored the PID as a binary int; both forms are read. A lock of a live process means the port
//   is in use; a lock of a dead process, or one whose content holds no PID, is stale and removed.
// - Open descriptors: a visible process (all of them for root, one's own for other users) whose
//   /proc/PID/fd links resolve to the device node holds the port. The process that also holds
//   the master side of a pseudo-terminal is the far end of that line (a simulator, a bridge), not
//   a user of the port, and does not count; neither does this process.
//
// Plain functions and one small owner type; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Where the checks look; the defaults describe the running system.
struct PortGuardOptions {
    std::string lockFolder = "/run/lock";
    std::string procRoot = "/proc";
};
const PortGuardOptions& DefaultPortGuardOptions();

// Another program that holds a port.
struct PortHolder {
    pid_t pid = 0;
    std::string name; // /proc/PID/comm; empty when it cannot be read
};

// "in use by another program (PID 4711, minicom)"; without a name "(PID 4711)".
std::string PortHolderText(const PortHolder& holder);

// The device node behind `path` (symlinks resolved); `path` itself when it cannot be resolved.
std::string ResolveDeviceNode(const std::string& path);
// "<lockFolder>/LCK..<base name of node>".
std::string LockFilePath(const std::string& lockFolder, const std::string& node);

// The PID a lock file's content names: ASCII digits, blanks around them allowed (HDB and older
// widths), or a native binary int of exactly sizeof(int) bytes. 0 when it names none.
pid_t ParseLockFilePid(const std::string& content);
// True while the process exists (also when it belongs to another user).
bool IsProcessAlive(pid_t pid);
// The process's command name from <procRoot>/PID/comm, without the newline; empty when unknown.
std::string ProcessName(pid_t pid, const std::string& procRoot = "/proc");

// The live process, other than this one, named by the lock file of `node`. A stale lock file is
// removed (when the folder lets us). None when there is no lock file or it is stale or ours.
std::optional<PortHolder> FindLockHolder(const std::string& node, const PortGuardOptions& options);
// A visible process other than this one that holds `node` open and is not the far end of its
// pseudo-terminal (see above). The first one found; none when there is none.
// Inside a PortCheckScope of the calling thread, the scope's snapshot answers.
std::optional<PortHolder> FindProcessHoldingNode(const std::string& node,
                                                 const PortGuardOptions& options);

// The device nodes that other visible processes hold open, taken in one pass over /proc (the
// cost of a check is that pass: one directory per process and one link per descriptor).
class OpenNodeSnapshot {
public:
    explicit OpenNodeSnapshot(const PortGuardOptions& options);
    // As FindProcessHoldingNode, at the time of the snapshot.
    std::optional<PortHolder> Holder(const std::string& node) const;
    const std::string& ProcRoot() const { return procRoot_; }

private:
    struct Process {
        pid_t pid = 0;
        std::vector<std::string> nodes;   // link targets under /dev
        std::vector<std::string> masters; // descriptors (names) of pseudo-terminal masters
    };
    std::string procRoot_;
    std::vector<Process> processes_;
};

// While a scope lives on a thread, that thread's checks for open descriptors share one snapshot,
// taken at the first check: a scan opening many ports one after the other looks at /proc once.
// A program that opens a port during the scope is not seen (as one that opens it just after a
// check is not). Scopes do not nest.
class PortCheckScope {
public:
    PortCheckScope();
    ~PortCheckScope();
    PortCheckScope(const PortCheckScope&) = delete;
    PortCheckScope& operator=(const PortCheckScope&) = delete;
};

// This process's lock file of one port, removed when the owner goes.
class PortLockFile {
public:
    enum class Outcome {
        Taken,   // the lock file is ours now
        Held,    // a live process holds it: holder() tells which
        Skipped, // the folder is missing or not writable, or a stale lock could not be removed
    };

    PortLockFile() = default;
    ~PortLockFile() { Release(); }
    PortLockFile(const PortLockFile&) = delete;
    PortLockFile& operator=(const PortLockFile&) = delete;

    // Creates the lock file of `node` atomically: the HDB content is written to a temporary file
    // in the folder, which link() then puts in place, so that no reader sees a half-written lock.
    // An existing stale lock is removed and the link tried once more.
    Outcome Acquire(const std::string& node, const PortGuardOptions& options);
    // Removes the lock file when it is still ours (it names this process). Idempotent.
    void Release();

    const PortHolder& Holder() const { return holder_; }
    bool Owned() const { return !path_.empty(); }

private:
    std::string path_; // the lock file we created; empty when none
    PortHolder holder_;
};
