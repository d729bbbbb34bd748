// The journal as the observer of device writes: every piece sent, its verdict, every store and
// calibration become rows of a Journal, named by the record's device (serial number, type, port
// name, address) and grouped in the change set of the current user action.
//
// A user action is an ActionScope the caller opens on its thread for as long as the action runs
// (one command, one drag, one file load): the first write to a device inside it opens that
// device's change set, later ones join it. A write outside any scope gets a change set of its
// own. Threads: any thread may write; the journal is used under one lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device/write_observer.h"
#include "journal/journal.h"

class DeviceRecord;

namespace journal {

class DeviceJournal final : public WriteObserver {
public:
    // Observes the writes of the process from now on (see SetWriteObserver) until destroyed.
    explicit DeviceJournal(std::unique_ptr<Journal> journal);
    ~DeviceJournal() override;
    DeviceJournal(const DeviceJournal&) = delete;
    DeviceJournal& operator=(const DeviceJournal&) = delete;

    static DeviceIdentity IdentityOf(const DeviceRecord& record);
    // The device blocks of the record's channels as last read.
    static std::vector<ChannelParameterBlock> BlocksOf(const DeviceRecord& record);

    // Keeps the record's parameter set (its blocks as last read) as a backup; the daily one only
    // when the device has none today (answers whether it kept one).
    void KeepBackup(const DeviceRecord& record, std::string_view reason);
    bool KeepDailyBackup(const DeviceRecord& record);

    // Runs f(Journal&) under the journal's lock: history, backups, flushing.
    template <class F> auto With(F&& f)
    {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(*journal_);
    }

    int64_t PieceSending(const DeviceRecord& record, int channel, int offset, const uint8_t* before,
                         const uint8_t* written) override;
    void PieceOnWire(int64_t token) override;
    void PieceJudged(int64_t token, WriteVerdict verdict) override;
    void StoreJudged(const DeviceRecord& record, WriteVerdict verdict) override;
    void CalibrationJudged(const DeviceRecord& record, int channel, WriteVerdict verdict) override;

private:
    friend class ActionScope;
    // The change set the write of `record` joins (opened when needed); called under the lock.
    ChangeSetHandle ChangeSetFor(const DeviceRecord& record);

    std::mutex mutex_;
    std::unique_ptr<Journal> journal_;
    WriteObserver* previous_ = nullptr;
};

// One user action on the calling thread; scopes nest (the outermost one counts).
class ActionScope {
public:
    ActionScope(DeviceJournal* journal, std::string action);
    ~ActionScope();
    ActionScope(const ActionScope&) = delete;
    ActionScope& operator=(const ActionScope&) = delete;

    // The change sets the action opened, in the order of their first writes.
    std::vector<ChangeSetHandle> ChangeSets() const;

private:
    friend class DeviceJournal;
    struct Opened {
        DeviceIdentity device;
        ChangeSetHandle handle;
    };
    DeviceJournal* journal_;
    std::string action_;
    ActionScope* outer_ = nullptr;
    std::vector<Opened> opened_;
};

Outcome OutcomeOf(WriteVerdict verdict);

} // namespace journal
