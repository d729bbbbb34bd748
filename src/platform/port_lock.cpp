#include "platform/port_lock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/unique_fd.h"

namespace {

// Reads at most `limit` bytes of a file (relative to `dir`, or absolute with AT_FDCWD); false when
// it cannot be opened or read.
bool ReadSmallFile(int dir, const char* path, size_t limit, std::string& content)
{
    const UniqueFd fd(openat(dir, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid())
        return false;
    content.assign(limit, '\0');
    size_t done = 0;
    while (done < limit) {
        const ssize_t n = read(fd.Get(), content.data() + done, limit - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    content.resize(done);
    return true;
}

bool AllDigits(const char* text)
{
    if (!*text)
        return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// The number of a pseudo-terminal's slave node ("/dev/pts/7" gives 7); -1 for any other node.
long PtyIndex(const std::string& node)
{
    static constexpr char kPrefix[] = "/dev/pts/";
    if (node.rfind(kPrefix, 0) != 0 || !AllDigits(node.c_str() + sizeof kPrefix - 1))
        return -1;
    return std::strtol(node.c_str() + sizeof kPrefix - 1, nullptr, 10);
}

bool EndsWith(const char* text, size_t size, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return size >= n && std::memcmp(text + size - n, suffix, n) == 0;
}

// True when one of the process's descriptors `masters` (names in its fd folder) is the master
// side of pseudo-terminal `index`: its fdinfo says "tty-index: <index>".
bool HoldsPtyMaster(int procDir, const char* pid, const std::vector<std::string>& masters,
                    long index)
{
    for (const std::string& fd : masters) {
        const std::string info = std::string(pid) + "/fdinfo/" + fd;
        std::string content;
        if (!ReadSmallFile(procDir, info.c_str(), 512, content))
            continue;
        const size_t at = content.find("tty-index:");
        if (at == std::string::npos)
            continue;
        const char* number = content.c_str() + at + std::strlen("tty-index:");
        char* end = nullptr;
        const long value = std::strtol(number, &end, 10);
        if (end != number && value == index)
            return true;
    }
    return false;
}

} // namespace

const PortGuardOptions& DefaultPortGuardOptions()
{
    static const PortGuardOptions options;
    return options;
}

std::string PortHolderText(const PortHolder& holder)
{
    std::string text = "in use by another program (PID " + std::to_string(holder.pid);
    if (!holder.name.empty())
        text += ", " + holder.name;
    return text + ")";
}

std::string ResolveDeviceNode(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return path;
    return resolved;
}

std::string LockFilePath(const std::string& lockFolder, const std::string& node)
{
    const size_t slash = node.rfind('/');
    return lockFolder + "/LCK.." + (slash == std::string::npos ? node : node.substr(slash + 1));
}

pid_t ParseLockFilePid(const std::string& content)
{
    size_t i = 0;
    while (i < content.size() && (content[i] == ' ' || content[i] == '\t'))
        ++i;
    const size_t digits = i;
    long long value = 0;
    while (i < content.size() && content[i] >= '0' && content[i] <= '9' && value <= INT_MAX) {
        value = value * 10 + (content[i] - '0');
        ++i;
    }
    const bool ascii = i > digits && value <= INT_MAX &&
                       (i == content.size() || content[i] == '\n' || content[i] == ' ' ||
                        content[i] == '\t' || content[i] == '\r' || content[i] == '\0');
    if (ascii)
        return static_cast<pid_t>(value);
    if (content.size() == sizeof(int)) { // the old binary form
        int binary = 0;
        std::memcpy(&binary, content.data(), sizeof binary);
        return binary > 0 ? static_cast<pid_t>(binary) : 0;
    }
    return 0;
}

bool IsProcessAlive(pid_t pid)
{
    if (pid <= 0)
        return false;
    return kill(pid, 0) == 0 || errno == EPERM;
}

std::string ProcessName(pid_t pid, const std::string& procRoot)
{
    std::string name;
    const std::string path = procRoot + "/" + std::to_string(pid) + "/comm";
    if (!ReadSmallFile(AT_FDCWD, path.c_str(), 64, name))
        return {};
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
        name.pop_back();
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return name;
}

std::optional<PortHolder> FindLockHolder(const std::string& node, const PortGuardOptions& options)
{
    const std::string path = LockFilePath(options.lockFolder, node);
    std::string content;
    // Lock files are a few bytes; a longer one still starts with its PID.
    if (!ReadSmallFile(AT_FDCWD, path.c_str(), 128, content))
        return std::nullopt; // none, or unreadable: nothing to honour
    const pid_t pid = ParseLockFilePid(content);
    if (pid == getpid())
        return std::nullopt;
    if (IsProcessAlive(pid))
        return PortHolder{pid, ProcessName(pid, options.procRoot)};
    unlink(path.c_str()); // stale: its process is gone, or it names none
    return std::nullopt;
}

OpenNodeSnapshot::OpenNodeSnapshot(const PortGuardOptions& options) : procRoot_(options.procRoot)
{
    DIR* proc = opendir(procRoot_.c_str());
    if (!proc)
        return;
    const int procDir = dirfd(proc);
    const pid_t self = getpid();
    std::vector<pid_t> pids;
    while (const dirent* entry = readdir(proc)) {
        if (AllDigits(entry->d_name)) {
            const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
            if (pid != self)
                pids.push_back(pid);
        }
    }
    // Looking at a process costs a directory and a link per descriptor, tens of microseconds;
    // with hundreds of processes the pass is shared out among a few threads.
    const auto look = [&](size_t from, size_t to, std::vector<Process>& out) {
        char link[PATH_MAX];
        char fdFolder[32];
        for (size_t i = from; i < to; ++i) {
            std::snprintf(fdFolder, sizeof fdFolder, "%d/fd", static_cast<int>(pids[i]));
            const int fdDir = openat(procDir, fdFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fdDir < 0)
                continue; // gone, or another user's process
            DIR* fds = fdopendir(fdDir);
            if (!fds) {
                close(fdDir);
                continue;
            }
            Process process;
            while (const dirent* fd = readdir(fds)) {
                if (fd->d_name[0] == '.')
                    continue;
                const ssize_t n = readlinkat(fdDir, fd->d_name, link, sizeof link);
                if (n <= 5 || static_cast<size_t>(n) >= sizeof link ||
                    std::memcmp(link, "/dev/", 5) != 0)
                    continue;
                const size_t size = static_cast<size_t>(n);
                if (EndsWith(link, size, "/ptmx"))
                    process.masters.emplace_back(fd->d_name);
                else
                    process.nodes.emplace_back(link, size);
            }
            closedir(fds);
            if (!process.nodes.empty()) {
                process.pid = pids[i];
                out.push_back(std::move(process));
            }
        }
    };
    constexpr size_t kProcessesPerThread = 64;
    const size_t threads =
        std::clamp<size_t>(pids.size() / kProcessesPerThread, 1,
                           std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8));
    std::vector<std::vector<Process>> parts(threads);
    std::vector<std::thread> helpers;
    const size_t share = (pids.size() + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(look, std::min(pids.size(), t * share),
                                 std::min(pids.size(), (t + 1) * share), std::ref(parts[t]));
        } catch (const std::system_error&) {
            look(std::min(pids.size(), t * share), std::min(pids.size(), (t + 1) * share),
                 parts[t]); // no thread to spare: this one does it
        }
    }
    look(0, std::min(pids.size(), share), parts[0]);
    for (std::thread& helper : helpers)
        helper.join();
    closedir(proc);
    for (std::vector<Process>& part : parts)
        for (Process& process : part)
            processes_.push_back(std::move(process));
}

std::optional<PortHolder> OpenNodeSnapshot::Holder(const std::string& node) const
{
    const long ptyIndex = PtyIndex(node);
    DIR* proc = nullptr;
    std::optional<PortHolder> found;
    for (const Process& process : processes_) {
        if (std::find(process.nodes.begin(), process.nodes.end(), node) == process.nodes.end())
            continue;
        if (ptyIndex >= 0 && !process.masters.empty()) {
            if (!proc)
                proc = opendir(procRoot_.c_str());
            const std::string pid = std::to_string(process.pid);
            if (proc && HoldsPtyMaster(dirfd(proc), pid.c_str(), process.masters, ptyIndex))
                continue; // the far end of the line
        }
        found = PortHolder{process.pid, ProcessName(process.pid, procRoot_)};
        break;
    }
    if (proc)
        closedir(proc);
    return found;
}

namespace {

struct CheckScopeState {
    bool active = false;
    std::optional<OpenNodeSnapshot> snapshot;
};

CheckScopeState& ThreadScope()
{
    thread_local CheckScopeState state;
    return state;
}

} // namespace

PortCheckScope::PortCheckScope()
{
    ThreadScope().active = true;
}

PortCheckScope::~PortCheckScope()
{
    ThreadScope().active = false;
    ThreadScope().snapshot.reset();
}

std::optional<PortHolder> FindProcessHoldingNode(const std::string& node,
                                                 const PortGuardOptions& options)
{
    CheckScopeState& scope = ThreadScope();
    if (!scope.active)
        return OpenNodeSnapshot(options).Holder(node);
    if (!scope.snapshot || scope.snapshot->ProcRoot() != options.procRoot)
        scope.snapshot.emplace(options);
    return scope.snapshot->Holder(node);
}

PortLockFile::Outcome PortLockFile::Acquire(const std::string& node,
                                            const PortGuardOptions& options)
{
    static std::atomic<unsigned> counter{0};
    Release();
    holder_ = {};
    const std::string lock = LockFilePath(options.lockFolder, node);
    const std::string temporary =
        options.lockFolder + "/LTMP." + std::to_string(getpid()) + "." + std::to_string(counter++);
    bool written = false;
    {
        const UniqueFd fd(
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.Valid())
            return Outcome::Skipped; // no such folder, or not ours to write
        char content[16];
        const int length =
            std::snprintf(content, sizeof content, "%10d\n", static_cast<int>(getpid()));
        fchmod(fd.Get(), 0644); // readable by every program whatever the umask
        written = write(fd.Get(), content, static_cast<size_t>(length)) == length;
    }
    Outcome outcome = Outcome::Skipped;
    for (int attempt = 0; written && attempt < 2; ++attempt) {
        if (link(temporary.c_str(), lock.c_str()) == 0) {
            path_ = lock;
            outcome = Outcome::Taken;
            break;
        }
        if (errno != EEXIST)
            break;
        if (std::optional<PortHolder> holder = FindLockHolder(node, options)) {
            holder_ = *holder;
            outcome = Outcome::Held;
            break;
        }
        std::string existing;
        if (ReadSmallFile(AT_FDCWD, lock.c_str(), 128, existing) &&
            ParseLockFilePid(existing) == getpid()) {
            path_ = lock; // left behind by this process: it is ours
            outcome = Outcome::Taken;
            break;
        }
        // FindLockHolder removed the stale lock (or could not): try once more.
    }
    unlink(temporary.c_str());
    return outcome;
}

void PortLockFile::Release()
{
    if (path_.empty())
        return;
    std::string content;
    if (ReadSmallFile(AT_FDCWD, path_.c_str(), 128, content) &&
        ParseLockFilePid(content) == getpid())
        unlink(path_.c_str());
    path_.clear();
}
