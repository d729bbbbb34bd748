// q5vrkd: the configuration and monitoring program. The application context first, then the
// main window and its dialog, whose loop is the program's loop; torn down in reverse order.
#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <memory>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app_context.h"
#include "app/main_window.h"
#include "params/scale_window.h"
#include "recorder/line_recorder_window.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("q5vrkd"));
    QApplication::setDesktopFileName(QStringLiteral("q5vrkd"));

    // The controls' class registrations run when the context is created.
    AddScaleWindowClassRegistration();
    AddLineRecorderWindowClassRegistration();
    const Result created = CreateAppContext();
    if (Failed(created)) {
        return 1;
    }
    int result = 0;
    {
        std::unique_ptr<MainWindow> window(new (std::nothrow) MainWindow());
        if (!window) {
            DestroyAppContext();
            return 1;
        }
        // SIGTERM (logout, kill) and SIGINT close the window as its close command does, so
        // the threads end, the ports close and the window position is kept.
        std::unique_ptr<QSocketNotifier> terminate;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
            terminate = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
            QObject::connect(terminate.get(), &QSocketNotifier::activated, [&window] {
                char byte = 0;
                [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
                window->Command(main_ids::kClose);
            });
            struct sigaction action {};
            action.sa_handler = OnTerminate;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            ::sigaction(SIGTERM, &action, nullptr);
            ::sigaction(SIGINT, &action, nullptr);
        }
        result = window->Exec();
        window->Finalise();
    }
    DestroyAppContext();
    return result < 0 ? 1 : 0;
}
