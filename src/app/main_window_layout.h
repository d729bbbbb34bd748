// Where the main window's controls go for a client area of a given size. A pure function, so that
// the formula is tested without a window; the dialog moves its controls to what it answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct ControlRect {
    int x = 0;
    int y = 0;
    int width = 0; // may be negative for a small window: such a control is empty
    int height = 0;

    friend bool operator==(const ControlRect&, const ControlRect&) = default;
};

struct ChannelPanelLayout {
    ControlRect scale;       // 30050 + k
    ControlRect value;       // 30020 + k
    ControlRect calibrate;   // 30030 + k
    ControlRect reference;   // 30040 + k
    ControlRect description; // 30010 + k
};

struct MainWindowLayout {
    ControlRect deviceList; // 30001
    ControlRect rescan;     // 30002
    ControlRect store;      // 30003
    std::array<ChannelPanelLayout, 2> channels;
    ControlRect recorder; // 30100
};

// The smallest client area the window can be given: every control then lies below the top edge
// (the first channel's description starts at H - 404, the device list has H - 456 pixels) and
// the device list keeps room for a line, so nothing is placed over the menu bar.
inline constexpr int kMinimumClientWidth = 540;
inline constexpr int kMinimumClientHeight = 500;

// The left column is a third of the width; the two channel panels (208 pixels each, channel 2
// lowest) sit at its bottom, the device list and the two buttons above them; the recorder fills
// the right part with a 4-pixel margin.
MainWindowLayout ComputeMainWindowLayout(int clientWidth, int clientHeight);
