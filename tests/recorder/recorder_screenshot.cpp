// Makes the recorder screenshots of docs/: three channels recorded from synthetic live values
// sent through the control messages as the main window sends them, sampled by the recorder's own
// sampling cycle. Usage: q5_recorder_screenshot OUTPUT_FOLDER (run under Xvfb or offscreen).
#include <cmath>
#include <cstdio>
#include <string>

#include <QApplication>
#include <QMouseEvent>
#include <QPixmap>

#include "base/day_number.h"
#include "recorder/line_recorder_window.h"
#include "recorder_gui_support.h"

namespace {

constexpr double kSecond = 1.0 / 86400.0;

void Click(QWidget& widget, int x, int y)
{
    const QPointF p(x, y);
    QMouseEvent press(QEvent::MouseButtonPress, p, widget.mapToGlobal(p), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, p, widget.mapToGlobal(p), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &release);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: q5_recorder_screenshot [OUTPUT_FOLDER]\n");
        return 2;
    }
    const std::string folder = argc > 1 ? argv[1] : ".";
    RecorderTestApp();
    gTestNow = base::DayNumberFromTime(base::CalendarTime{2017, 3, 0, 5, 14, 0, 0, 0});
    LineRecorderOptions options;
    options.clock = &TestClock;
    options.startRecordingThread = false;
    options.useDefaultRecording = false;
    LineRecorderWindow recorder(nullptr, 30100, 1, nullptr, options);
    recorder.resize(1000, 640);
    recorder.show();

    RecorderChannelDescription channels[] = {
        Description(u"1604-0012", u"Q5-VRKD", u"Temperature", 0, 200, 0x020000D0),
        Description(u"1604-0012", u"Q5-VRKD", u"Pressure", 0, 10, 0x0200A000),
        Description(u"1604-0013", u"Q5-VRKD", u"Flow", 0, 50, 0x02D06000),
    };
    SetUnitText(channels[0].block, u"\u00B0C");
    SetUnitText(channels[1].block, u"bar");
    SetUnitText(channels[2].block, u"l/min");
    for (RecorderChannelDescription& d : channels)
        recorder.AnnounceChannel(d);

    // Four minutes of values at 25 per second, one sample per 100 ms; the flow stops for 40 s.
    const double start = gTestNow - 240.0 * kSecond;
    for (int step = 0; step < 240 * 25; ++step) {
        gTestNow = start + step * 0.04 * kSecond;
        const double s = step * 0.04;
        float values[3] = {
            static_cast<float>(120.0 + 40.0 * std::sin(s / 20.0) + 3.0 * std::sin(s * 0.9)),
            static_cast<float>(4.0 + 0.02 * s + 0.4 * std::sin(s / 3.0)),
            static_cast<float>(25.0 + 12.0 * std::sin(s / 11.0) + ((step * 7919) % 23) / 6.0)};
        for (uint8_t slot = 0; slot < 3; ++slot) {
            if (slot == 2 && s > 200.0 && s < 215.0)
                continue; // the flow meter is switched off
            const uint8_t state = slot == 0 && values[0] > 150.0f ? 0x11 : 0x01;
            recorder.SetLiveValue(slot, values[slot], state);
        }
        if (step % 2 == 0)
            recorder.FeedTick();
        if (step % 100 == 0)
            QCoreApplication::processEvents();
        if (step % 5 == 4)
            recorder.Channels().SampleCycle(gTestNow);
    }
    for (int i = 0; i < 100; ++i)
        recorder.FeedTick(); // the paper catches up with the present
    QCoreApplication::processEvents();
    const std::string chart = folder + "/recorder.png";
    if (!recorder.grab().save(QString::fromStdString(chart))) {
        std::fprintf(stderr, "q5_recorder_screenshot: cannot write %s\n", chart.c_str());
        return 1;
    }

    // The paper stopped, the readout of the selected channel (Flow) at a point of its trace.
    const RecorderDrawing& drawing = recorder.Channels().Store(2)->Drawing();
    if (drawing.pointCount > 0) {
        const RecorderPoint p = drawing.points[static_cast<size_t>(drawing.pointCount) / 4];
        Click(recorder, p.x, p.y);
    }
    QCoreApplication::processEvents();
    const std::string readout = folder + "/recorder-readout.png";
    if (!recorder.grab().save(QString::fromStdString(readout))) {
        std::fprintf(stderr, "q5_recorder_screenshot: cannot write %s\n", readout.c_str());
        return 1;
    }
    std::printf("%s\n%s\n", chart.c_str(), readout.c_str());
    return 0;
}
