#include "app/device_list_widget.h"

#include <QListWidgetItem>
#include <grp.h>
#include <sys/stat.h>

#include "device/worker_thread.h"
#include "platform/text_codec.h"

namespace {
constexpr int kRecordRole = Qt::UserRole + 1;
}

DeviceListWidget::DeviceListWidget(QWidget* parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFrameShape(QFrame::Box);
}

void DeviceListWidget::Clear()
{
    FillGuard guard(*this);
    clear();
    deviceLines_ = 0;
}

int DeviceListWidget::AddLine(const std::u16string& text, DeviceRecord* record)
{
    FillGuard guard(*this);
    const QString line = QString::fromStdU16String(text);
    // A line equal to an earlier one goes after it, as in the Windows list box.
    int at = deviceLines_;
    for (int i = 0; i < deviceLines_; ++i) {
        if (line < item(i)->text()) {
            at = i;
            break;
        }
    }
    auto* entry = new QListWidgetItem(line);
    entry->setData(kRecordRole, QVariant::fromValue(static_cast<void*>(record)));
    insertItem(at, entry);
    ++deviceLines_;
    return at;
}

DeviceRecord* DeviceListWidget::LineRecord(int index) const
{
    if (index < 0 || index >= deviceLines_) {
        return nullptr;
    }
    return static_cast<DeviceRecord*>(item(index)->data(kRecordRole).value<void*>());
}

void DeviceListWidget::Select(int index)
{
    FillGuard guard(*this);
    if (index >= 0 && index < deviceLines_) {
        setCurrentRow(index);
    } else {
        setCurrentRow(-1);
        clearSelection();
    }
}

int DeviceListWidget::Selection() const
{
    const int row = currentRow();
    return row >= 0 && row < deviceLines_ && item(row)->isSelected() ? row : -1;
}

void DeviceListWidget::SetPortNotes(const std::vector<std::u16string>& notes)
{
    FillGuard guard(*this);
    while (count() > deviceLines_) {
        delete takeItem(count() - 1);
    }
    for (const std::u16string& note : notes) {
        auto* entry = new QListWidgetItem(QString::fromStdU16String(note));
        entry->setFlags(Qt::ItemIsEnabled); // shown, never selectable
        entry->setForeground(QColor(160, 40, 40));
        addItem(entry);
    }
}

std::vector<std::u16string> DeviceListWidget::PortNotes() const
{
    std::vector<std::u16string> notes;
    for (int i = deviceLines_; i < count(); ++i) {
        notes.push_back(item(i)->text().toStdU16String());
    }
    return notes;
}

std::u16string PortProblemNote(const std::string& path, SerialOpenError reason,
                               const std::string& group)
{
    std::string note;
    switch (reason) {
    case SerialOpenError::NoPermission:
        note = path + ": no permission; add your user to the group " +
               (group.empty() ? std::string("dialout") : group) + " and log in again";
        break;
    case SerialOpenError::Busy:
        note = path + ": in use by another program; close it and press \"Erkennen\"";
        break;
    default: return {};
    }
    return FromUtf8(note);
}

std::vector<std::u16string> PortProblemNotes(const std::vector<PortOpenProblem>& problems)
{
    std::vector<std::u16string> notes;
    for (const PortOpenProblem& problem : problems) {
        std::string group;
        struct stat st {};
        if (::stat(problem.path.c_str(), &st) == 0) {
            if (const struct group* g = ::getgrgid(st.st_gid)) {
                group = g->gr_name;
            }
        }
        std::u16string note = PortProblemNote(problem.path, problem.failure.reason, group);
        if (!note.empty()) {
            notes.push_back(std::move(note));
        }
    }
    return notes;
}
