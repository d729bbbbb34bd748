// The journal as the observer of a simulated device's writes: what each row holds, the verdict
// of a lost chunk, and how rows fall into the change sets of the caller's actions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/device_transactions.h"
#include "journal/device_journal.h"
#include "platform/text_codec.h"
#include "tests/device/transaction_fixture.h"

namespace {

class DeviceJournalTest : public q5test::DeviceFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_EQ(IdentifyDevice(Record()), S_OK);
        ASSERT_EQ(RefreshDevice(Record()), S_OK);
        std::string error;
        auto opened = journal::Journal::Open(runtime.Path() + "/journal.sqlite", "test", &error);
        ASSERT_NE(opened, nullptr) << error;
        observer = std::make_unique<journal::DeviceJournal>(std::move(opened));
    }
    void TearDown() override { observer.reset(); }
    // Changes a field of channel 0's working block in the piece at `offset`.
    void Edit(size_t offset, uint8_t mask = 0x01)
    {
        Record().Update([&](DeviceRecordData& d) { d.workingBlocks[0].Bytes()[offset] ^= mask; });
    }
    std::vector<journal::ChangeSet> History()
    {
        return observer->With([](journal::Journal& j) {
            j.Flush();
            return j.History("");
        });
    }

    std::unique_ptr<journal::DeviceJournal> observer;
};

TEST_F(DeviceJournalTest, RowsHoldTheDeviceTheBytesAndTheVerdict)
{
    const ChannelParameterBlock before = Record().Snapshot().deviceBlocks[0];
    Edit(0x2C);                                        // thermocoupleChangeCount, piece 40
    Edit(0x60);                                        // scaleName, piece 96
    line->InjectFault(sim::Fault::CorruptChecksum, 3); // the first piece is lost
    {
        const journal::ActionScope action(observer.get(), "edit");
        EXPECT_EQ(WriteBlock(Record(), 0), E_FAIL);
        EXPECT_EQ(StoreDeviceParameters(Record()), S_OK);
        EXPECT_EQ(CalibrateChannel(Record(), 1, 2.5f), S_OK);
    }
    const std::vector<journal::ChangeSet> sets = History();
    ASSERT_EQ(sets.size(), 1u);
    const journal::ChangeSet& set = sets[0];
    EXPECT_EQ(set.action, "edit");
    EXPECT_EQ(set.device.serialNumber, ToUtf8(Record().SerialNumber()));
    EXPECT_EQ(set.device.typeName, "Q5-VRKD-UV-P10");
    EXPECT_EQ(set.device.port, manager.PortName());
    EXPECT_EQ(set.device.address, kDirectAddress);
    ASSERT_EQ(set.rows.size(), 4u);
    const ChannelParameterBlock wanted = Record().Snapshot().workingBlocks[0];
    const int offsets[] = {40, 96};
    const journal::Outcome outcomes[] = {journal::Outcome::Failed, journal::Outcome::Verified};
    for (size_t i = 0; i < 2; ++i) {
        const journal::WriteRow& row = set.rows[i];
        SCOPED_TRACE(offsets[i]);
        EXPECT_EQ(row.kind, journal::WriteKind::Piece);
        EXPECT_EQ(row.channel, 0);
        EXPECT_EQ(row.pieceOffset, offsets[i]);
        EXPECT_EQ(row.outcome, outcomes[i]);
        ASSERT_EQ(row.before.size(), 8u);
        ASSERT_EQ(row.written.size(), 8u);
        EXPECT_EQ(std::memcmp(row.before.data(), before.Bytes() + offsets[i], 8), 0);
        EXPECT_EQ(std::memcmp(row.written.data(), wanted.Bytes() + offsets[i], 8), 0);
    }
    EXPECT_EQ(set.rows[2].kind, journal::WriteKind::Store);
    EXPECT_EQ(set.rows[2].outcome, journal::Outcome::Verified);
    EXPECT_EQ(set.rows[3].kind, journal::WriteKind::Calibrate);
    EXPECT_EQ(set.rows[3].channel, 1);
}

// A piece the device refuses (it answers whole, with the bytes it keeps) is "refused", not
// "failed": nothing of it reached the device.
TEST_F(DeviceJournalTest, APieceTheDeviceKeepsItsBytesForIsRefused)
{
    Edit(0x60); // scaleName, piece 96
    Device()->RefuseWrites(0, 0x60, kChunkAttempts);
    {
        const journal::ActionScope action(observer.get(), "edit");
        EXPECT_EQ(WriteBlock(Record(), 0), E_FAIL);
    }
    const std::vector<journal::ChangeSet> sets = History();
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0].rows.size(), 1u);
    EXPECT_EQ(sets[0].rows[0].pieceOffset, 0x60);
    EXPECT_EQ(sets[0].rows[0].outcome, journal::Outcome::Refused);
}

// The journal's calls around a piece in order, with what another program finds in the file
// at the moment the piece is on the wire.
class OrderObserver final : public WriteObserver {
public:
    OrderObserver(WriteObserver& journal, std::string path) : journal_(journal), path_(path) {}
    int64_t PieceSending(const DeviceRecord& record, int channel, int offset, const uint8_t* before,
                         const uint8_t* written) override
    {
        calls += "sending ";
        return journal_.PieceSending(record, channel, offset, before, written);
    }
    void PieceOnWire(int64_t token) override
    {
        calls += "on-wire ";
        journal_.PieceOnWire(token);
        std::string error;
        const auto other = journal::Journal::Open(path_, "other", &error);
        ASSERT_NE(other, nullptr) << error;
        // Written by the journal's thread, within the piece's time on the wire.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<journal::ChangeSet> sets;
        while ((sets = other->History("")).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rowsOnWire = sets.empty() ? 0 : sets[0].rows.size();
        pendingOnWire = rowsOnWire > 0 && sets[0].rows[0].outcome == journal::Outcome::Pending;
    }
    void PieceJudged(int64_t token, WriteVerdict verdict) override
    {
        calls += "judged ";
        journal_.PieceJudged(token, verdict);
    }
    void StoreJudged(const DeviceRecord&, WriteVerdict) override {}
    void CalibrationJudged(const DeviceRecord&, int, WriteVerdict) override {}

    std::string calls;
    size_t rowsOnWire = 0;
    bool pendingOnWire = false;

private:
    WriteObserver& journal_;
    std::string path_;
};

// The pending row is in the file, for every program, while its piece is on the wire: between
// the send and the echo, not only with the verdict.
TEST_F(DeviceJournalTest, APieceOnTheWireIsInTheFileAsPending)
{
    OrderObserver order(*observer, runtime.Path() + "/journal.sqlite");
    WriteObserver* const previous = SetWriteObserver(&order);
    Edit(0x60);
    {
        const journal::ActionScope action(observer.get(), "edit");
        EXPECT_EQ(WriteBlock(Record(), 0), S_OK);
    }
    SetWriteObserver(previous);
    EXPECT_EQ(order.calls, "sending on-wire judged ");
    EXPECT_EQ(order.rowsOnWire, 1u);
    EXPECT_TRUE(order.pendingOnWire);
    const std::vector<journal::ChangeSet> sets = History();
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0].rows.size(), 1u);
    EXPECT_EQ(sets[0].rows[0].outcome, journal::Outcome::Verified);
}

// One action is one change set however many writes it makes; a write outside any action is a
// change set of its own; once the journal is gone the observer is cleared and writes still run.
TEST_F(DeviceJournalTest, ActionsGroupTheirWritesInOneChangeSet)
{
    {
        const journal::ActionScope action(observer.get(), "drag");
        for (int step = 0; step < 3; ++step) {
            Edit(0x60, static_cast<uint8_t>(1 << step));
            ASSERT_EQ(WriteBlock(Record(), 0), S_OK);
        }
        const journal::ActionScope inner(observer.get(), "nested");
        Edit(0x80);
        ASSERT_EQ(WriteBlock(Record(), 0), S_OK);
        EXPECT_EQ(inner.ChangeSets().size(), 1u);
    }
    Edit(0x60);
    ASSERT_EQ(WriteBlock(Record(), 0), S_OK);
    std::vector<journal::ChangeSet> sets = History();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].action, "write");
    EXPECT_EQ(sets[0].rows.size(), 1u);
    EXPECT_EQ(sets[1].action, "drag");
    EXPECT_EQ(sets[1].rows.size(), 4u);

    observer.reset();
    EXPECT_EQ(CurrentWriteObserver(), nullptr);
    Edit(0x60);
    EXPECT_EQ(WriteBlock(Record(), 0), S_OK);
}

} // namespace
