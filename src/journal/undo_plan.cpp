#include "journal/undo_plan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace journal {

namespace {

using Piece = std::array<uint8_t, kPieceBytes>;

struct PieceHistory {
    Piece original{}; // before the first write
    Piece lastSent{}; // what the last write that may have stayed sent
    bool anySent = false;
};

Piece ToPiece(const std::vector<uint8_t>& bytes)
{
    Piece piece{};
    std::memcpy(piece.data(), bytes.data(), std::min(bytes.size(), piece.size()));
    return piece;
}

} // namespace

UndoPlan PlanUndo(const std::vector<ChangeSet>& sets,
                  const std::vector<ChannelParameterBlock>& current, bool force)
{
    std::map<std::pair<int, int>, PieceHistory> pieces;
    // Oldest change set first, rows in the order they were written.
    for (auto set = sets.rbegin(); set != sets.rend(); ++set) {
        for (const WriteRow& row : set->rows) {
            if (row.kind != WriteKind::Piece || row.before.size() != kPieceBytes ||
                row.written.size() != kPieceBytes || row.channel < 0 ||
                static_cast<size_t>(row.channel) >= current.size() || row.pieceOffset < 0 ||
                row.pieceOffset > static_cast<int>(kBlockSize) - kPieceBytes)
                continue;
            const auto key = std::make_pair(row.channel, row.pieceOffset);
            auto [it, inserted] = pieces.try_emplace(key);
            if (inserted)
                it->second.original = ToPiece(row.before);
            if (row.outcome != Outcome::Refused) {
                it->second.lastSent = ToPiece(row.written);
                it->second.anySent = true;
            }
        }
    }

    UndoPlan plan;
    for (const auto& [key, history] : pieces) {
        const auto [channel, offset] = key;
        Piece now{};
        std::memcpy(now.data(), current[static_cast<size_t>(channel)].Bytes() + offset, now.size());
        if (now == history.original) {
            ++plan.alreadyBack;
            continue;
        }
        const bool ours = history.anySent && now == history.lastSent;
        if (!ours) {
            const Piece& expected = history.anySent ? history.lastSent : history.original;
            plan.conflicts.push_back({channel, offset, DescribePiece(offset, expected, now)});
            if (!force)
                continue;
        }
        plan.restores.push_back({channel, offset, history.original});
    }
    return plan;
}

} // namespace journal
