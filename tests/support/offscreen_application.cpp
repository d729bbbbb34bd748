/*
 * Returns the QApplication already running or makes one, with static argc and argv because Qt
 * keeps referring to them.
 */
#include "tests/support/offscreen_application.h"

#include <cstdlib>

QApplication& OffscreenApplication()
{
    if (auto* running = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *running;
    static int argc = 1;
    static char name[] = "q5_tests";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}
