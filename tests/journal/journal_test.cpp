#include "journal/journal.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace journal;

namespace {

class JournalTest : public ::testing::Test {
protected:
    std::unique_ptr<Journal> OpenOrFail(std::string_view program = "q5vrkd-cli")
    {
        std::string error;
        auto journal = Journal::Open(path_, program, &error);
        EXPECT_NE(journal, nullptr) << error;
        return journal;
    }

    TempFolder temp_{"q5-journal"};
    const fs::path folder_ = temp_.Path();
    std::string path_ = (folder_ / "state" / "q5vrkd" / "journal.sqlite").string();
};

const DeviceIdentity kDevice{"20150304-000000-0001", "Q5-VRKD-UV-P10", "/dev/ttyUSB0", 1};
const DeviceIdentity kOther{"20150304-000000-0002", "Q5-VRKD-UV-P10", "/dev/ttyUSB0", 2};

std::array<uint8_t, kPieceBytes> Bytes(uint8_t first)
{
    std::array<uint8_t, kPieceBytes> b{};
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

int64_t g_clock = 0;
int64_t TestClock()
{
    return g_clock;
}

std::string QueryText(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW)
                text +=
                    std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + ";";
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return text;
}

} // namespace

// A clock that went back: change sets come newest by time first, which is not the order of their
// numbers; each still gets exactly its own rows, in the order written, for one device and for all.
TEST_F(JournalTest, HistoryOfAClockThatWentBackGivesEachSetItsOwnRows)
{
    auto journal = OpenOrFail();
    ASSERT_NE(journal, nullptr);
    journal->SetClock(&TestClock);
    // Numbers 1..4 at times 4, 2, 3, 1 thousand: by time, sets 1, 3, 2, 4; set 2 of another device.
    const int64_t times[] = {4'000, 2'000, 3'000, 1'000};
    for (int s = 0; s < 4; ++s) {
        g_clock = times[s];
        const auto set = journal->BeginChangeSet(s == 1 ? kOther : kDevice, std::to_string(s + 1));
        for (int r = 0; r <= s; ++r) {
            const auto b = Bytes(static_cast<uint8_t>(10 * s + r));
            journal->FinishWrite(journal->BeginWrite(set, r, 8 * r, b.data(), b.data()),
                                 Outcome::Verified);
        }
    }
    const auto check = [&](const std::vector<ChangeSet>& sets, std::vector<std::string> order) {
        ASSERT_EQ(sets.size(), order.size());
        for (size_t i = 0; i < sets.size(); ++i) {
            EXPECT_EQ(sets[i].action, order[i]);
            const int s = std::stoi(sets[i].action) - 1;
            ASSERT_EQ(sets[i].rows.size(), static_cast<size_t>(s + 1)) << order[i];
            for (int r = 0; r <= s; ++r) {
                EXPECT_EQ(sets[i].rows[r].pieceOffset, 8 * r);
                EXPECT_EQ(sets[i].rows[r].written[0], 10 * s + r);
                EXPECT_EQ(sets[i].rows[r].timeMs, times[s]);
            }
        }
    };
    check(journal->History(kDevice.serialNumber), {"1", "3", "4"});
    check(journal->History(""), {"1", "3", "2", "4"});
    check(journal->History("", 1'500, 3), {"1", "3", "2"});
}

// A long history is read in stretches by several connections at once: every set comes once, in
// its turn by time, with exactly its own rows, across the stretches' ends and with a clock that
// went back now and then; also when the database is busy and it is read on one connection.
TEST_F(JournalTest, ALongHistoryGivesEverySetOnceInOrderWithItsRows)
{
    auto journal = OpenOrFail();
    ASSERT_NE(journal, nullptr);
    journal->SetClock(&TestClock);
    // Set s at time 10 * s (after 10 s), every 37th set 5 s back in time; every 5th of another
    // device; s % 4 rows, row r of set s written with bytes from (s + r).
    constexpr int kSets = 700;
    std::vector<std::pair<int64_t, int>> expected; // (time, s) of the device's sets
    for (int s = 0; s < kSets; ++s) {
        g_clock = 10'000 + (s % 37 == 36 ? 10 * s - 5'000 : 10 * s);
        const bool other = s % 5 == 4;
        const auto set = journal->BeginChangeSet(other ? kOther : kDevice, std::to_string(s));
        for (int r = 0; r < s % 4; ++r) {
            const auto b = Bytes(static_cast<uint8_t>(s + r));
            journal->FinishWrite(journal->BeginWrite(set, r, 8 * r, b.data(), b.data()),
                                 Outcome::Verified);
        }
        if (s % 4 == 0)
            journal->RecordCommand(set, WriteKind::Store, -1, Outcome::Failed);
        if (!other)
            expected.emplace_back(g_clock, s);
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    const auto check = [&](const std::vector<ChangeSet>& sets, size_t count) {
        ASSERT_EQ(sets.size(), count);
        for (size_t i = 0; i < count; ++i) {
            const int s = expected[i].second;
            ASSERT_EQ(sets[i].action, std::to_string(s)) << i;
            EXPECT_EQ(sets[i].timeMs, expected[i].first);
            const size_t rows = s % 4 == 0 ? 1 : static_cast<size_t>(s % 4);
            ASSERT_EQ(sets[i].rows.size(), rows) << s;
            if (s % 4 == 0) {
                EXPECT_EQ(sets[i].rows[0].kind, WriteKind::Store);
                continue;
            }
            for (size_t r = 0; r < rows; ++r) {
                EXPECT_EQ(sets[i].rows[r].channel, static_cast<int>(r));
                ASSERT_EQ(sets[i].rows[r].written.size(), size_t{kPieceBytes});
                EXPECT_EQ(sets[i].rows[r].written[0], static_cast<uint8_t>(s + r));
            }
        }
    };
    check(journal->History(kDevice.serialNumber), expected.size());
    check(journal->History(kDevice.serialNumber, 0, 300), 300);
    const int64_t since = expected[400].first;
    size_t fromSince = 0;
    while (fromSince < expected.size() && expected[fromSince].first >= since)
        ++fromSince;
    check(journal->History(kDevice.serialNumber, since), fromSince);
    EXPECT_EQ(journal->History("").size(), static_cast<size_t>(kSets));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    check(journal->History(kDevice.serialNumber), expected.size());
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

// A reader that takes in a long history by parts of its own: each set's action and the first
// byte of each row written, in words per part, gathered in the order the parts come back.
class PartedReader : public HistoryReader {
public:
    explicit PartedReader(std::string skipped = "") : skipped_(std::move(skipped)) {}

    std::string text;
    size_t partsTaken = 0;
    size_t stopAfter = SIZE_MAX; // parts taken before the history is ended
    std::set<std::thread::id> threads;

    bool ChangeSetBegins(const ChangeSet& set) override
    {
        threads.insert(std::this_thread::get_id());
        text += set.action + (set.action == skipped_ ? ";" : ":");
        return set.action != skipped_;
    }
    void Row(const ChangeSet&, const RowView& row) override
    {
        text += row.written.empty() ? "-" : std::to_string(row.written[0]) + ",";
    }
    std::unique_ptr<HistoryReader> NewPart() override
    {
        return std::make_unique<PartedReader>(skipped_);
    }
    bool TakePart(HistoryReader& part) override
    {
        auto& words = static_cast<PartedReader&>(part);
        text += words.text;
        threads.insert(words.threads.begin(), words.threads.end());
        words.text.clear();
        return ++partsTaken < stopAfter;
    }

private:
    std::string skipped_;
};

// The same words from the reader of the caller's thread alone.
std::string HistoryWords(const std::vector<ChangeSet>& sets, const std::string& skipped = "")
{
    std::string text;
    for (const ChangeSet& set : sets) {
        text += set.action + (set.action == skipped ? ";" : ":");
        if (set.action == skipped)
            continue;
        for (const WriteRow& row : set.rows)
            text += row.written.empty() ? "-" : std::to_string(row.written[0]) + ",";
    }
    return text;
}

// A reader with parts gets the whole history from them, stretch by stretch in order, made on
// threads other than its own; a set it skips loses only its rows; and it can end the history
// after any stretch.
TEST_F(JournalTest, ALongHistoryTakenInByPartsComesWholeInOrder)
{
    auto journal = OpenOrFail();
    ASSERT_NE(journal, nullptr);
    journal->SetClock(&TestClock);
    for (int s = 0; s < 500; ++s) {
        g_clock = 10'000 + (s % 29 == 28 ? 10 * s - 3'000 : 10 * s);
        const auto set = journal->BeginChangeSet(s % 3 == 2 ? kOther : kDevice, std::to_string(s));
        for (int r = 0; r < s % 3; ++r) {
            const auto b = Bytes(static_cast<uint8_t>(s + r));
            journal->FinishWrite(journal->BeginWrite(set, r, 8 * r, b.data(), b.data()),
                                 Outcome::Verified);
        }
        journal->RecordCommand(set, WriteKind::Store, -1, Outcome::Verified);
    }
    for (const std::string& serial : {kDevice.serialNumber, std::string()}) {
        PartedReader reader("100");
        journal->ReadHistory(serial, 0, SIZE_MAX, reader);
        EXPECT_EQ(reader.text, HistoryWords(journal->History(serial), "100")) << serial;
        EXPECT_GT(reader.partsTaken, 3u);
        EXPECT_FALSE(reader.threads.count(std::this_thread::get_id()));
    }
    const std::vector<ChangeSet> all = journal->History("");
    PartedReader stopped;
    stopped.stopAfter = 2;
    journal->ReadHistory("", 0, SIZE_MAX, stopped);
    EXPECT_EQ(stopped.partsTaken, 2u);
    const std::string whole = HistoryWords(all);
    EXPECT_EQ(stopped.text, whole.substr(0, stopped.text.size()));
    EXPECT_LT(stopped.text.size(), whole.size() / 2);
}

// Another program committing while a long history is read: the history shows the journal as it
// was at one moment, the newest sets of that moment each once and whole, none left out.
TEST_F(JournalTest, ALongHistoryReadWhileAnotherProgramWritesShowsOneMoment)
{
    auto reading = OpenOrFail("q5vrkd");
    auto writing = OpenOrFail("q5vrkd-cli");
    ASSERT_TRUE(reading && writing);
    const auto a = Bytes(1), b = Bytes(2);
    const auto writeSet = [&] {
        const auto set = writing->BeginChangeSet(kDevice, "editor");
        for (int r = 0; r < 2; ++r)
            writing->FinishWrite(writing->BeginWrite(set, 0, 8 * r, a.data(), b.data()),
                                 Outcome::Verified);
    };
    for (int s = 0; s < 400; ++s)
        writeSet();
    // Stopped and joined on every way out of the test.
    struct Writer {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Writer()
        {
            stop = true;
            thread.join();
        }
    } writer;
    writer.thread = std::thread([&] {
        while (!writer.stop)
            writeSet();
    });
    size_t lastCount = 0;
    for (int round = 0; round < 30; ++round) {
        const auto history = reading->History(kDevice.serialNumber);
        ASSERT_GE(history.size(), std::max<size_t>(lastCount, 400));
        lastCount = history.size();
        // Each set's number one below the one before: the sets of one moment, none twice, no gap;
        // every set whole but the newest, whose second row may not have been written yet.
        ASSERT_GE(history[0].rows.size(), 1u);
        for (size_t i = 1; i < history.size(); ++i) {
            ASSERT_EQ(history[i].id, history[i - 1].id - 1) << round << " " << i;
            ASSERT_EQ(history[i].rows.size(), 2u) << round << " " << i;
        }
    }
}

TEST_F(JournalTest, CreatesItsFolderPrivatelyAndUsesWal)
{
    auto journal = OpenOrFail();
    ASSERT_TRUE(journal);
    EXPECT_TRUE(fs::exists(path_));
    const auto folderMode = fs::status(fs::path(path_).parent_path()).permissions();
    EXPECT_EQ(folderMode & fs::perms::all, fs::perms::owner_all);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(JournalTest, HistoryGivesChangeSetsNewestFirstWithTheirRows)
{
    auto journal = OpenOrFail();
    journal->SetClock(TestClock);
    g_clock = 1'000;
    const auto drag = journal->BeginChangeSet(kDevice, "drag");
    const auto a0 = Bytes(0x10), a1 = Bytes(0x20), a2 = Bytes(0x30);
    const auto r1 = journal->BeginWrite(drag, 0, 0x80, a0.data(), a1.data());
    journal->FinishWrite(r1, Outcome::Verified);
    const auto r2 = journal->BeginWrite(drag, 0, 0x80, a1.data(), a2.data());
    journal->FinishWrite(r2, Outcome::Refused);
    g_clock = 2'000;
    const auto other = journal->BeginChangeSet(kOther, "load file");
    journal->FinishWrite(journal->BeginWrite(other, 1, 0x08, a0.data(), a2.data()),
                         Outcome::Failed);
    g_clock = 3'000;
    const auto store = journal->BeginChangeSet(kDevice, "store");
    journal->RecordCommand(store, WriteKind::Store, -1, Outcome::Verified);
    EXPECT_EQ(journal->KeptInMemory(), 0u);

    const auto mine = journal->History(kDevice.serialNumber);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].action, "store");
    EXPECT_EQ(mine[1].action, "drag");
    ASSERT_EQ(mine[1].rows.size(), 2u);
    const WriteRow& first = mine[1].rows[0];
    EXPECT_EQ(first.outcome, Outcome::Verified);
    EXPECT_EQ(first.pieceOffset, 0x80);
    EXPECT_EQ(first.device.port, "/dev/ttyUSB0");
    EXPECT_EQ(first.device.address, 1);
    EXPECT_EQ(first.program, "q5vrkd-cli");
    EXPECT_FALSE(first.user.empty());
    EXPECT_EQ(first.before, std::vector<uint8_t>(a0.begin(), a0.end()));
    EXPECT_EQ(first.written, std::vector<uint8_t>(a1.begin(), a1.end()));
    EXPECT_EQ(mine[1].rows[1].outcome, Outcome::Refused);
    ASSERT_EQ(mine[0].rows.size(), 1u);
    EXPECT_EQ(mine[0].rows[0].kind, WriteKind::Store);
    EXPECT_TRUE(mine[0].rows[0].written.empty());

    EXPECT_EQ(journal->History("").size(), 3u);
    EXPECT_EQ(journal->History("", 2'000).size(), 2u);
    EXPECT_EQ(journal->History("", 0, 1).size(), 1u);
    const auto found = journal->FindChangeSet(mine[1].id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->rows.size(), 2u);
}

TEST_F(JournalTest, ABusyDatabaseKeepsRowsInMemoryAndWritesThemLaterInOrder)
{
    auto journal = OpenOrFail();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    const auto set = journal->BeginChangeSet(kDevice, "editor");
    const auto a = Bytes(1), b = Bytes(9);
    const auto row = journal->BeginWrite(set, 2, 0x10, a.data(), b.data());
    journal->FinishWrite(row, Outcome::Verified);
    EXPECT_EQ(journal->KeptInMemory(), 3u);
    EXPECT_FALSE(journal->Flush());

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(journal->Flush());
    EXPECT_EQ(journal->KeptInMemory(), 0u);
    const auto history = journal->History(kDevice.serialNumber);
    ASSERT_EQ(history.size(), 1u);
    ASSERT_EQ(history[0].rows.size(), 1u);
    EXPECT_EQ(history[0].rows[0].outcome, Outcome::Verified);
    EXPECT_EQ(history[0].rows[0].channel, 2);
}

// The pending row is kept until its piece is on the wire and written then, by the journal's
// own thread, before the caller comes back with the verdict; what the caller reads meanwhile
// holds it either way.
TEST_F(JournalTest, APendingRowIsWrittenOnceItsPieceIsOnTheWire)
{
    auto journal = OpenOrFail();
    ASSERT_TRUE(journal);
    const auto set = journal->BeginChangeSet(kDevice, "drag");
    const auto a = Bytes(1), b = Bytes(2);
    const auto row = journal->BeginWrite(set, 0, 8, a.data(), b.data());
    journal->WritePending();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string seen;
    while ((seen = QueryText(path_, "SELECT outcome FROM writes")).empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(seen, "0;"); // pending
    journal->FinishWrite(row, Outcome::Verified);
    EXPECT_EQ(QueryText(path_, "SELECT outcome FROM writes"), "1;"); // verified

    journal->BeginWrite(set, 0, 16, b.data(), a.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(QueryText(path_, "SELECT outcome FROM writes"), "1;"); // not before the send
    const auto history = journal->History(kDevice.serialNumber);
    ASSERT_EQ(history.size(), 1u);
    ASSERT_EQ(history[0].rows.size(), 2u);
    EXPECT_EQ(history[0].rows[1].outcome, Outcome::Pending);
}

TEST_F(JournalTest, TwoWritersShareTheFile)
{
    auto window = OpenOrFail("q5vrkd");
    auto cli = OpenOrFail("q5vrkd-cli");
    const auto a = Bytes(1), b = Bytes(2);
    for (int i = 0; i < 20; ++i) {
        Journal& j = i % 2 ? *cli : *window;
        const auto set = j.BeginChangeSet(kDevice, "editor");
        j.FinishWrite(j.BeginWrite(set, 0, 8 * (i % 4), a.data(), b.data()), Outcome::Verified);
    }
    const auto history = window->History(kDevice.serialNumber);
    ASSERT_EQ(history.size(), 20u);
    std::set<std::string> programs;
    for (const auto& set : history)
        programs.insert(set.rows.at(0).program);
    EXPECT_EQ(programs, (std::set<std::string>{"q5vrkd", "q5vrkd-cli"}));
}

TEST_F(JournalTest, ADamagedFileIsMovedAsideAndNeverUsed)
{
    fs::create_directories(fs::path(path_).parent_path());
    const std::string garbage(8192, '\x5A');
    std::ofstream(path_, std::ios::binary) << garbage;

    std::string error;
    EXPECT_EQ(Journal::Open(path_, "q5vrkd", &error), nullptr);
    EXPECT_NE(error.find("moved aside to " + path_ + ".damaged-"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(path_));
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(path_).parent_path())) {
        if (entry.path().string().rfind(path_ + ".damaged-", 0) == 0) {
            ++kept;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(content, garbage);
        }
    }
    EXPECT_EQ(kept, 1);
    EXPECT_NE(OpenOrFail(), nullptr); // the next start begins a new journal
}

TEST_F(JournalTest, AJournalOfANewerVersionIsLeftAlone)
{
    {
        auto journal = OpenOrFail();
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string error;
    EXPECT_EQ(Journal::Open(path_, "q5vrkd", &error), nullptr);
    EXPECT_NE(error.find("newer version"), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(path_));
}

TEST_F(JournalTest, UnwritableFolderIsReportedNotCreated)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores file modes";
    fs::create_directories(folder_ / "locked");
    fs::permissions(folder_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    std::string error;
    EXPECT_EQ(Journal::Open((folder_ / "locked" / "q5vrkd" / "journal.sqlite").string(), "q5vrkd",
                            &error),
              nullptr);
    EXPECT_NE(error.find("cannot create its folder"), std::string::npos) << error;
    fs::permissions(folder_ / "locked", fs::perms::owner_all);
}

TEST_F(JournalTest, KeepsOneDailyBackupADayAndFindsItByTime)
{
    auto journal = OpenOrFail();
    journal->SetClock(TestClock);
    std::vector<ChannelParameterBlock> blocks(2, DefaultBlock());
    SetScaleName(blocks[1], u"Pressure");
    g_clock = 1'800'000'000'000; // a Friday in 2027, UTC
    EXPECT_TRUE(journal->KeepDailyBackup(kDevice, blocks));
    g_clock += 60'000;
    EXPECT_FALSE(journal->KeepDailyBackup(kDevice, blocks));
    EXPECT_TRUE(journal->KeepDailyBackup(kOther, blocks));
    g_clock += 2LL * 24 * 3600 * 1000;
    SetScaleName(blocks[1], u"Level");
    EXPECT_TRUE(journal->KeepDailyBackup(kDevice, blocks));
    journal->KeepBackup(kDevice, blocks, "on request");

    EXPECT_EQ(journal->Backups(kDevice.serialNumber).size(), 3u);
    const auto older = journal->FindBackup(kDevice.serialNumber, 1'800'000'000'000 + 120'000);
    ASSERT_TRUE(older);
    ASSERT_EQ(older->blocks.size(), 2u);
    EXPECT_EQ(GetScaleName(older->blocks[1]), u"Pressure");
    EXPECT_EQ(older->reason, "first seen today");
    const auto newest = journal->FindBackup(kDevice.serialNumber);
    ASSERT_TRUE(newest);
    EXPECT_EQ(GetScaleName(newest->blocks[1]), u"Level");
    EXPECT_FALSE(journal->FindBackup(kDevice.serialNumber, 1'000));
}

// A writer killed at random moments: every write it had seen verified is in the journal as
// verified, and nothing else is lost but the one write in flight.
TEST_F(JournalTest, KillNineLosesNoVerifiedWrite)
{
    std::mt19937 random(20261218);
    for (int run = 0; run < 5; ++run) {
        fs::remove_all(fs::path(path_).parent_path());
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            std::string error;
            auto journal = Journal::Open(path_, "q5vrkd", &error);
            if (!journal)
                ::_exit(3);
            const auto set = journal->BeginChangeSet(kDevice, "load file");
            const auto a = Bytes(0), b = Bytes(1);
            for (uint32_t i = 0;; ++i) {
                const auto row =
                    journal->BeginWrite(set, static_cast<int>(i % 16),
                                        static_cast<int>(8 * (i % 32)), a.data(), b.data());
                journal->FinishWrite(row, Outcome::Verified);
                if (::write(pipeFds[1], &i, sizeof i) != sizeof i)
                    ::_exit(4);
            }
        }
        ::close(pipeFds[1]);
        uint32_t last = 0;
        bool any = false;
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + random() % 200);
        while (std::chrono::steady_clock::now() < until) {
            uint32_t i;
            if (::read(pipeFds[0], &i, sizeof i) == sizeof i) {
                last = i;
                any = true;
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Whatever the child reported after the last read is verified too; drain it.
        uint32_t i;
        while (::read(pipeFds[0], &i, sizeof i) == sizeof i) {
            last = i;
            any = true;
        }
        ::close(pipeFds[0]);
        ASSERT_TRUE(any);

        auto journal = OpenOrFail();
        const auto history = journal->History(kDevice.serialNumber);
        ASSERT_EQ(history.size(), 1u);
        const auto& rows = history[0].rows;
        ASSERT_GE(rows.size(), static_cast<size_t>(last) + 1) << "run " << run;
        for (uint32_t k = 0; k <= last; ++k)
            ASSERT_EQ(rows[k].outcome, Outcome::Verified) << "run " << run << " row " << k;
        EXPECT_LE(rows.size(), static_cast<size_t>(last) + 2);
    }
}

namespace {

// The first released layout of the journal, as a file written by that version holds it.
constexpr const char* kVersion1Schema = R"sql(
CREATE TABLE change_sets(
  id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, action TEXT NOT NULL,
  program TEXT NOT NULL, user TEXT NOT NULL, pid INTEGER NOT NULL,
  serial TEXT NOT NULL, type TEXT NOT NULL, port TEXT NOT NULL, address INTEGER NOT NULL);
CREATE INDEX change_sets_by_device ON change_sets(serial, time_ms);
CREATE TABLE writes(
  id INTEGER PRIMARY KEY, change_set INTEGER NOT NULL REFERENCES change_sets(id),
  time_ms INTEGER NOT NULL, serial TEXT NOT NULL, type TEXT NOT NULL, port TEXT NOT NULL,
  address INTEGER NOT NULL, kind TEXT NOT NULL, channel INTEGER NOT NULL,
  piece_offset INTEGER NOT NULL, before BLOB, written BLOB, outcome TEXT NOT NULL,
  program TEXT NOT NULL, user TEXT NOT NULL);
CREATE INDEX writes_by_change_set ON writes(change_set);
CREATE INDEX writes_by_device ON writes(serial, change_set);
CREATE TABLE backups(
  id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, serial TEXT NOT NULL, type TEXT NOT NULL,
  port TEXT NOT NULL, address INTEGER NOT NULL, reason TEXT NOT NULL, blocks BLOB NOT NULL);
CREATE INDEX backups_by_device ON backups(serial, time_ms);
PRAGMA journal_mode = WAL;
INSERT INTO change_sets VALUES(1, 1000, 'drag', 'q5vrkd', 'ana', 7,
  '20150304-000000-0001', 'Q5-VRKD-UV-P10', '/dev/ttyUSB0', 1);
INSERT INTO change_sets VALUES(2, 2000, 'load file', 'q5vrkd-cli', 'ana', 8,
  '20150304-000000-0002', 'Q5-VRKD-UV-P10', '/dev/ttyUSB0', 2);
INSERT INTO change_sets VALUES(3, 3000, 'undo', 'q5vrkd-cli', 'ana', 9,
  '20150304-000000-0001', 'Q5-VRKD-UV-P10', '/dev/ttyUSB0', 1);
INSERT INTO writes VALUES(1, 1, 1000, '20150304-000000-0001', 'Q5-VRKD-UV-P10', '/dev/ttyUSB0', 1,
  'write', 0, 128, x'1011121314151617', x'2021222324252627', 'verified', 'q5vrkd', 'ana');
INSERT INTO writes VALUES(2, 1, 1001, '20150304-000000-0001', 'Q5-VRKD-UV-P10', '/dev/ttyUSB0', 1,
  'write', 0, 136, x'0000000000000000', x'0100000000000000', 'refused', 'q5vrkd', 'ana');
INSERT INTO writes VALUES(3, 2, 2000, '20150304-000000-0002', 'Q5-VRKD-UV-P10', '/dev/ttyUSB0', 2,
  'write', 1, 8, x'0000000000000000', x'0200000000000000', 'failed', 'q5vrkd-cli', 'ana');
INSERT INTO writes VALUES(4, 3, 3000, '20150304-000000-0001', 'Q5-VRKD-UV-P10', '/dev/ttyUSB0', 1,
  'store', -1, -1, NULL, NULL, 'pending', 'q5vrkd-cli', 'ana');
INSERT INTO writes VALUES(5, 2, 2001, '20150304-000000-0002', 'Q5-VRKD-UV-P10', '/dev/ttyUSB0', 2,
  'write', 1, 16, NULL, x'0300000000000000', 'verified', 'q5vrkd-cli', 'ana');
INSERT INTO writes VALUES(6, 2, 2002, '20150304-000000-0002', 'Q5-VRKD-UV-P10', '/dev/ttyUSB0', 2,
  'calibrate', 1, -1, NULL, NULL, 'verified', 'q5vrkd-cli', 'ana');
PRAGMA user_version = 1;
)sql";

// What the second version made of such a file (and how it laid out a new one).
constexpr const char* kToVersion2 = R"sql(
CREATE INDEX writes_history ON writes(serial, change_set, id, time_ms, kind, channel,
  piece_offset, outcome, before, written);
DROP INDEX writes_by_device;
PRAGMA user_version = 2;
)sql";

} // namespace

// A file of an older version (1 or 2) with rows of every kind and outcome.
class OlderJournalTest : public JournalTest, public ::testing::WithParamInterface<int> {
protected:
    void WriteOlderFile(const char* extra = "")
    {
        fs::create_directories(fs::path(path_).parent_path());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kVersion1Schema, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        if (GetParam() == 2) {
            ASSERT_EQ(sqlite3_exec(db, kToVersion2, nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(db);
        }
        ASSERT_EQ(sqlite3_exec(db, extra, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    std::string Indexes() const
    {
        return QueryText(path_, "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                "tbl_name = 'writes' ORDER BY name");
    }
    std::string OlderIndexes() const
    {
        return GetParam() == 1 ? "writes_by_change_set;writes_by_device;"
                               : "writes_by_change_set;writes_history;";
    }
};

INSTANTIATE_TEST_SUITE_P(Versions, OlderJournalTest, ::testing::Values(1, 2));

TEST_P(OlderJournalTest, IsBroughtUpToDateInPlaceWithEveryRow)
{
    WriteOlderFile();
    auto journal = OpenOrFail();
    ASSERT_TRUE(journal);
    EXPECT_EQ(QueryText(path_, "PRAGMA user_version"), "3;");
    EXPECT_EQ(Indexes(), "writes_by_change_set;writes_by_id;");

    const auto mine = journal->History(kDevice.serialNumber);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].action, "undo");
    ASSERT_EQ(mine[0].rows.size(), 1u);
    EXPECT_EQ(mine[0].rows[0].kind, WriteKind::Store);
    EXPECT_EQ(mine[0].rows[0].channel, -1);
    EXPECT_EQ(mine[0].rows[0].outcome, Outcome::Pending);
    EXPECT_TRUE(mine[0].rows[0].written.empty());
    ASSERT_EQ(mine[1].rows.size(), 2u);
    const WriteRow& first = mine[1].rows[0];
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(first.timeMs, 1000);
    EXPECT_EQ(first.kind, WriteKind::Piece);
    EXPECT_EQ(first.channel, 0);
    EXPECT_EQ(first.pieceOffset, 128);
    EXPECT_EQ(first.before, std::vector<uint8_t>({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
    EXPECT_EQ(first.written,
              std::vector<uint8_t>({0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}));
    EXPECT_EQ(first.outcome, Outcome::Verified);
    EXPECT_EQ(mine[1].rows[1].outcome, Outcome::Refused);
    EXPECT_EQ(mine[1].rows[1].user, "ana");

    // Written without the bytes before; a calibration.
    const auto other = journal->History(kOther.serialNumber);
    ASSERT_EQ(other.size(), 1u);
    ASSERT_EQ(other[0].rows.size(), 3u);
    EXPECT_EQ(other[0].rows[0].outcome, Outcome::Failed);
    EXPECT_TRUE(other[0].rows[1].before.empty());
    EXPECT_EQ(other[0].rows[1].written, std::vector<uint8_t>({3, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(other[0].rows[1].pieceOffset, 16);
    EXPECT_EQ(other[0].rows[2].kind, WriteKind::Calibrate);
    EXPECT_EQ(other[0].rows[2].channel, 1);

    // New rows join the old ones with the next numbers, and a second open finds nothing left to
    // do.
    const auto set = journal->BeginChangeSet(kDevice, "editor");
    const auto a = Bytes(1), b = Bytes(2);
    journal->FinishWrite(journal->BeginWrite(set, 1, 16, a.data(), b.data()), Outcome::Verified);
    journal.reset();
    journal = OpenOrFail();
    ASSERT_TRUE(journal);
    const auto again = journal->History(kDevice.serialNumber);
    ASSERT_EQ(again.size(), 3u);
    ASSERT_EQ(again[0].rows.size(), 1u);
    EXPECT_EQ(again[0].rows[0].id, 7);
    EXPECT_EQ(again[0].rows[0].outcome, Outcome::Verified);
    EXPECT_EQ(QueryText(path_, "SELECT count(*) FROM writes"), "7;");
}

// A step of the update that fails (here the last one, after the rows were copied) leaves the
// file as that version wrote it.
TEST_P(OlderJournalTest, AnUpdateThatFailsChangesNothing)
{
    WriteOlderFile("CREATE VIEW writes_by_id AS SELECT id FROM writes;");
    std::string error;
    EXPECT_EQ(Journal::Open(path_, "q5vrkd", &error), nullptr);
    EXPECT_NE(error.find("cannot be prepared"), std::string::npos) << error;
    EXPECT_EQ(QueryText(path_, "PRAGMA user_version"), std::to_string(GetParam()) + ";");
    EXPECT_EQ(Indexes(), OlderIndexes());
    EXPECT_EQ(QueryText(path_, "SELECT outcome || ' ' || kind FROM writes ORDER BY id"),
              "verified write;refused write;failed write;pending store;verified write;"
              "verified calibrate;");
}

// Rows written faster than the log can be copied back still leave a log of bounded size.
TEST_F(JournalTest, TheLogStaysBoundedUnderAStreamOfWrites)
{
    auto journal = OpenOrFail();
    ASSERT_TRUE(journal);
    const auto a = Bytes(1), b = Bytes(2);
    for (int i = 0; i < 3000; ++i) {
        const auto set = journal->BeginChangeSet(kDevice, "drag");
        journal->FinishWrite(journal->BeginWrite(set, i % 2, 8 * (i % 32), a.data(), b.data()),
                             Outcome::Verified);
    }
    EXPECT_LT(fs::file_size(path_ + "-wal"), 24u << 20);
    EXPECT_EQ(journal->History(kDevice.serialNumber).size(), 3000u);
}
