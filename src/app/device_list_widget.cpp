/*
 * Keeps a sorted block of device lines at the top of the list and a block of port notes below it,
 * with deviceLines_ as the border between the two. AddLine, Select and the lookups work on rows
 * below that border only. Each item holds its text unwrapped beside the wrapped text it shows, so
 * sorting, lookups and rewrapping start from the original. A resize or a new set of notes goes
 * through WrapNotes, which rebuilds the notes. Changes made by the program run under a FillGuard,
 * which IsFilling reports.
 */
#include "app/device_list_widget.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QListWidgetItem>
#include <QStyle>
#include <QToolTip>
#include <grp.h>
#include <sys/stat.h>

#include "app/main_window_texts.h"
#include "device/device_manager.h"
#include "device/link_health.h"
#include "device/worker_thread.h"
#include "platform/text_codec.h"

namespace {
constexpr int kRecordRole = Qt::UserRole + 1;
constexpr int kWholeTextRole = Qt::UserRole + 2; // a device line's text before wrapping
} // namespace

DeviceListWidget::DeviceListWidget(QWidget* parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    // A bar that is always there keeps the viewport's width independent of the number of lines, so
    // adding lines cannot change the wrap width.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Every line is wrapped to the list's width: nothing hides beyond its right edge.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::Box);
}

// Removes the note items too but keeps notes_. The count then no longer matches, so the next
// WrapNotes puts the notes back even at an unchanged width.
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
        // Compares unwrapped texts, since the line feeds of a wrapped line would disturb the
        // order. QString compares by character code, so "COM10" comes before "COM2".
        if (line < LineText(i)) {
            at = i;
            break;
        }
    }
    auto* entry = new QListWidgetItem(WrapText(line, font(), TextWidth()));
    entry->setData(kRecordRole, QVariant::fromValue(static_cast<void*>(record)));
    entry->setData(kWholeTextRole, line);
    insertItem(at, entry);
    ++deviceLines_;
    return at;
}

bool DeviceListWidget::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        // A point beside the items gives row -1, for which LineRecord returns null, as it does for
        // the notes' rows.
        DeviceRecord* record = LineRecord(index.isValid() ? index.row() : -1);
        const DeviceManager* manager = record ? record->Manager() : nullptr;
        if (manager == nullptr) // not a device line: its own tooltip (a port note's whole text)
            return QListWidget::viewportEvent(event);
        const QString text =
            QString::fromStdU16String(std::u16string(MainTextOf(MainText::TooltipDeviceLink))) +
            QLatin1Char('\n') +
            QString::fromStdString(LinkHealthLines(manager->RecordHealth(record->Address()))) +
            QStringLiteral("\n\n") +
            QString::fromStdU16String(std::u16string(MainTextOf(MainText::TooltipWholeLine))) +
            QString::fromStdString(LinkHealthText(manager->LineHealth()));
        QToolTip::showText(help->globalPos(), text, viewport(), visualRect(index));
        return true;
    }
    return QListWidget::viewportEvent(event);
}

QString DeviceListWidget::LineText(int index) const
{
    return index >= 0 && index < deviceLines_ ? item(index)->data(kWholeTextRole).toString()
                                              : QString();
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
    // The guard is a counter, not a flag, so guarded calls may nest. It covers the selection
    // signals sent while the row changes.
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
    // The current row can lack the selection, so both are checked. A note made current gives -1.
    return row >= 0 && row < deviceLines_ && item(row)->isSelected() ? row : -1;
}

void DeviceListWidget::SetPortNotes(const std::vector<std::u16string>& notes)
{
    notes_ = notes;
    // No real width is -1 here, so this forces a rebuild even when the new notes are as many as
    // the old ones.
    wrappedWidth_ = -1;
    WrapNotes();
}

std::vector<std::u16string> DeviceListWidget::PortNotes() const
{
    return notes_;
}

void DeviceListWidget::resizeEvent(QResizeEvent* event)
{
    QListWidget::resizeEvent(event);
    WrapNotes();
}

int DeviceListWidget::TextWidth() const
{
    // The delegate keeps a margin of the focus frame and a pixel on either side of a text.
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    // With a frame margin of 2, margin is 3, and a viewport of 200 pixels leaves 200 - 6 - 2 = 192
    // for text.
    return viewport()->width() - 2 * margin - 2;
}

void DeviceListWidget::WrapNotes()
{
    const int width = TextWidth();
    if (width == wrappedWidth_ && count() == deviceLines_ + static_cast<int>(notes_.size())) {
        return;
    }
    const bool rewrapLines = width != wrappedWidth_;
    wrappedWidth_ = width;
    FillGuard guard(*this);
    if (rewrapLines) {
        for (int i = 0; i < deviceLines_; ++i) {
            item(i)->setText(WrapText(LineText(i), font(), width));
        }
    }
    while (count() > deviceLines_) {
        // takeItem hands the item over to the caller, so it must be deleted here. Taking from the
        // end leaves the device rows' numbers alone.
        delete takeItem(count() - 1);
    }
    for (const std::u16string& note : notes_) {
        const QString text = QString::fromStdU16String(note);
        auto* entry = new QListWidgetItem(WrapText(text, font(), width));
        entry->setFlags(Qt::ItemIsEnabled); // shown, never selectable
        entry->setForeground(QColor(160, 40, 40));
        entry->setToolTip(text);
        addItem(entry);
    }
}

// Fills lines greedily. At 10 pixels a character and a width of 100, "aaaa bbbb cccc" gives "aaaa
// bbbb" (90) and "cccc", as all three words need 140. Text that fits is returned untouched;
// wrapped text loses repeated blanks.
QString WrapText(const QString& text, const QFont& font, int width)
{
    const QFontMetrics metrics(font);
    auto fits = [&](const QString& line) { return metrics.horizontalAdvance(line) <= width; };
    if (width <= 0 || fits(text)) {
        return text;
    }
    QStringList lines;
    QString line;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString joined = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        if (fits(joined)) {
            line = joined;
            continue;
        }
        if (!line.isEmpty()) {
            lines.push_back(line);
            line.clear();
        }
        // A word wider than a line is broken where the line is full.
        for (const QChar c : word) {
            // An empty line takes its first character even when that is too wide, so the loop
            // advances at any width. What is left in line after the word can be joined by the next
            // word.
            if (!line.isEmpty() && !fits(line + c)) {
                lines.push_back(line);
                line.clear();
            }
            line += c;
        }
    }
    if (!line.isEmpty()) {
        lines.push_back(line);
    }
    return lines.join(QLatin1Char('\n'));
}

std::u16string PortProblemNote(const std::string& path, SerialOpenError reason,
                               const std::string& group)
{
    const std::u16string port = FromUtf8(path);
    switch (reason) {
    case SerialOpenError::NoPermission:
        return MainTextFilled(MainText::NoteNoPermission,
                              {port, FromUtf8(group.empty() ? std::string("dialout") : group)});
    case SerialOpenError::Busy: return MainTextFilled(MainText::NoteBusy, {port});
    // The empty note tells PortProblemNotes to leave this problem out.
    default: return {};
    }
}

std::vector<std::u16string> PortProblemNotes(const std::vector<PortOpenProblem>& problems)
{
    std::vector<std::u16string> notes;
    for (const PortOpenProblem& problem : problems) {
        std::string group;
        struct stat st {};
        if (::stat(problem.path.c_str(), &st) == 0) {
            // getgrgid returns null for an id without a group entry, and its result lies in static
            // storage that a later call may overwrite, so the name is copied at once. Writing
            // "struct group" reaches the type although the local string hides its name.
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
