// The serial line under the device link: one open serial port, configured for the devices
// (38400 baud, 8N1, raw, no flow control), with time-bounded transfers that also end when the
// line's cancel event is signalled.
//
// A SerialLine is used by one thread at a time (the device manager calls it under its port
// lock); only IsLost() may be called from any thread. Every system call of the termios
// implementation goes through a SerialSystemCalls table, so tests can inject EINTR, EAGAIN,
// short transfers and EIO.
//
// Results of the transfers and controls:
//   S_OK          done (Read: see below for a read ended by the inter-byte gap)
//   E_ABORT       the time-out passed or the cancel event was signalled
//   E_HANDLE      the line is lost (see below); every later call also gives E_HANDLE at once,
//                 without a system call
//   E_FAIL        any other failure of a system call (the line stays usable)
//
// Lost line: the adapter was unplugged or the far end hung up. Detected from POLLHUP, POLLERR
// or POLLNVAL on the descriptor, a zero-byte read after poll() reported it readable, or EIO
// (also ENXIO, ENODEV) from read, write, ioctl or tcflush. A lost line never recovers; the
// owner closes it and opens the port again when it is back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <utility>

#include "platform/event.h"
#include "platform/port_lock.h"
#include "platform/result.h"

// The system calls of the serial line. Each member behaves as the POSIX call of the same name
// (returns -1 and sets errno on failure). PosixSerialSystemCalls() calls the real functions; a
// member left empty in a table stands for the real function.
struct SerialSystemCalls {
    std::function<int(const char* path, int flags)> open;
    std::function<ssize_t(int fd, void* buffer, size_t size)> read;
    std::function<ssize_t(int fd, const void* data, size_t size)> write;
    std::function<int(pollfd* fds, nfds_t count, int timeoutMs)> poll;
    std::function<int(int fd, unsigned long request, void* argument)> ioctl;
    std::function<int(int fd, int queues)> tcflush;
    std::function<int(int fd, termios* settings)> tcgetattr;
    std::function<int(int fd, int when, const termios* settings)> tcsetattr;
    std::function<int(int fd, int operation)> flock;
};
const SerialSystemCalls& PosixSerialSystemCalls();

// Why a port could not be opened.
enum class SerialOpenError {
    None,
    NoPermission, // EACCES, EPERM: typically the user is not in the port's group (dialout)
    Busy,         // EBUSY from open (exclusive use), EWOULDBLOCK from flock, a live lock file or
                  // another process holding the device node open: another program
    Missing,      // ENOENT, ENODEV, ENXIO: no such port, or the adapter is gone
    NotSerial,    // the path is not a terminal, or its line settings cannot be applied
    Other,
};

struct SerialOpenFailure {
    SerialOpenFailure() = default;
    SerialOpenFailure(SerialOpenError why, int errorNumber, PortHolder heldBy = {})
        : reason(why), error(errorNumber), holder(std::move(heldBy))
    {
    }

    SerialOpenError reason = SerialOpenError::None;
    int error = 0; // the errno that gave the reason; 0 when there was none
    // Busy: the program that holds the port, when known (pid 0 otherwise).
    PortHolder holder;
};

// Short English text of the reason ("no permission", "busy", "missing", ...), for the tools.
const char* SerialOpenErrorText(SerialOpenError reason);

enum class SerialQueues { Input, Output, Both };

// Inter-byte gap that ends a read once it has received at least one byte.
inline constexpr int kInterByteGapMs = 18;

class SerialLine {
public:
    virtual ~SerialLine() = default; // closes the port

    // Raises or lowers RTS / DTR. A line without modem-control lines (a pseudo-terminal, which
    // answers ENOTTY or EINVAL) counts as done: S_OK.
    virtual Result SetRts(bool on) = 0;
    virtual Result SetDtr(bool on) = 0;
    // Discards what is waiting in the driver's queues.
    virtual Result Flush(SerialQueues queues) = 0;
    // Writes all `size` bytes within timeoutMs: S_OK when all were written; E_ABORT on time-out
    // or cancel. `written` (optional) receives the count written, also on failure.
    virtual Result Write(const uint8_t* data, size_t size, int timeoutMs, size_t* written) = 0;
    // Reads up to `size` bytes. A read that has received at least one byte ends when no further
    // byte arrives within kInterByteGapMs: S_OK with fewer bytes. A read with no byte yet runs
    // until timeoutMs: E_ABORT; E_ABORT too when the total time passes while bytes keep coming,
    // or when the cancel event is signalled. `received` (optional) receives the count read.
    virtual Result Read(uint8_t* buffer, size_t size, int timeoutMs, size_t* received) = 0;
    // Waits timeoutMs without reading anything: S_OK; E_ABORT when the cancel event is
    // signalled; E_HANDLE as soon as the line is lost; E_FAIL when the wait itself fails
    // (poll()).
    virtual Result Pause(int timeoutMs) = 0;
    virtual bool IsLost() const = 0;
};

// The result of a Pause whose wait ended so (see SerialLine::Pause).
Result PauseResult(DescriptorWait wait);

// Opens the port at `path` (a device node or a symlink to one) for exclusive use. A port that
// another program holds is not opened at all (Busy, with the holder): one named by a live UUCP
// lock file of its device node, or one that another visible process holds open (port_lock.h).
// Then: non-blocking, O_NOCTTY, flock(LOCK_EX | LOCK_NB) (the flock makes a second program of
// ours see "busy"), the program's own lock file in the lock folder where it is writable,
// TIOCEXCL (root ignores it), 38400 baud 8N1 raw, CLOCAL and CREAD, no hardware or software flow
// control, VMIN = VTIME = 0, and the driver's low-latency mode when it has one.
// The port's settings, modem lines and low-latency flag as found are kept; closing the line (also
// a failed open after the port was opened) clears TIOCEXCL, puts them back and removes the lock
// file, so that the port is left as it was found for the next program.
// The cancel event (may be null; must outlive the line) ends every wait of the line's transfers.
// Returns null on failure, with the reason in `failure` (optional).
std::unique_ptr<SerialLine>
OpenSerialLine(const std::string& path, const Event* cancel, SerialOpenFailure* failure,
               const SerialSystemCalls& calls = PosixSerialSystemCalls(),
               const PortGuardOptions& guard = DefaultPortGuardOptions());
