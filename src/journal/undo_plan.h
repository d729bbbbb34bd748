// What an undo writes back: from the journal's change sets and the device's blocks as they are
// now, the pieces to restore, the pieces the device has changed since (left alone unless forced)
// and the pieces already back as they were. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "journal/journal.h"
#include "params/block_fields.h"

namespace journal {

struct PieceRestore {
    int channel = 0;
    int pieceOffset = 0;
    std::array<uint8_t, kPieceBytes> bytes{}; // what the piece held before the change sets
};

struct PieceConflict {
    int channel = 0;
    int pieceOffset = 0;
    std::vector<FieldDifference> fields; // what the change sets wrote -> what the device holds
};

struct UndoPlan {
    std::vector<PieceRestore> restores; // in channel and offset order
    std::vector<PieceConflict> conflicts;
    size_t alreadyBack = 0; // pieces that hold their earlier bytes already
};

// `sets` newest first (as History gives them); `current` the device's blocks by channel. A piece
// is restored to the bytes before its first write in the sets when the device still holds what
// its last write sent (a refused write sent nothing that stayed); a piece that holds something
// else is a conflict, restored anyway when `force`. Rows without bytes (store, calibrate) and
// rows of channels `current` lacks are skipped.
UndoPlan PlanUndo(const std::vector<ChangeSet>& sets,
                  const std::vector<ChannelParameterBlock>& current, bool force);

} // namespace journal
