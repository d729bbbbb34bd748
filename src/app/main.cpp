// q5vrkd: the configuration and monitoring program. The application context first, then the
// main window and its dialog, whose loop is the program's loop; torn down in reverse order.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "app/main_window.h"
#include "app/terminate_signal.h"
#include "base/app_context.h"
#include "params/scale_window.h"
#include "recorder/line_recorder_window.h"

#include "q5vrkd_version.h"

namespace {

constexpr const char* kHelp =
    R"(Usage: q5vrkd [--help | --version]

Configures and monitors the signal converters of the Q5-VRKD family on the serial ports: finds
the devices in the background, edits their parameters on scale controls, shows and records
their live values, saves and loads parameter and recording files, exports the values as text.

The window needs a graphical session (DISPLAY or WAYLAND_DISPLAY); q5vrkd-cli does the device
work without one. Every other argument is ignored.

Settings: $XDG_CONFIG_HOME/Talvor/Talvor.ini (~/.config/Talvor/Talvor.ini). See q5vrkd(1).
)";

bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Qt aborts without a display it can reach; say why in one line before it gets that far. A
// platform plugin that needs no session (offscreen, vnc, eglfs, ...) is left to Qt.
bool HasGraphicalSession()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const bool needsSession = platform == nullptr || *platform == '\0' ||
                              std::strstr(platform, "xcb") != nullptr ||
                              std::strstr(platform, "wayland") != nullptr;
    return !needsSession || IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv)
{
    // --help and --version are the only arguments; the rest are ignored, Qt's own options too.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("q5vrkd %s\n%s", kQ5Version, kQ5VersionNotice);
            return 0;
        }
    }
    if (!HasGraphicalSession()) {
        std::fputs("q5vrkd: the window needs a graphical session (neither DISPLAY nor "
                   "WAYLAND_DISPLAY is set); q5vrkd-cli works without one\n",
                   stderr);
        return 1;
    }
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("q5vrkd"));
    QApplication::setDesktopFileName(QStringLiteral("q5vrkd"));

    // The controls' class registrations run when the context is created.
    AddScaleWindowClassRegistration();
    AddLineRecorderWindowClassRegistration();
    const Result created = base::CreateAppContext();
    if (Failed(created)) {
        return 1;
    }
    int result = 0;
    {
        std::unique_ptr<MainWindow> window(new (std::nothrow) MainWindow());
        if (!window) {
            base::DestroyAppContext();
            return 1;
        }
        // SIGTERM (logout, kill) and SIGINT close the window as its close command does, also
        // while a dialog is open.
        TerminateSignal terminate(*window);
        result = window->Exec();
        window->Finalise();
    }
    base::DestroyAppContext();
    return result < 0 ? 1 : 0;
}
