#include "fuzz/harnesses/fuzz_support.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <unistd.h>

#include "platform/port_map.h"

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

ScratchFolder::ScratchFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/q5-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()))
        path_ = pattern;
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

bool ScratchFolder::WriteFile(const std::string& name, const uint8_t* data, size_t size) const
{
    const std::string path = path_ + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, data, size);
    return close(fd) == 0 && written;
}

PtyDeviceLink::PtyDeviceLink()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0)
        return;
    // The line-mode probe gets no echo here, so the line is Direct.
    ok_ = manager_.InitDeviceManager(&scan_, PortNumberForPath(name)) == S_OK &&
          manager_.GetLineMode() == LineMode::Direct;
    DrainMaster();
}

PtyDeviceLink::~PtyDeviceLink()
{
    manager_.CloseDeviceManager();
    if (master_ >= 0)
        close(master_);
}

bool PtyDeviceLink::WriteToLine(const uint8_t* data, size_t size) const
{
    return WriteAll(master_, data, size);
}

void PtyDeviceLink::DrainMaster() const
{
    uint8_t buffer[256];
    while (read(master_, buffer, sizeof buffer) > 0) {
    }
}

FrameResponder::FrameResponder(int master) : master_(master), thread_([this] { Run(); }) {}

FrameResponder::~FrameResponder()
{
    stop_.store(true);
    thread_.join();
}

void FrameResponder::Load(std::vector<Frame> answers)
{
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    next_ = 0;
    partialSize_ = 0;
    exchanges_.clear();
}

std::vector<FrameResponder::Exchange> FrameResponder::Exchanges() const
{
    std::lock_guard lock(mutex_);
    return exchanges_;
}

void FrameResponder::Run()
{
    while (!stop_.load()) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
            continue;
        uint8_t buffer[256];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        std::lock_guard lock(mutex_);
        for (ssize_t i = 0; i < n; ++i) {
            partial_[partialSize_++] = buffer[i];
            if (partialSize_ < kFrameSize)
                continue;
            partialSize_ = 0;
            if (next_ >= answers_.size())
                continue;
            const Frame& answer = answers_[next_++];
            exchanges_.push_back({partial_, answer});
            WriteAll(master_, answer.bytes.data(), kFrameSize);
        }
    }
}
