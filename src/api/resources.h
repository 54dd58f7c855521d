// The API's tables, one row each: the URL key and the table, the reason a change is applied
// with, what else a change starts, the rows that go with one,
// and the hooks that prepare and check a row of that table. The generic routes, the table
// engine, the validation and the backup's restore check all read this table.
//
// A new API table: its record (store/intent.h) and its column descriptions (store/tables.cpp),
// from which its CREATE TABLE and its validation come, then one row here. Its four routes
// (two for a single-row table), their guards and audit actions, its
// apply and what the apply starts follow from the row; the rows a delete takes along follow
// from the schema's foreign keys. Hooks only where the table needs more than the generic
// engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/frame.h"
#include "api/reasons.h"
#include "common/json.h"
#include "store/store.h"

namespace brx::api {

class Accounts;
class Shared;

enum class Shape : uint8_t {
  List,    // rows with a key column: list, create, update, delete
  Single,  // the one row of a settings table: get, put
};

enum class Change : uint8_t { Create, Update, Delete };

// Rows of another table that go with a deleted row and that no foreign key removes: the
// engine deletes them, and the undo keeps them. (The schema's cascades are read from its
// foreign keys.)
struct CleanUp {
  std::string_view table, column;
};

// What a row hook may use.
struct RowEnv {
  store::Store& st;
  Shared& sh;
  Accounts& acc;
};

// Per-table steps of the engine, each at its place in a change; null = nothing to do. A
// hook refuses with brx::Error of the kind the reply takes.
struct RowHooks {
  // First, on the body as sent: fills or rewrites members (id: the path's, "" on create).
  void (*prepare)(RowEnv&, Change, const std::string& id, Json& body) = nullptr;
  // After validation, before the mutation lock.
  void (*check)(RowEnv&, Change, const std::string& id, const Json& body) = nullptr;
  // Under the mutation lock, against the stored rows, so two requests cannot both pass.
  void (*checkStored)(RowEnv&, Change, const store::SqlValue& key, const Json& body) = nullptr;
  // Inside the write's transaction: what the hook keeps of the row before the write, and
  // the step after it.
  std::optional<store::SqlRow> (*before)(store::Tx&, Change, const store::SqlValue& key) = nullptr;
  void (*after)(RowEnv&, store::Tx&, Change, const store::SqlValue& key,
                const std::optional<store::SqlRow>& before) = nullptr;
  // The table's own checks of a body, in validateRow; the operator sentence, or nothing.
  std::optional<std::string> (*checkRow)(const Json& body) = nullptr;
};

struct Resource {
  std::string_view key;    // URL key: /api/<key>
  std::string_view table;
  ApplyReason reason;      // kNone: stored and audited, never applied
  Shape shape = Shape::List;
  bool readonly = false;   // listed only; the writes answer 405
  Guard listGuard = Guard::Session;
  uint8_t triggers = 0;    // Trigger flags
  std::span<const CleanUp> cleanUp{};
  const RowHooks* hooks = nullptr;

  constexpr bool Triggers(Trigger t) const { return (triggers & static_cast<uint8_t>(t)) != 0; }
};
// Adds a resource beside the built-in ones (a test's throwaway table), before the first
// Server is made: the routes are read once. Throws brx::Error for an undescribed table or a
// URL key already listed.
void AddResource(const Resource& res);

// Every resource, the list resources first.
std::span<const Resource> AllResources();
std::span<const Resource> Resources();   // Shape::List
std::span<const Resource> Singletons();  // Shape::Single
const Resource* FindResource(std::string_view key);   // a list resource by URL key
const Resource* FindSingleton(std::string_view key);  // a single-row table by URL key
const Resource* ResourceOfTable(std::string_view table);

// Prepares an administrator body (the password hashed into pw_hash, hash and TOTP members
// dropped); the operator message when it cannot.
std::optional<std::string> prepAdminUser(Json& body, bool isCreate);

}  // namespace brx::api
