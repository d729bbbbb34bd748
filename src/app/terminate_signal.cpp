#include "app/terminate_signal.h"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "app/main_window.h"

namespace {

int signalPipe[2] = {-1, -1};
struct sigaction previousTerm {};
struct sigaction previousInt {};

void OnTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int CloseOpenDialogs(const MainWindow& window)
{
    // Bounded: a widget that refuses to close must not keep this loop going.
    int closed = 0;
    for (int guard = 0; guard < 64; ++guard) {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
            ++closed;
            continue;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == window.Dialog()) {
            break;
        }
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
        ++closed;
        if (QApplication::activeModalWidget() == modal) {
            break; // it stayed open
        }
    }
    return closed;
}

TerminateSignal::TerminateSignal(MainWindow& window) : window_(window)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { OnSignal(); });
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previousTerm);
    ::sigaction(SIGINT, &action, &previousInt);
}

TerminateSignal::~TerminateSignal()
{
    if (!notifier_) {
        return;
    }
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGINT, &previousInt, nullptr);
    notifier_.reset();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void TerminateSignal::OnSignal()
{
    char bytes[16];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    // The dialogs' exec() calls return once this handler is left; the commands that opened them
    // see a cancel, and the closing below has stopped the panel by then.
    CloseOpenDialogs(window_);
    window_.Command(main_ids::kClose);
}
