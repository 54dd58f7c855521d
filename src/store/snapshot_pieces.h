// Older snapshots stored without repeating one another. The newest snapshot keeps its
// whole text in intent_json; an older one is cut into pieces at points the content
// chooses (a rolling hash over the last bytes), so an edit changes only the pieces around
// it. Each distinct piece is stored once (snapshot_piece, with the number of lists that
// name it) and the snapshot keeps its list of pieces (snapshot_packed); its intent_json
// becomes ''. Everything here runs on a connection the caller holds, inside its
// transaction for the writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/store.h"

namespace brx::store {

// The sizes a cut keeps to: no piece below kPieceMin or above kPieceMax bytes except the
// last; about 1 KiB on average.
inline constexpr size_t kPieceMin = 256;
inline constexpr size_t kPieceMax = 4096;

// The text cut at its content-defined points; the pieces joined are the text.
std::vector<std::string_view> SplitPieces(std::string_view text);

// Replaces the whole text of a snapshot by its list of pieces. Nothing for a snapshot
// already packed (intent_json '') or missing.
void PackSnapshot(SqlRunner& db, int64_t id);
// The whole text of snapshot id, whose intent_json reads stored: that text, or the pieces
// of its list joined. Throws brx::Error when the list or one of its pieces is missing: a
// shortened text is never handed out.
std::string SnapshotText(SqlRunner& db, int64_t id, std::string stored);
// Removes a snapshot with its list; pieces no list names any more go with it.
void DeleteSnapshot(SqlRunner& db, int64_t id);

// The pieces a packed snapshot names (in order, repeats included); empty for one not packed.
std::vector<int64_t> SnapshotPieceIDs(SqlRunner& db, int64_t id);
// The size of every stored piece by its id.
std::unordered_map<int64_t, int64_t> PieceSizes(SqlRunner& db);

}  // namespace brx::store
