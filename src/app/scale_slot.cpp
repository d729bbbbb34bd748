#include "app/scale_slot.h"

#include "params/scale_window.h"

ScaleSlot CreateScaleSlot(QWidget* parent, int controlId, ControlMessageTarget* owner)
{
    auto* scale = new ScaleWindow(parent, controlId, 0, owner);
    return {scale, scale};
}
