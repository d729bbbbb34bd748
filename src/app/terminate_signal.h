// SIGTERM (a logout, kill) and SIGINT close the main window as its close command does: the
// threads end, the ports close, the window position is kept and the recorder saves. A modal
// dialog or a menu that is open then is closed first, as if cancelled, so that the closing is
// not held up until the user answers it (a logout follows with SIGKILL).
//
// The handler only writes a byte into a socket pair; the UI thread reads it through a
// QSocketNotifier, which nested event loops (a dialog's, a menu's) serve as well. One instance
// at a time; create and destroy it on the UI thread.
#pragma once

#include <memory>

class MainWindow;
class QSocketNotifier;

class TerminateSignal {
public:
    explicit TerminateSignal(MainWindow& window);
    // Puts the previous handlers back and closes the socket pair.
    ~TerminateSignal();
    TerminateSignal(const TerminateSignal&) = delete;
    TerminateSignal& operator=(const TerminateSignal&) = delete;

    // False when the socket pair or the handlers could not be set up (the signals then keep
    // their previous handling).
    bool IsInstalled() const { return notifier_ != nullptr; }

private:
    void OnSignal();

    MainWindow& window_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Closes every open menu and every modal dialog except the main window's own (each dialog
// rejected, so its exec() returns as cancelled). Returns how many were closed.
int CloseOpenDialogs(const MainWindow& window);
