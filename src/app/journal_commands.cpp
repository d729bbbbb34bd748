/*
 * Connects the device journal to the main window: undo, history and comparison with a parameter
 * file, plus the grouping of writes made during one mouse drag. Commands that talk to the device
 * go through RunOnDevice, which runs one job at a time on a worker thread and then calls a
 * finishing step on the UI thread. The two halves share a heap-held result that the worker fills
 * and the finishing step reads. Without an open journal the menu entries stay disabled and the
 * commands do nothing. Stop ends this for good and must come before the journal goes away.
 */
#include "app/journal_commands.h"

#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/main_window.h"
#include "app/main_window_texts.h"
#include "app/settings_store.h"
#include "device/device_transactions.h"
#include "device/parameter_file.h"
#include "journal/history_text.h"
#include "platform/text_codec.h"
#include "ui/file_dialog.h"
#include "ui/qt_text.h"

using namespace main_ids;

namespace {

constexpr char kProgramName[] = "q5vrkd";
// The history window shows this many of the newest change sets.
constexpr size_t kHistorySets = 500;

// Empty by default, in which case AskConfirmation shows a message box. SetConfirmRunner puts a
// function in its place.
ConfirmRunner confirmRunner;

QString Tr(MainText id)
{
    return ToQString(MainTextOf(id));
}

QString Filled(MainText id, const QString& arg)
{
    const std::u16string a = ToU16(arg);
    return ToQString(MainTextFilled(id, {a}));
}

// The device's blocks read afresh before an undo or a comparison. The poll thread shares the
// line, so one read can miss the port lock or an answer; it is tried again before the command
// gives up.
constexpr int kFreshReadAttempts = 3;

// Returns true at the first read that succeeds. On false the record's blocks may be out of date,
// so the callers stop without planning or comparing anything.
bool ReadAfresh(DeviceRecord& record)
{
    for (int attempt = 0; attempt < kFreshReadAttempts; ++attempt) {
        const Result r = RefreshDevice(record);
        if (Succeeded(r))
            return true;
        if (r == E_HANDLE || r == E_NOTIMPL)
            return false; // no port, or no line mode: another try cannot help
    }
    return false;
}

QString Utf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool AskConfirmation(QWidget* parent, const QString& text)
{
    if (confirmRunner)
        return confirmRunner(parent, text);
    return QMessageBox::question(parent, MainWindowTitle(), text,
                                 QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Ok) == QMessageBox::Ok;
}

// The fields a load of `other` changes: a channel the set lacks changes nothing.
size_t ChangedFields(const std::vector<journal::ChannelDifference>& differences)
{
    size_t n = 0;
    // The comparison adds 0 or 1. Two ordinary fields and one entry named "channel" make 2.
    for (const journal::ChannelDifference& d : differences)
        n += d.field.name != "channel";
    return n;
}

QTreeWidget* NewList(QWidget* parent, const QStringList& columns)
{
    auto* list = new QTreeWidget(parent);
    list->setRootIsDecorated(false);
    list->setHeaderLabels(columns);
    // Lets Qt measure one row for all of them, which keeps a long history quick to lay out.
    list->setUniformRowHeights(true);
    list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    return list;
}

QDialog* NewToolWindow(QWidget* parent, const char* name, const QString& title)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QString::fromLatin1(name));
    // Closing deletes the dialog and its child widgets. This is why history_ and compare_ are
    // tested for null before each use.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->resize(720, 420);
    return dialog;
}

} // namespace

// Passing an empty runner brings the message box back.
void SetConfirmRunner(ConfirmRunner runner)
{
    confirmRunner = std::move(runner);
}

base::FileDialogHelper ParameterFilePath()
{
    base::FileDialogHelper p;
    base::InitPath(p);
    base::SetDocumentsFolder(p);
    // Loaded after the documents folder is set, so that a stored path can take the place of that
    // default.
    LoadPathSetting(QString::fromLatin1(kParameterFilePathSetting), p);
    base::AddExtension(p, u".vrkd");
    base::Compose(p);
    return p;
}

// The scope marks writes as part of the named action while it lives, so the caller must hold it
// until its writes are done. A window without commands gets a scope with a null journal.
journal::ActionScope UserAction(const MainWindow& window, std::string action)
{
    JournalCommands* commands = window.Journal();
    return journal::ActionScope(commands ? commands->Journal() : nullptr, std::move(action));
}

// A journal that cannot be opened does not stop the program: journal_ stays null, which the
// commands test for, and the reason is kept for SayWhyOnce.
JournalCommands::JournalCommands(MainWindow& window) : window_(window)
{
    std::string error;
    std::unique_ptr<journal::Journal> opened =
        journal::Journal::Open(journal::Journal::DefaultPath(), kProgramName, &error);
    if (opened) {
        journal_ = std::make_unique<journal::DeviceJournal>(std::move(opened));
    } else {
        openFailure_ = Utf8(error);
        std::fprintf(stderr, "q5vrkd: journal: %s\n", error.c_str());
    }
    // Installed on the application because a press can go to a child widget inside a scale
    // control, which a filter on the control itself would miss.
    qApp->installEventFilter(this);
}

// The order matters. The worker uses a plain pointer to the journal and drag_ was built with one,
// so the thread is joined and the drag closed before the last flush and before the members are
// destroyed.
JournalCommands::~JournalCommands()
{
    Stop();
    drag_.reset();
    if (journal_) {
        journal_->With([](journal::Journal& j) { return j.Flush(); });
    }
}

// Each entry carries its command id and sends it through window_.Command. The actions are also
// kept in actions_, so that RunOnDevice can disable them during a job.
void JournalCommands::AddMenuItems(QMenu& device)
{
    device.addSeparator();
    const auto add = [&](int id, MainText text) {
        QAction* action = device.addAction(Tr(text));
        action->setData(id);
        action->setEnabled(journal_ != nullptr);
        connect(action, &QAction::triggered, this, [this, id] { window_.Command(id); });
        actions_.push_back(action);
        return action;
    };
    add(kUndo, MainText::MenuDeviceUndo)->setShortcut(QKeySequence::Undo);
    add(kHistory, MainText::MenuDeviceHistory);
    add(kCompare, MainText::MenuDeviceCompare);
}

// Shows the reason at most once, and nothing at all when the journal is open.
void JournalCommands::SayWhyOnce()
{
    if (journal_ || saidWhy_)
        return;
    saidWhy_ = true;
    Say(Filled(MainText::JournalUnavailable, openFailure_));
}

void JournalCommands::Stop()
{
    // Set before the join: a finishing step that is already queued then skips its done call, and
    // RunOnDevice takes no new job. The join blocks the calling thread until the running work
    // returns.
    stopped_ = true;
    if (worker_.joinable())
        worker_.join();
    busy_ = false;
}

// One box serves all messages. If it is still open, its text is replaced instead of a second box
// being stacked on it. It is not modal, so the caller goes on at once.
void JournalCommands::Say(const QString& text)
{
    if (message_ == nullptr) {
        message_ = new QMessageBox(QMessageBox::Information, MainWindowTitle(), text,
                                   QMessageBox::Ok, window_.Dialog());
        message_->setObjectName(QStringLiteral("journalMessage"));
        message_->setModal(false);
        message_->setAttribute(Qt::WA_DeleteOnClose);
    }
    message_->setText(text);
    message_->show();
}

// Calls work on the worker thread and done later on the UI thread. Returns false, with neither
// called, when a job is running, after Stop or without a journal. Call it on the UI thread, which
// alone touches busy_ and the actions. The record is captured by reference and has to outlive the
// work; work must not touch widgets.
bool JournalCommands::RunOnDevice(DeviceRecord& record, std::function<void(DeviceRecord&)> work,
                                  std::function<void()> done)
{
    if (busy_ || stopped_ || !journal_)
        return false;
    // A thread that has finished still counts as joinable, and assigning to a joinable std::thread
    // ends the program. As busy_ is false here, the earlier work is over and the wait is short.
    if (worker_.joinable())
        worker_.join();
    busy_ = true;
    for (QAction* a : actions_)
        a->setEnabled(false);
    // The commands outlive the worker (Stop joins it); the queued call is dropped when they are
    // gone by the time it would run.
    worker_ = std::thread([this, &record, work = std::move(work), done = std::move(done)] {
        work(record);
        // Queued to the thread this object lives in, because done opens windows and message boxes.
        QMetaObject::invokeMethod(
            this,
            [this, done] {
                // Cleared before done is called, so done may itself start another job.
                busy_ = false;
                for (QAction* a : actions_)
                    a->setEnabled(true);
                if (!stopped_)
                    done();
            },
            Qt::QueuedConnection);
    });
    return true;
}

// Called before the outcome of a write is looked at, so the panel and the history are brought up
// to date after a failed write as well. The selected device is asked for again, since the user may
// have picked another one while the worker ran.
void JournalCommands::AfterWrite()
{
    if (DeviceRecord* d = window_.SelectedDevice()) {
        window_.RefreshPanel(d);
        window_.EnableStoreButton();
    }
    FillHistory();
}

void JournalCommands::UndoLast()
{
    Undo(std::nullopt);
}

void JournalCommands::UndoChangeSet(int64_t changeSet)
{
    Undo(changeSet);
}

// Without a number, takes the newest change set of the selected device; with one, takes that set
// if it belongs to this device. Reading, planning and writing all happen in one job, so no other
// job of this class comes between them.
void JournalCommands::Undo(std::optional<int64_t> changeSet)
{
    DeviceRecord* d = window_.SelectedDevice();
    if (d == nullptr || d->Manager() == nullptr)
        return;
    // Filled by the worker and read only after the work has returned, so it needs no lock. Both
    // lambdas hold it through the shared pointer, as this function returns long before they
    // finish.
    struct Outcome {
        bool read = false;
        bool any = false;
        Result written = S_OK;
        QStringList leftAlone;
    };
    auto outcome = std::make_shared<Outcome>();
    journal::DeviceJournal* j = journal_.get();
    RunOnDevice(
        *d,
        [j, changeSet, outcome](DeviceRecord& record) {
            // Read afresh, so a piece the device changed since is seen and left alone.
            outcome->read = ReadAfresh(record);
            if (!outcome->read)
                return;
            // Change sets are matched to a device by serial number, not by the port it is
            // connected to.
            const std::string serial = journal::DeviceJournal::IdentityOf(record).serialNumber;
            const std::vector<journal::ChangeSet> sets = j->With([&](journal::Journal& jj) {
                jj.Flush();
                if (!changeSet)
                    return jj.History(serial, 0, 1);
                std::optional<journal::ChangeSet> set = jj.FindChangeSet(*changeSet);
                // The history window may still list the sets of a device selected earlier. Such a
                // set is treated as not found, so its values are not written to this device.
                if (!set || set->device.serialNumber != serial)
                    return std::vector<journal::ChangeSet>{};
                return std::vector<journal::ChangeSet>{*set};
            });
            outcome->any = !sets.empty();
            if (sets.empty())
                return;
            const journal::UndoPlan plan =
                journal::PlanUndo(sets, journal::DeviceJournal::BlocksOf(record), false);
            // Conflicts are pieces the plan does not restore. Channel 3 with a field "gain" and
            // the values 10 and 12 reads "3 gain: 10 -> 12". The three texts go into a single arg
            // call, so a percent sign in one of them is not taken for a placeholder.
            for (const journal::PieceConflict& c : plan.conflicts)
                for (const FieldDifference& f : c.fields)
                    outcome->leftAlone << QStringLiteral("%1 %2: %3 -> %4")
                                              .arg(c.channel)
                                              .arg(Utf8(f.name), Utf8(f.from), Utf8(f.to));
            // Has to be in place before PutRestores, so that the restoring writes are recorded
            // under "undo".
            const journal::ActionScope action(j, "undo");
            outcome->written = journal::PutRestores(record, plan.restores);
        },
        [this, outcome] {
            AfterWrite();
            // The first case that applies is the one reported: a failed write hides the list of
            // pieces left alone. A full undo shows no message, since the refreshed panel already
            // shows the result.
            if (!outcome->read) {
                Say(Tr(MainText::DeviceNotRead));
            } else if (!outcome->any) {
                Say(Tr(MainText::NothingToUndo));
            } else if (Failed(outcome->written)) {
                Say(Tr(MainText::WriteNotTaken));
            } else if (!outcome->leftAlone.isEmpty()) {
                Say(Tr(MainText::UndoLeftAlone) + QLatin1Char('\n') +
                    outcome->leftAlone.join(QLatin1Char('\n')));
            }
        });
}

// Builds the window on first use. While it stays open, a further call only refills it and brings
// it to the front.
void JournalCommands::ShowHistory()
{
    if (!journal_ || window_.SelectedDevice() == nullptr)
        return;
    if (history_ == nullptr) {
        QDialog* dialog =
            NewToolWindow(window_.Dialog(), "journalHistory", Tr(MainText::HistoryTitle));
        auto* layout = new QVBoxLayout(dialog);
        QTreeWidget* list = NewList(dialog, {Tr(MainText::ColumnTime), Tr(MainText::ColumnChannel),
                                             Tr(MainText::ColumnField), Tr(MainText::ColumnChange),
                                             Tr(MainText::ColumnWho)});
        layout->addWidget(list);
        auto* undo = new QPushButton(Tr(MainText::ButtonUndoChange), dialog);
        undo->setObjectName(QStringLiteral("undoChange"));
        undo->setEnabled(false);
        layout->addWidget(undo, 0, Qt::AlignRight);
        connect(list, &QTreeWidget::itemSelectionChanged, undo,
                [list, undo] { undo->setEnabled(!list->selectedItems().isEmpty()); });
        // The number comes from the first column, where HistoryList stores it. Lines of one change
        // set share it, so the button undoes the whole set even though a single line is selected.
        connect(undo, &QPushButton::clicked, this, [this, list] {
            if (QTreeWidgetItem* item = list->currentItem())
                UndoChangeSet(item->data(0, Qt::UserRole).toLongLong());
        });
        history_ = dialog;
    }
    FillHistory();
    history_->show();
    history_->raise();
}

namespace {

// Fills the history list as the journal streams it: one line per field a row changed, one per
// store or calibration, each with the number of its change set.
class HistoryList : public journal::HistoryReader, FieldSink {
public:
    explicit HistoryList(QTreeWidget* list) : list_(list) {}

    bool RowsTimed() const override { return false; }
    // Keeps what the rows of this set have in common until the next set begins. The last column
    // then reads like "user (q5vrkd, undo)".
    bool ChangeSetBegins(const journal::ChangeSet& s) override
    {
        id_ = s.id;
        time_ = QDateTime::fromMSecsSinceEpoch(s.timeMs).toString(
            QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        who_ = Utf8(s.user) + QStringLiteral(" (") + Utf8(s.program) + QStringLiteral(", ") +
               Utf8(s.action) + QLatin1Char(')');
        return true;
    }
    // A piece goes to RowFields, which calls Field back for its fields, so one row can give
    // several lines. Other kinds give one line with the kind and the outcome. A negative channel
    // leaves the channel column empty.
    void Row(const journal::ChangeSet&, const journal::RowView& r) override
    {
        channel_ = r.channel >= 0 ? QString::number(r.channel) : QString();
        outcome_ = Utf8(journal::OutcomeName(r.outcome));
        verified_ = r.outcome == journal::Outcome::Verified;
        if (r.kind != journal::WriteKind::Piece)
            Add(Utf8(journal::KindName(r.kind)), outcome_);
        else
            journal::RowFields(r, *this);
    }

private:
    // A verified change reads "10 → 12"; with another outcome, its name follows in brackets, so
    // that an unconfirmed write does not look like a good one.
    void Field(std::string_view name, std::string_view from, std::string_view to) override
    {
        Add(Utf8(name),
            Utf8(from) + QStringLiteral(" → ") + Utf8(to) +
                (verified_ ? QString() : QStringLiteral(" (") + outcome_ + QLatin1Char(')')));
    }
    void Add(const QString& field, const QString& change)
    {
        // Giving the list as parent both appends the line and makes the list its owner.
        auto* item = new QTreeWidgetItem(list_, {time_, channel_, field, change, who_});
        item->setData(0, Qt::UserRole, QVariant::fromValue<qlonglong>(id_));
    }

    QTreeWidget* list_;
    int64_t id_ = 0;
    QString time_, who_, channel_, outcome_;
    bool verified_ = false;
};

} // namespace

// Does nothing while the history window is closed, so AfterWrite can call it after every command.
// The window has one tree, which findChild finds by its type.
void JournalCommands::FillHistory()
{
    DeviceRecord* d = window_.SelectedDevice();
    auto* list = history_ ? history_->findChild<QTreeWidget*>() : nullptr;
    if (list == nullptr || d == nullptr || !journal_)
        return;
    const std::string serial = journal::DeviceJournal::IdentityOf(*d).serialNumber;
    list->clear();
    // Lives only for this call. It adds lines to a widget, so the journal has to be read on the UI
    // thread here, unlike in the device jobs.
    HistoryList fill(list);
    journal_->With([&](journal::Journal& j) {
        j.Flush();
        j.ReadHistory(serial, 0, kHistorySets, fill);
    });
}

// True means the load may go on, not that the user was asked: sets with unusable values and sets
// that change nothing pass without a question. Twelve differences, two of them named "channel",
// ask about 10 fields. The record's blocks are used as they stand, without a fresh read.
bool JournalCommands::ConfirmLoad(const DeviceRecord& record, const journal::ParameterSet& set)
{
    const std::vector<ChannelParameterBlock> blocks = journal::DeviceJournal::BlocksOf(record);
    const std::vector<std::optional<ChannelParameterBlock>> other =
        journal::SetBlocks(set.image, blocks);
    // A set the load refuses is not asked about: the load says why.
    for (const std::optional<ChannelParameterBlock>& block : other)
        if (block && !UnusableBlockValue(*block).empty())
            return true;
    const size_t n = ChangedFields(journal::CompareSets(blocks, other));
    if (n == 0)
        return true;
    return AskConfirmation(window_.Dialog(),
                           Filled(MainText::ConfirmFieldsChange, QString::number(n)));
}

// Picks and checks the file on the UI thread first, so a file that is refused costs no device
// traffic. Only then does a job read the device and compare, and its finishing step opens the
// result window.
void JournalCommands::CompareWithFile()
{
    DeviceRecord* d = window_.SelectedDevice();
    if (!journal_ || d == nullptr || d->Manager() == nullptr || busy_)
        return;
    base::FileDialogHelper p = ParameterFilePath();
    const Result chosen =
        RunFileDialog(p, window_.Dialog(), kOpenExistingFile, Tr(MainText::ParameterDialogTitle),
                      QStringLiteral(".vrkd"));
    // The dialog runs an event loop of its own, so the window may have begun to stop while it was
    // open.
    if (Failed(chosen) || chosen == E_TEXT_CUT || window_.IsStopping())
        return;
    // Done again because the user may have typed a name without the extension. Compose has to
    // follow before fullPath is read.
    base::AddExtension(p, u".vrkd");
    base::Compose(p);
    const QString file = ToQString(p.fullPath);
    auto set = std::make_shared<journal::ParameterSet>();
    // An empty text means success; otherwise it is the reason, shown to the user after the file's
    // name.
    if (const std::string why = journal::ReadParameterSet(file.toStdString(), *set); !why.empty()) {
        Say(Filled(MainText::FileRefused, file + QStringLiteral(": ") + Utf8(why)));
        return;
    }
    const std::string type = ToUtf8(d->TypeName());
    // The type names must be equal, as the file's image is split into blocks by the layout of this
    // device's channels.
    if (set->typeName != type) {
        Say(Filled(MainText::FileRefused, file + QStringLiteral(": ") +
                                              Utf8("the file is for the device type " +
                                                   set->typeName + ", the device is " + type)));
        return;
    }
    struct Compared {
        bool read = false;
        std::vector<journal::ChannelDifference> differences;
        std::vector<std::optional<ChannelParameterBlock>> other;
    };
    auto compared = std::make_shared<Compared>();
    RunOnDevice(
        *d,
        [set, compared](DeviceRecord& record) {
            // The device shares its line with the poll thread and its values may have changed, so
            // the comparison uses blocks read just now.
            compared->read = ReadAfresh(record);
            if (!compared->read)
                return;
            const std::vector<ChannelParameterBlock> blocks =
                journal::DeviceJournal::BlocksOf(record);
            compared->other = journal::SetBlocks(set->image, blocks);
            compared->differences = journal::CompareSets(blocks, compared->other);
        },
        [this, file, compared] {
            if (!compared->read) {
                Say(Tr(MainText::DeviceNotRead));
                return;
            }
            ShowCompare(file, std::move(compared->differences), std::move(compared->other));
        });
}

// Keeps the differences and the file's blocks as members, because LoadChecked needs them when the
// button is pressed later.
void JournalCommands::ShowCompare(const QString& file,
                                  std::vector<journal::ChannelDifference> differences,
                                  std::vector<std::optional<ChannelParameterBlock>> other)
{
    // The old window's rows are indexes into differences_, so it is closed before that list is
    // replaced.
    if (compare_ != nullptr)
        compare_->close();
    differences_ = std::move(differences);
    other_ = std::move(other);
    QDialog* dialog = NewToolWindow(window_.Dialog(), "journalCompare", Tr(MainText::CompareTitle));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(
        differences_.empty() ? file + QStringLiteral("\n") + Tr(MainText::NoDifferences) : file,
        dialog));
    QTreeWidget* list =
        NewList(dialog, {Tr(MainText::ColumnChannel), Tr(MainText::ColumnField),
                         Tr(MainText::ColumnDeviceValue), Tr(MainText::ColumnFileValue)});
    for (size_t i = 0; i < differences_.size(); ++i) {
        const journal::ChannelDifference& d = differences_[i];
        auto* item = new QTreeWidgetItem(list, {QString::number(d.channel), Utf8(d.field.name),
                                                Utf8(d.field.from), Utf8(d.field.to)});
        // The row's place in differences_, by which LoadChecked finds the entry again.
        item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(i));
        // A channel the file lacks cannot be loaded.
        if (d.field.name != "channel")
            item->setCheckState(0, Qt::Checked);
        else
            item->setFlags(item->flags() & ~Qt::ItemIsUserCheckable);
    }
    layout->addWidget(list);
    auto* load = new QPushButton(Tr(MainText::ButtonLoadChecked), dialog);
    load->setObjectName(QStringLiteral("loadChecked"));
    // With nothing but "channel" entries, or no differences at all, there is nothing to load.
    load->setEnabled(ChangedFields(differences_) > 0);
    layout->addWidget(load, 0, Qt::AlignRight);
    connect(load, &QPushButton::clicked, this, [this] { LoadChecked(); });
    compare_ = dialog;
    dialog->show();
}

// Writes only the rows that are still checked. Rows without a check box count as unchecked, so
// channels missing from the file stay out.
void JournalCommands::LoadChecked()
{
    DeviceRecord* d = window_.SelectedDevice();
    auto* list = compare_ ? compare_->findChild<QTreeWidget*>() : nullptr;
    if (d == nullptr || list == nullptr)
        return;
    auto chosen = std::make_shared<std::vector<journal::ChannelDifference>>();
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list->topLevelItem(i);
        const auto index = item->data(0, Qt::UserRole).toULongLong();
        if (item->checkState(0) == Qt::Checked && index < differences_.size())
            chosen->push_back(differences_[index]);
    }
    if (chosen->empty())
        return;
    auto written = std::make_shared<Result>(S_OK);
    // A copy, so that the worker does not read other_ while a new comparison replaces it on the UI
    // thread.
    auto other = std::make_shared<std::vector<std::optional<ChannelParameterBlock>>>(other_);
    journal::DeviceJournal* j = journal_.get();
    RunOnDevice(
        *d,
        [j, chosen, other, written](DeviceRecord& record) {
            const journal::ActionScope action(j, "load fields");
            *written = journal::PutFields(record, *other, *chosen);
        },
        [this, written] {
            AfterWrite();
            // After a failed write the comparison stays open with its check marks, so the user can
            // try again.
            if (Failed(*written)) {
                Say(Tr(MainText::WriteNotTaken));
                return;
            }
            if (compare_ != nullptr)
                compare_->close();
        });
}

// True for the scale controls and for widgets inside them. The application filter also sees events
// sent to objects that are not widgets, such as native windows; the cast gives null for those and
// they are passed over.
bool JournalCommands::OnScale(QObject* watched) const
{
    auto* widget = qobject_cast<QWidget*>(watched);
    MainDialog* dialog = window_.Dialog();
    if (widget == nullptr || dialog == nullptr)
        return false;
    for (int id : {kScale, kScale + 1, kRecorder}) {
        QWidget* control = dialog->Control(id);
        if (control != nullptr && (control == widget || control->isAncestorOf(widget)))
            return true;
    }
    return false;
}

// Only watches and consumes nothing. A left press on a scale opens an action scope and the release
// closes it, so the many writes of one drag form a single action.
bool JournalCommands::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (journal_ && (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease)) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && OnScale(watched)) {
            if (type == QEvent::MouseButtonPress) {
                // A drag whose release never came ends with the next press.
                drag_.reset();
                // make_unique builds the new scope before the assignment destroys the old one.
                // Without the reset above, the two would overlap for a moment.
                drag_ = std::make_unique<journal::ActionScope>(journal_.get(), "drag");
            } else if (type == QEvent::MouseButtonRelease && drag_) {
                // After the release's own write, which joins the drag.
                QMetaObject::invokeMethod(
                    this, [this] { drag_.reset(); }, Qt::QueuedConnection);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}
