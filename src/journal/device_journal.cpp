#include "journal/device_journal.h"

#include "device/device_manager.h"
#include "platform/text_codec.h"

namespace journal {

namespace {

// The action of the calling thread (the outermost scope open), or null.
thread_local ActionScope* currentScope = nullptr;

bool SameDevice(const DeviceIdentity& a, const DeviceIdentity& b)
{
    return a.serialNumber == b.serialNumber && a.typeName == b.typeName && a.port == b.port &&
           a.address == b.address;
}

} // namespace

Outcome OutcomeOf(WriteVerdict verdict)
{
    switch (verdict) {
    case WriteVerdict::Verified: return Outcome::Verified;
    case WriteVerdict::Refused: return Outcome::Refused;
    case WriteVerdict::Failed: break;
    }
    return Outcome::Failed;
}

DeviceJournal::DeviceJournal(std::unique_ptr<Journal> journal) : journal_(std::move(journal))
{
    previous_ = SetWriteObserver(this);
}

DeviceJournal::~DeviceJournal()
{
    if (CurrentWriteObserver() == this)
        SetWriteObserver(previous_);
    std::lock_guard lock(mutex_);
    journal_->Flush();
}

DeviceIdentity DeviceJournal::IdentityOf(const DeviceRecord& record)
{
    DeviceIdentity identity;
    identity.serialNumber = ToUtf8(record.SerialNumber());
    identity.typeName = ToUtf8(record.TypeName());
    if (const DeviceManager* manager = record.Manager())
        identity.port = manager->PortName();
    identity.address = record.Address();
    return identity;
}

std::vector<ChannelParameterBlock> DeviceJournal::BlocksOf(const DeviceRecord& record)
{
    return record.Read([](const DeviceRecordData& d) {
        std::vector<ChannelParameterBlock> blocks;
        for (int c = 0; c < d.channelCount && c < kMaxChannels; ++c)
            blocks.push_back(d.deviceBlocks[static_cast<size_t>(c)]);
        return blocks;
    });
}

void DeviceJournal::KeepBackup(const DeviceRecord& record, std::string_view reason)
{
    const DeviceIdentity device = IdentityOf(record);
    const std::vector<ChannelParameterBlock> blocks = BlocksOf(record);
    std::lock_guard lock(mutex_);
    journal_->KeepBackup(device, blocks, reason);
}

bool DeviceJournal::KeepDailyBackup(const DeviceRecord& record)
{
    const DeviceIdentity device = IdentityOf(record);
    const std::vector<ChannelParameterBlock> blocks = BlocksOf(record);
    if (device.serialNumber.empty() || blocks.empty())
        return false;
    std::lock_guard lock(mutex_);
    return journal_->KeepDailyBackup(device, blocks);
}

ChangeSetHandle DeviceJournal::ChangeSetFor(const DeviceRecord& record)
{
    const DeviceIdentity device = IdentityOf(record);
    ActionScope* scope = currentScope;
    if (!scope || scope->journal_ != this)
        return journal_->BeginChangeSet(device, "write");
    for (const ActionScope::Opened& opened : scope->opened_)
        if (SameDevice(opened.device, device))
            return opened.handle;
    const ChangeSetHandle handle = journal_->BeginChangeSet(device, scope->action_);
    scope->opened_.push_back({device, handle});
    return handle;
}

int64_t DeviceJournal::PieceSending(const DeviceRecord& record, int channel, int offset,
                                    const uint8_t* before, const uint8_t* written)
{
    std::lock_guard lock(mutex_);
    return journal_->BeginWrite(ChangeSetFor(record), channel, offset, before, written);
}

void DeviceJournal::PieceOnWire(int64_t /*token*/)
{
    std::lock_guard lock(mutex_);
    journal_->WritePending();
}

void DeviceJournal::PieceJudged(int64_t token, WriteVerdict verdict)
{
    std::lock_guard lock(mutex_);
    journal_->FinishWrite(token, OutcomeOf(verdict));
}

void DeviceJournal::StoreJudged(const DeviceRecord& record, WriteVerdict verdict)
{
    std::lock_guard lock(mutex_);
    journal_->RecordCommand(ChangeSetFor(record), WriteKind::Store, -1, OutcomeOf(verdict));
}

void DeviceJournal::CalibrationJudged(const DeviceRecord& record, int channel, WriteVerdict verdict)
{
    std::lock_guard lock(mutex_);
    journal_->RecordCommand(ChangeSetFor(record), WriteKind::Calibrate, channel,
                            OutcomeOf(verdict));
}

ActionScope::ActionScope(DeviceJournal* journal, std::string action)
    : journal_(journal), action_(std::move(action))
{
    if (!journal_)
        return;
    outer_ = currentScope;
    if (!outer_)
        currentScope = this;
}

ActionScope::~ActionScope()
{
    if (journal_ && currentScope == this)
        currentScope = outer_;
}

std::vector<ChangeSetHandle> ActionScope::ChangeSets() const
{
    const ActionScope* counted = outer_ ? outer_ : this;
    std::vector<ChangeSetHandle> handles;
    for (const Opened& opened : counted->opened_)
        handles.push_back(opened.handle);
    return handles;
}

} // namespace journal
