// The scale control of one channel panel as the main window sees it: its widget, placed by the
// layout, and the control whose typed members the panel calls.
#pragma once

#include "params/control_message.h"

class QWidget;
class ScaleWindow;

struct ScaleSlot {
    QWidget* widget = nullptr;
    ScaleWindow* scale = nullptr;
};

// Creates the scale control with this control id as a child of parent; its change
// notifications go to owner.
ScaleSlot CreateScaleSlot(QWidget* parent, int controlId, ControlMessageTarget* owner);
