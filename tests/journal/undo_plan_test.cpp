#include "journal/undo_plan.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace journal;

namespace {

using Piece = std::array<uint8_t, kPieceBytes>;

Piece PieceOf(const ChannelParameterBlock& block, int offset)
{
    Piece p{};
    std::memcpy(p.data(), block.Bytes() + offset, p.size());
    return p;
}

WriteRow Row(int channel, int offset, const Piece& before, const Piece& written, Outcome outcome)
{
    WriteRow row;
    row.kind = WriteKind::Piece;
    row.channel = channel;
    row.pieceOffset = offset;
    row.before.assign(before.begin(), before.end());
    row.written.assign(written.begin(), written.end());
    row.outcome = outcome;
    return row;
}

// The block with switch point 0's low value (offset 0x80) set to x.
ChannelParameterBlock WithSwitchPoint(float x)
{
    ChannelParameterBlock b = DefaultBlock();
    b.switchPoints[0].lowValue = x;
    return b;
}

constexpr int kSwitchPiece = 0x80;

} // namespace

TEST(UndoPlanTest, RestoresThePieceAsItWasBeforeTheFirstWrite)
{
    const auto v1 = WithSwitchPoint(1), v2 = WithSwitchPoint(2), v3 = WithSwitchPoint(3);
    // A drag: 1 -> 2 -> 3 in one change set, then a later editor commit on another piece.
    ChangeSet drag;
    drag.rows = {Row(0, kSwitchPiece, PieceOf(v1, kSwitchPiece), PieceOf(v2, kSwitchPiece),
                     Outcome::Verified),
                 Row(0, kSwitchPiece, PieceOf(v2, kSwitchPiece), PieceOf(v3, kSwitchPiece),
                     Outcome::Verified)};
    const UndoPlan plan = PlanUndo({drag}, {v3}, false);
    ASSERT_EQ(plan.restores.size(), 1u);
    EXPECT_EQ(plan.restores[0].channel, 0);
    EXPECT_EQ(plan.restores[0].pieceOffset, kSwitchPiece);
    EXPECT_EQ(plan.restores[0].bytes, PieceOf(v1, kSwitchPiece));
    EXPECT_TRUE(plan.conflicts.empty());
}

TEST(UndoPlanTest, JudgesEachPieceByWhatTheDeviceHoldsNow)
{
    const auto v1 = WithSwitchPoint(1), v2 = WithSwitchPoint(2), v9 = WithSwitchPoint(9);
    const auto p1 = PieceOf(v1, kSwitchPiece), p2 = PieceOf(v2, kSwitchPiece);
    struct Case {
        const char* what;
        Outcome outcome;
        ChannelParameterBlock now;
        bool force;
        size_t restores, conflicts, alreadyBack;
    };
    const Case cases[] = {
        {"verified, still ours", Outcome::Verified, v2, false, 1, 0, 0},
        {"changed on the device since", Outcome::Verified, v9, false, 0, 1, 0},
        {"changed since, forced", Outcome::Verified, v9, true, 1, 1, 0},
        {"already back", Outcome::Verified, v1, false, 0, 0, 1},
        {"refused: the device kept its bytes", Outcome::Refused, v1, false, 0, 0, 1},
        {"failed, but the device took it", Outcome::Failed, v2, false, 1, 0, 0},
        {"pending when the writer died, taken", Outcome::Pending, v2, false, 1, 0, 0},
    };
    for (const Case& c : cases) {
        ChangeSet set;
        set.rows = {Row(0, kSwitchPiece, p1, p2, c.outcome)};
        const UndoPlan plan = PlanUndo({set}, {c.now}, c.force);
        EXPECT_EQ(plan.restores.size(), c.restores) << c.what;
        EXPECT_EQ(plan.conflicts.size(), c.conflicts) << c.what;
        EXPECT_EQ(plan.alreadyBack, c.alreadyBack) << c.what;
    }
    ChangeSet set;
    set.rows = {Row(0, kSwitchPiece, p1, p2, Outcome::Verified)};
    const UndoPlan conflict = PlanUndo({set}, {v9}, false);
    ASSERT_EQ(conflict.conflicts.size(), 1u);
    ASSERT_EQ(conflict.conflicts[0].fields.size(), 1u);
    EXPECT_EQ(conflict.conflicts[0].fields[0].name, "switchPoints[0].lowValue");
    EXPECT_EQ(conflict.conflicts[0].fields[0].from, "2");
    EXPECT_EQ(conflict.conflicts[0].fields[0].to, "9");
}

TEST(UndoPlanTest, SeveralChangeSetsGoBackToTheOldestBefore)
{
    const auto v1 = WithSwitchPoint(1), v2 = WithSwitchPoint(2), v3 = WithSwitchPoint(3);
    ChangeSet older, newer;
    older.rows = {Row(1, kSwitchPiece, PieceOf(v1, kSwitchPiece), PieceOf(v2, kSwitchPiece),
                      Outcome::Verified)};
    newer.rows = {Row(1, kSwitchPiece, PieceOf(v2, kSwitchPiece), PieceOf(v3, kSwitchPiece),
                      Outcome::Verified)};
    WriteRow store;
    store.kind = WriteKind::Store;
    newer.rows.push_back(store);
    const UndoPlan plan = PlanUndo({newer, older}, {DefaultBlock(), v3}, false);
    ASSERT_EQ(plan.restores.size(), 1u);
    EXPECT_EQ(plan.restores[0].channel, 1);
    EXPECT_EQ(plan.restores[0].bytes, PieceOf(v1, kSwitchPiece));
    // A channel the device does not have any more is skipped, not an error.
    EXPECT_TRUE(PlanUndo({newer, older}, {DefaultBlock()}, false).restores.empty());
}
