// Another program on a port, for the tests of foreign ports: a child process with a name of its
// own that optionally opens a device node and sets it to 9600 baud, then waits until it is
// killed. The child closes every descriptor it inherited (the test's pseudo-terminal masters,
// a simulator's descriptors) except `keepFd`; keeping a pseudo-terminal's master makes it that
// line's far end, as a simulator or a bridge is.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

class OtherProgram {
public:
    OtherProgram(const char* name, const std::string& node, int keepFd = -1)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) { // only async-signal-safe calls: the test may run threads
            prctl(PR_SET_NAME, name);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != keepFd)
                    close(fd);
            char ok = '1';
            if (!node.empty()) {
                const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                termios tio{};
                if (fd < 0 || tcgetattr(fd, &tio) != 0 || cfsetispeed(&tio, B9600) != 0 ||
                    cfsetospeed(&tio, B9600) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0)
                    ok = '0';
            }
            [[maybe_unused]] const ssize_t n = write(ready[1], &ok, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char ok = '0';
        ready_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
    }
    ~OtherProgram()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    bool Ready() const { return ready_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};
