#include "store/snapshot_pieces.h"

#include "store/migrate.h"

#include <array>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "common/error.h"
#include "store/bind.h"

namespace brx::store {

namespace {

// A fixed random value per byte (splitmix64), so every build cuts a text at the same points.
constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> g{};
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& v : g) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    v = z ^ (z >> 31);
  }
  return g;
}
constexpr std::array<uint64_t, 256> kGear = makeGear();
// The high bits of the rolling hash depend on the last 64 bytes; ten of them zero cut about
// once in 1024 bytes.
constexpr uint64_t kCutMask = 0xFFC0000000000000ull;

// Finds a stored piece by content; collisions of the hash are told apart by the bytes.
uint64_t pieceHash(std::string_view s) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

// The list of piece ids: each one's difference from the one before, zigzag, as LEB128.
std::string encodeList(const std::vector<int64_t>& ids) {
  std::string out;
  int64_t prev = 0;
  for (int64_t id : ids) {
    const int64_t d = id - prev;
    prev = id;
    uint64_t z = (uint64_t(d) << 1) ^ uint64_t(d >> 63);
    do {
      unsigned char b = z & 0x7F;
      z >>= 7;
      if (z) b |= 0x80;
      out.push_back(char(b));
    } while (z);
  }
  return out;
}

std::vector<int64_t> decodeList(int64_t snapshot, std::string_view blob) {
  std::vector<int64_t> ids;
  int64_t prev = 0;
  for (size_t i = 0; i < blob.size();) {
    uint64_t z = 0;
    for (int shift = 0;; shift += 7) {
      if (i >= blob.size() || shift > 63) throw Error(fmt::format("snapshot {}: its list of pieces is damaged", snapshot));
      const auto b = static_cast<unsigned char>(blob[i++]);
      z |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    prev += int64_t(z >> 1) ^ -int64_t(z & 1);
    ids.push_back(prev);
  }
  return ids;
}

std::optional<std::string> storedList(SqlRunner& db, int64_t id) {
  try {
    SQLite::Statement q(db.Raw(), "SELECT pieces FROM snapshot_packed WHERE snapshot_id=?");
    q.bind(1, id);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  } catch (const SQLite::Exception& e) {
    ThrowSqlError(e);
  }
}

// Drops the list of snapshot id (if any) and what only it named.
void releaseList(SqlRunner& db, int64_t id) {
  const auto ids = SnapshotPieceIDs(db, id);
  try {
    SQLite::Statement down(db.Raw(), "UPDATE snapshot_piece SET refs=refs-1 WHERE id=?");
    for (int64_t p : ids) {
      down.bind(1, p);
      down.exec();
      down.reset();
    }
    SQLite::Statement gone(db.Raw(), "DELETE FROM snapshot_piece WHERE id=? AND refs<=0");
    for (int64_t p : ids) {
      gone.bind(1, p);
      gone.exec();
      gone.reset();
    }
  } catch (const SQLite::Exception& e) {
    ThrowSqlError(e);
  }
  db.Exec("DELETE FROM snapshot_packed WHERE snapshot_id=?", {id});
}

}  // namespace

std::vector<std::string_view> SplitPieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  uint64_t h = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    h = (h << 1) + kGear[static_cast<unsigned char>(text[i])];
    const size_t len = i + 1 - start;
    if ((len >= kPieceMin && (h & kCutMask) == 0) || len >= kPieceMax) {
      out.push_back(text.substr(start, len));
      start = i + 1;
      h = 0;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

void PackSnapshot(SqlRunner& db, int64_t id) {
  auto row = db.QueryRow("SELECT intent_json FROM config_snapshot WHERE id=?", {id});
  if (!row) return;
  const std::string text = AsText((*row)[0]);
  if (text.empty()) return;
  // A list left by an earlier row of the same id (removed outside the store) is not this one's.
  releaseList(db, id);
  std::vector<int64_t> ids;
  try {
    SQLite::Statement find(db.Raw(), "SELECT id, body FROM snapshot_piece WHERE hash=?");
    SQLite::Statement up(db.Raw(), "UPDATE snapshot_piece SET refs=refs+1 WHERE id=?");
    SQLite::Statement add(db.Raw(), "INSERT INTO snapshot_piece(hash,refs,body) VALUES(?,1,?)");
    for (std::string_view piece : SplitPieces(text)) {
      const auto hash = static_cast<int64_t>(pieceHash(piece));
      int64_t found = 0;
      find.bind(1, hash);
      while (!found && find.executeStep()) {
        const SQLite::Column body = find.getColumn(1);
        if (std::string_view(static_cast<const char*>(body.getBlob()), size_t(body.getBytes())) == piece)
          found = find.getColumn(0).getInt64();
      }
      find.reset();
      if (found) {
        up.bind(1, found);
        up.exec();
        up.reset();
      } else {
        add.bind(1, hash);
        add.bindNoCopy(2, piece.data(), int(piece.size()));
        add.exec();
        add.reset();
        found = db.LastInsertRowID();
      }
      ids.push_back(found);
    }
    SQLite::Statement list(db.Raw(), "INSERT INTO snapshot_packed(snapshot_id,pieces) VALUES(?,?)");
    const std::string blob = encodeList(ids);
    list.bind(1, id);
    list.bindNoCopy(2, blob.data(), int(blob.size()));
    list.exec();
  } catch (const SQLite::Exception& e) {
    ThrowSqlError(e);
  }
  // The text goes, so an unstamped row takes its schema version from it now, in the same
  // rewrite of the row.
  db.Exec(fmt::format("UPDATE config_snapshot SET schema_version={}, intent_json='' WHERE id=?", kSnapshotSchemaSQL),
          {id});
}

std::string SnapshotText(SqlRunner& db, int64_t id, std::string stored) {
  if (!stored.empty()) return stored;
  const auto list = storedList(db, id);
  if (!list) throw Error(fmt::format("snapshot {}: its stored text is missing", id));
  std::string out;
  try {
    SQLite::Statement q(db.Raw(), "SELECT body FROM snapshot_piece WHERE id=?");
    for (int64_t p : decodeList(id, *list)) {
      q.bind(1, p);
      if (!q.executeStep()) throw Error(fmt::format("snapshot {}: piece {} of its text is missing", id, p));
      const SQLite::Column body = q.getColumn(0);
      out.append(static_cast<const char*>(body.getBlob()), size_t(body.getBytes()));
      q.reset();
    }
  } catch (const SQLite::Exception& e) {
    ThrowSqlError(e);
  }
  if (out.empty()) throw Error(fmt::format("snapshot {}: its stored text is missing", id));
  return out;
}

void DeleteSnapshot(SqlRunner& db, int64_t id) {
  releaseList(db, id);
  db.Exec("DELETE FROM config_snapshot WHERE id=?", {id});
}

std::vector<int64_t> SnapshotPieceIDs(SqlRunner& db, int64_t id) {
  const auto list = storedList(db, id);
  return list ? decodeList(id, *list) : std::vector<int64_t>{};
}

std::unordered_map<int64_t, int64_t> PieceSizes(SqlRunner& db) {
  std::unordered_map<int64_t, int64_t> out;
  for (const auto& r : db.Query("SELECT id, length(body) FROM snapshot_piece")) out[AsInt(r[0])] = AsInt(r[1]);
  return out;
}

}  // namespace brx::store
