#include "app/main_window_layout.h"

MainWindowLayout ComputeMainWindowLayout(int clientWidth, int clientHeight)
{
    const int w = clientWidth;
    const int h = clientHeight;
    const int x0 = 0;
    const int a = w / 3;
    const int b = a / 3;

    MainWindowLayout layout;
    for (int k = 0; k < 2; ++k) {
        const int y = k == 0 ? h - 212 : h - 4;
        ChannelPanelLayout& p = layout.channels[static_cast<std::size_t>(k)];
        p.scale = {x0, y - 128, a, 128};
        p.value = {x0, y - 160, b, 30};
        p.calibrate = {x0 + b, y - 160, b, 32};
        p.reference = {x0 + a - b, y - 160, b, 30};
        p.description = {x0, y - 192, a, 30};
    }
    layout.deviceList = {x0, 32, a, h - 456};
    layout.rescan = {x0, 0, a / 2, 30};
    layout.store = {x0 + a / 2, 0, a / 2, 30};
    layout.recorder = {x0 + a + 4, 4, w - a - 8, h - 8};
    return layout;
}
