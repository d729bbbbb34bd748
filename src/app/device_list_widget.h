// The device list 30001: a QListWidget that the scan fills through the DeviceListBox interface.
// Device lines are kept sorted by their text as the Windows list box sorts them; below them the
// list can show notes about ports that could not be opened, which cannot be selected and hold
// no record. UI thread only.
#pragma once

#include <QListWidget>
#include <string>
#include <vector>

#include "device/device_list.h"
#include "platform/serial_line.h"

struct PortOpenProblem;

// The note shown for a port the scan could not open, or empty for reasons not worth a line
// (a port that vanished, a node that is no serial line). group is the port's group.
// "/dev/ttyUSB0: no permission; add your user to the group dialout and log in again"
std::u16string PortProblemNote(const std::string& path, SerialOpenError reason,
                               const std::string& group);
// The notes for the problems of the last scan, in their order, the port's group read from the
// device node (dialout when it cannot be read).
std::vector<std::u16string> PortProblemNotes(const std::vector<PortOpenProblem>& problems);

// text broken into lines of at most width pixels in font: at blanks where it can, inside a
// word that is wider than a line by itself. The lines are joined with line feeds.
QString WrapText(const QString& text, const QFont& font, int width);

class DeviceListWidget final : public QListWidget, public DeviceListBox {
public:
    explicit DeviceListWidget(QWidget* parent);

    void Clear() override;
    int AddLine(const std::u16string& text, DeviceRecord* record) override;
    int LineCount() const override { return deviceLines_; }
    DeviceRecord* LineRecord(int index) const override;
    // A device line's whole text (as added; it is shown wrapped to the list's width).
    QString LineText(int index) const;
    void Select(int index) override;
    int Selection() const override;

    // Replaces the notes below the device lines. Notes and device lines are wrapped at word
    // breaks to the list's width (again after every resize), so that they are read whole without
    // scrolling; a note's tooltip holds it on one line.
    void SetPortNotes(const std::vector<std::u16string>& notes);
    std::vector<std::u16string> PortNotes() const;

    // True while the list is changed by the program: selection changes then are no user choice.
    bool IsFilling() const { return filling_ > 0; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    // A device line's tooltip shows the health of the link to its device, read when shown.
    bool viewportEvent(QEvent* event) override;

private:
    struct FillGuard {
        explicit FillGuard(DeviceListWidget& w) : w_(w) { ++w_.filling_; }
        ~FillGuard() { --w_.filling_; }
        DeviceListWidget& w_;
    };
    int TextWidth() const;
    // Wraps the device lines and the notes to the list's width, when that changed.
    void WrapNotes();

    std::vector<std::u16string> notes_;
    int wrappedWidth_ = -1;
    int deviceLines_ = 0;
    int filling_ = 0;
};
