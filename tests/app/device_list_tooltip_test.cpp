// The tooltip of a device line in the device list: the health of the link to its device, read
// when the tooltip is shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QToolTip>

#include "app/device_list_widget.h"
#include "device/device_manager.h"
#include "tests/support/offscreen_application.h"

namespace {

QString ToolTipAt(DeviceListWidget& list, int row)
{
    const QRect rect = list.visualItemRect(list.item(row));
    QHelpEvent event(QEvent::ToolTip, rect.center(), list.viewport()->mapToGlobal(rect.center()));
    QApplication::sendEvent(list.viewport(), &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

TEST(DeviceListToolTip, ShowsTheLinkHealthOfTheLinesDeviceAsItIsNow)
{
    OffscreenApplication();
    DeviceManager manager; // never opened: the counts are set by hand
    DeviceRecord& record = manager.Record(3);
    DeviceListWidget list(nullptr);
    list.resize(300, 100);
    list.AddLine(u"20150304-000000-0003 (V1.0.1, Q5-VRKD-UV-P10, COM3)", &record);
    list.SetPortNotes({u"/dev/ttyUSB1: in use by another program"});
    list.show();

    for (LinkEvent e :
         {LinkEvent::Exchange, LinkEvent::Exchange, LinkEvent::Timeout, LinkEvent::Resync})
        record.Health().Count(e);
    QString tip = ToolTipAt(list, 0);
    EXPECT_TRUE(tip.contains(QStringLiteral("exchanges: 2"))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("time-outs: 1"))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("resynchronisations: 1"))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("Whole line: exchanges 2, time-outs 1")))
        << tip.toStdString();

    // Read again when shown next: the counts as they are then.
    record.Health().Count(LinkEvent::Exchange);
    record.Health().Count(LinkEvent::StaleAnswer);
    tip = ToolTipAt(list, 0);
    EXPECT_TRUE(tip.contains(QStringLiteral("exchanges: 3"))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("stale answers caught: 1"))) << tip.toStdString();

    // A port note has no device: no tooltip (a shown one is hidden after Qt's short delay).
    ToolTipAt(list, 1);
    QElapsedTimer waited;
    waited.start();
    while (QToolTip::isVisible() && waited.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(QToolTip::isVisible());
}

} // namespace
