// Shared pieces of the recorder control's tests: the application object on the offscreen
// platform, with the settings and the documents folder in a private folder, a settable clock,
// and channel descriptions.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <QApplication>

#include "params/channel_parameter_block.h"
#include "recorder/recorder_data_store.h"
#include "tests/support/offscreen_application.h"

inline constexpr double kTestDay = 736758.0; // 2017-03-05 00:00 UTC
inline double gTestNow = kTestDay + 0.5;
inline double TestClock()
{
    return gTestNow;
}

inline const std::filesystem::path& TestHome()
{
    static const std::filesystem::path home = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "q5recgui-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        return std::filesystem::path(made ? made : "/tmp");
    }();
    return home;
}

inline QApplication& RecorderTestApp()
{
    static QApplication& app = []() -> QApplication& {
        // Nothing of the developer's own settings or documents is read or written.
        ::setenv("HOME", TestHome().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (TestHome() / "config").c_str(), 1);
        std::filesystem::create_directories(TestHome() / "Documents");
        return OffscreenApplication();
    }();
    return app;
}

inline RecorderChannelDescription Description(std::u16string_view serial, std::u16string_view type,
                                              std::u16string_view scaleName, float from = 0.0f,
                                              float to = 100.0f, uint32_t colour = 0x000000FF)
{
    RecorderChannelDescription d;
    std::memset(&d, 0, sizeof d);
    std::memcpy(d.serialNumber, serial.data(), std::min<size_t>(serial.size(), 20) * 2);
    std::memcpy(d.typeName, type.data(), std::min<size_t>(type.size(), 14) * 2);
    d.block = DefaultBlock();
    d.block.rangeFrom = d.block.windowFrom = from;
    d.block.rangeTo = d.block.windowTo = to;
    d.block.scaleStep = 1.0f;
    d.block.scaleColour = colour;
    SetScaleName(d.block, scaleName);
    SetUnitText(d.block, u"mA");
    return d;
}
