// The main window's journal of writes: the one DeviceJournal of the program, the user actions
// its writes are grouped in, and the journal's commands of the " Gerät " menu (undo, history,
// compare with a file) with the question a load asks first.
//
// Threads: everything here belongs to the user-interface thread except the device work of the
// commands (re-reading, undoing, loading chosen fields), which runs on one worker thread at a
// time inside an ActionScope opened there; its result comes back as a queued call. The window's
// own writes (edits, loads, store, calibration) run on the user-interface thread inside a
// UserAction opened there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "base/file_dialog_helper.h"
#include "journal/device_journal.h"
#include "journal/parameter_compare.h"

class DeviceRecord;
class MainWindow;
class QAction;
class QMenu;
class QMessageBox;
class QWidget;

// Answers whether the user lets a load go ahead; the text says how many fields change. Tests
// set their own (an empty runner restores the question box).
using ConfirmRunner = std::function<bool(QWidget* parent, const QString& text)>;
void SetConfirmRunner(ConfirmRunner runner);

// The path the parameter file dialogs start with.
base::FileDialogHelper ParameterFilePath();

class JournalCommands final : public QObject {
public:
    // Opens the journal at its path for "q5vrkd"; when it cannot be opened the program runs on
    // without it and SayWhyOnce tells the user.
    explicit JournalCommands(MainWindow& window);
    ~JournalCommands() override;

    journal::DeviceJournal* Journal() const { return journal_.get(); }
    const QString& OpenFailure() const { return openFailure_; }
    // Adds undo (Ctrl+Z), history and compare to the device menu; disabled without a journal.
    void AddMenuItems(QMenu& device);
    // Once, after the window is shown: why there is no journal.
    void SayWhyOnce();
    // Waits for the device work that runs; nothing starts afterwards.
    void Stop();
    // Device work runs (the commands wait for it).
    bool Busy() const { return busy_; }

    // The commands, on the selected device.
    void UndoLast();
    void UndoChangeSet(int64_t changeSet);
    void ShowHistory();
    void CompareWithFile();
    // Before a load of `set`: how many fields it changes, and the question when any do. True
    // when the load may go ahead (also for a set that cannot be compared: the load judges it).
    bool ConfirmLoad(const DeviceRecord& record, const journal::ParameterSet& set);

    // A left press on a scale opens the user action of a drag; it closes after the release.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Runs work(record) on the worker thread, then done() here; false when work runs already.
    bool RunOnDevice(DeviceRecord& record, std::function<void(DeviceRecord&)> work,
                     std::function<void()> done);
    void Undo(std::optional<int64_t> changeSet);
    void ShowCompare(const QString& file, std::vector<journal::ChannelDifference> differences,
                     std::vector<std::optional<ChannelParameterBlock>> other);
    void LoadChecked();
    void FillHistory();
    void Say(const QString& text);
    void AfterWrite();
    bool OnScale(QObject* watched) const;

    MainWindow& window_;
    std::unique_ptr<journal::DeviceJournal> journal_;
    QString openFailure_;
    bool saidWhy_ = false;
    std::thread worker_;
    bool busy_ = false;
    bool stopped_ = false;
    std::unique_ptr<journal::ActionScope> drag_;
    QList<QAction*> actions_;
    QPointer<QMessageBox> message_;
    QPointer<QWidget> history_;
    QPointer<QWidget> compare_;
    // What the open comparison would load.
    std::vector<journal::ChannelDifference> differences_;
    std::vector<std::optional<ChannelParameterBlock>> other_;
};

// The user action of the window's own writes (a no-op without a journal).
journal::ActionScope UserAction(const MainWindow& window, std::string action);
