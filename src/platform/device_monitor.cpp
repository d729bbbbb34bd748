/*
 * Merges two event sources, an inotify watch on a folder and a udev monitor for tty devices, into
 * one callback on a private thread. Start builds both sources and the stop event before it
 * launches Run, which sleeps in poll, drains whatever became readable and calls back at most once
 * per wake-up. When the folder is missing, the watch sits on an ancestor and moves down as
 * directories appear. Stop signals the event and joins before it releases anything the thread
 * uses.
 */
#include "platform/device_monitor.h"

#include "platform/runtime_paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libudev.h>

namespace fs = std::filesystem;

namespace {

struct UdevUnref {
    void operator()(udev* p) const { udev_unref(p); }
    void operator()(udev_monitor* p) const { udev_monitor_unref(p); }
    void operator()(udev_device* p) const { udev_device_unref(p); }
};

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Above the folder only what can lead towards it matters.
constexpr uint32_t kAncestorEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Broken makes Run stop polling that source while the others carry on.
enum class Drain { Quiet, Changed, Broken };

} // namespace

struct DeviceMonitor::Watches {
    fs::path folder;
    UniqueFd inotify;
    int wd = -1;
    fs::path watched; // the folder itself or its nearest existing ancestor
    // Declared before the monitor, so the monitor is destroyed first.
    std::unique_ptr<udev, UdevUnref> context;
    std::unique_ptr<udev_monitor, UdevUnref> monitor;

    bool WatchingFolder() const { return wd >= 0 && watched == folder; }

    // Creates the folder and its parent when the folder above them exists (never the session's
    // runtime folder itself) and moves the watch to the deepest existing folder on the way.
    // Returns true when the folder itself became watched, since it may already hold ports.
    bool Arm()
    {
        // Stays true once any round has watched the folder, even if a later round has to fall back
        // to an ancestor.
        bool folderArmed = false;
        // Each round either confirms the watch or moves it one step down; a folder created in
        // between is caught by the next round.
        for (int round = 0; round < 16; ++round) {
            ::mkdir(folder.parent_path().c_str(), 0700);
            ::mkdir(folder.c_str(), 0700);
            std::error_code ec;
            fs::path target = folder;
            // Walks up to the nearest existing directory: with only /a present, /a/b/ports ends at
            // /a. The root has no relative path, which ends the loop.
            while (!fs::is_directory(target, ec) && target.has_relative_path())
                target = target.parent_path();
            if (!fs::is_directory(target, ec))
                return folderArmed;
            // Normally the second round returns here: it has looked again after the watch was set,
            // so nothing created in the gap is missed.
            if (wd >= 0 && target == watched)
                return folderArmed;
            // Events still queued for the old watch no longer match wd, and DrainInotify skips
            // them.
            if (wd >= 0)
                inotify_rm_watch(inotify.Get(), wd);
            const bool isFolder = target == folder;
            wd = inotify_add_watch(inotify.Get(), target.c_str(),
                                   isFolder ? kFolderEvents : kAncestorEvents);
            if (wd < 0) {
                watched.clear();
                // These two errors mean the path vanished or stopped being a directory
                // (IN_ONLYDIR), so another round can find a new target. Others, such as an
                // exhausted watch limit, would only repeat.
                if (errno != ENOENT && errno != ENOTDIR)
                    return folderArmed;
                continue; // vanished between the check and the watch
            }
            watched = target;
            folderArmed = folderArmed || isFolder;
        }
        return folderArmed;
    }

    Drain DrainInotify()
    {
        // Must hold at least one event with the longest file name, or read fails; 4096 bytes hold
        // many.
        alignas(inotify_event) char buffer[4096];
        bool changed = false;
        bool rearm = false;
        bool lost = false;
        for (;;) {
            const ssize_t n = read(inotify.Get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0)
                return Drain::Broken;
            size_t at = 0;
            while (at + sizeof(inotify_event) <= static_cast<size_t>(n)) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                // Records vary in length: a 16-byte header with len 16 moves the offset from 0 to
                // 32.
                at += sizeof event + event.len;
                // Tested before the descriptor check because an overflow event carries wd -1.
                // Events were lost, so a change is assumed and the watch position checked again.
                if (event.mask & IN_Q_OVERFLOW) {
                    changed = rearm = true;
                    continue;
                }
                if (wd < 0 || event.wd != wd)
                    continue; // a watch given up earlier
                const bool gone = event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED);
                if (WatchingFolder())
                    changed = true;
                // Above the folder, any creation may be the next step towards it.
                if (gone || !WatchingFolder())
                    rearm = true;
                if (gone)
                    lost = true;
            }
        }
        // Done only after the queue is empty, so that later events of the same watch still match
        // wd. Clearing wd also keeps Arm from taking its early return for an unchanged target.
        if (lost) {
            inotify_rm_watch(inotify.Get(), wd); // fails harmlessly when the kernel dropped it
            wd = -1;
            watched.clear();
        }
        // A folder that has just become watched counts as a change, because entries made before
        // the watch existed produced no event.
        if (rearm && Arm())
            changed = true;
        return changed ? Drain::Changed : Drain::Quiet;
    }

    Drain DrainUdev()
    {
        bool changed = false;
        // Reads until the non-blocking socket is empty, so a burst of devices yields one result.
        // Actions other than add and remove are consumed but not reported.
        while (std::unique_ptr<udev_device, UdevUnref> device{
            udev_monitor_receive_device(monitor.get())}) {
            const char* action = udev_device_get_action(device.get());
            if (action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
                changed = true;
        }
        return changed ? Drain::Changed : Drain::Quiet;
    }
};

DeviceMonitor::DeviceMonitor(std::function<void()> onChange)
    : DeviceMonitor(std::move(onChange), Options{})
{
}

DeviceMonitor::DeviceMonitor(std::function<void()> onChange, Options options)
    : onChange_(std::move(onChange)), options_(std::move(options))
{
}

DeviceMonitor::~DeviceMonitor()
{
    Stop();
}

Result DeviceMonitor::Start()
{
    if (thread_.joinable())
        return S_FALSE;
    auto watches = std::make_unique<Watches>();
    watches->folder = options_.virtualFolder.empty() ? VirtualPortFolder() : options_.virtualFolder;
    // WatchingFolder compares paths and Arm takes the parent, so the spelling must be uniform:
    // "/a/./b/ports/" becomes "/a/b/ports/", and the step below makes it "/a/b/ports".
    watches->folder = watches->folder.lexically_normal();
    if (!watches->folder.has_filename() && watches->folder.has_relative_path())
        watches->folder = watches->folder.parent_path(); // drop a trailing '/'

    watches->inotify.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watches->inotify.Valid()) {
        watches->Arm();
        if (watches->wd < 0)
            watches->inotify.Reset();
    }

    // Borrowed from the udev monitor, which closes it; hence a plain int rather than a UniqueFd.
    int udevFd = -1;
    if (options_.useUdev && access("/run/udev", F_OK) == 0) {
        watches->context.reset(udev_new());
        if (watches->context)
            watches->monitor.reset(udev_monitor_new_from_netlink(watches->context.get(), "udev"));
        if (watches->monitor &&
            udev_monitor_filter_add_match_subsystem_devtype(watches->monitor.get(), "tty",
                                                            nullptr) >= 0 &&
            udev_monitor_enable_receiving(watches->monitor.get()) >= 0)
            udevFd = udev_monitor_get_fd(watches->monitor.get());
        if (udevFd >= 0) {
            // DrainUdev reads until nothing is left; on a blocking socket that last read would
            // hang the thread and with it the join in Stop.
            const int flags = fcntl(udevFd, F_GETFL);
            if (flags < 0 || fcntl(udevFd, F_SETFL, flags | O_NONBLOCK) < 0)
                udevFd = -1;
        }
        if (udevFd < 0) {
            watches->monitor.reset();
            watches->context.reset();
        }
    }

    if (!watches->inotify.Valid() && udevFd < 0)
        return E_FAIL;
    UniqueFd stopFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stopFd.Valid())
        return E_FAIL;

    // Members are set only after every source is ready, so the earlier failure returns leave the
    // object untouched, and before the thread starts, because Run reads them at once.
    stopFd_ = std::move(stopFd);
    udevFd_ = udevFd;
    watches_ = std::move(watches);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // Back to the stopped state, so UsesUdev answers false and Start can be tried again.
        watches_.reset();
        stopFd_.Reset();
        udevFd_ = -1;
        return E_FAIL;
    }
    return S_OK;
}

void DeviceMonitor::Stop()
{
    if (!thread_.joinable())
        return;
    // An eventfd takes exactly eight bytes. Run never reads the counter, so the event stays
    // readable until the descriptor is closed.
    const uint64_t one = 1;
    while (write(stopFd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Run holds a reference into watches_, so the join must come before the resets. No callback
    // runs after it.
    thread_.join();
    watches_.reset();
    stopFd_.Reset();
    udevFd_ = -1;
}

void DeviceMonitor::Run()
{
    Watches& watches = *watches_;
    pollfd fds[3] = {
        {stopFd_.Get(), POLLIN, 0}, {watches.inotify.Get(), POLLIN, 0}, {udevFd_, POLLIN, 0}};
    for (;;) {
        // A negative fd is skipped by poll(), so a broken source simply drops out.
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked first, so a pending stop wins over device changes that arrived in the same
        // wake-up.
        if (fds[0].revents)
            return;
        bool changed = false;
        if (fds[1].revents) {
            // An error or hang-up without POLLIN has nothing to drain; left in the set, it would
            // wake poll again immediately.
            const Drain result = (fds[1].revents & POLLIN) ? watches.DrainInotify() : Drain::Broken;
            changed = result == Drain::Changed;
            if (result == Drain::Broken)
                fds[1].fd = -1;
        }
        if (fds[2].revents) {
            const Drain result = (fds[2].revents & POLLIN) ? watches.DrainUdev() : Drain::Broken;
            changed = changed || result == Drain::Changed;
            if (result == Drain::Broken)
                fds[2].fd = -1;
        }
        if (changed && onChange_)
            onChange_();
    }
}
