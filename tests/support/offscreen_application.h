// The one application object of a test program with widgets: on the offscreen platform unless
// the run asks for another, made at the first call.
#pragma once

#include <QApplication>

QApplication& OffscreenApplication();
