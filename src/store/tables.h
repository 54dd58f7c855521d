// One description per table: its columns with type, nullability, default, allowed values and
// secrecy, its key, and the Intent member it fills. The schema's CREATE TABLE, the column
// migrations, the whole-intent load, the save, the JSON form and the API's table engine are
// all driven from these, so a column is named in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "store/datatype.h"
#include "store/store.h"

namespace brx::store {

// Column types as the schema declares them; a Bool is an INTEGER holding 0 or 1.
enum class ColumnType { Text, Int, Bool };

// What the whole-intent save binds for a record field, besides NULL for an empty value of a
// nullable column.
enum class SaveRule {
  AsIs,
  EmptyTakesDefault,     // "" or 0 binds the column default (a negative number stays)
  BelowOneTakesDefault,  // a number below 1 binds the column default
  EmptyTakesNow,         // "" binds the current time (nowUTC)
};

// Type-erased access to the record field behind a column; the record type is the one of the
// column's table.
using FieldGet = SqlValue (*)(const void* record);
// Throws brx::Error when the value does not fit the field (text in an integer field).
using FieldSet = void (*)(void* record, const SqlValue& value);

struct ColumnDesc {
  std::string_view name;  // column name, and the JSON key of the record field
  ColumnType type = ColumnType::Text;
  // Never NULL here: NOT NULL in the schema, or the table's single key column. A nullable
  // column stores "" and 0 as NULL and reads NULL back as "" and 0.
  bool not_null = false;
  std::string_view default_sql;  // DEFAULT as the schema text writes it ("29", "'allow'"); "" = none
  int pk = 0;                    // position in the primary key (1-based); 0 = not part of it
  SaveRule save = SaveRule::AsIs;
  // Shown as "(set)" or "" wherever rows leave the API (password hashes, TOTP secrets,
  // private keys, pairing code hashes, the SNMP community).
  bool secret = false;
  // The only values the column takes (the schema's CHECK ... IN), and what the field is
  // called in the sentence that refuses another ("" = the name with blanks, capitalised).
  std::span<const std::string_view> choices{};
  std::string_view label;
  bool unique = false;
  std::string_view references;  // REFERENCES target as the schema writes it ("wan_ip(id) ON DELETE CASCADE")
  // Left out of CREATE TABLE: only the column migration adds it, so a new database's
  // schema text is the one an old database has after migrating.
  bool added_later = false;
  FieldGet get = nullptr;  // null for a column the record does not carry
  FieldSet set = nullptr;
  // What a value sent for the column must be (ParseValue), and the sentence that refuses a
  // value of another form instead of the datatype's own ("{}" stands for the value quoted).
  Datatype datatype = Datatype::Plain;
  std::string_view invalid_sentence;
  // The numbers an integer column takes, the sentence for one outside them, and the one for
  // a number below 0 when that is told apart.
  int64_t min = INT64_MIN, max = INT64_MAX;
  std::string_view range_sentence;
  std::string_view negative_sentence;
  // Written only by the box itself (a password hash, the TOTP enrolment): the table's
  // preparation drops a client's value for it before anything else reads the body.
  bool server_set = false;
  // A value the row cannot be without: null, a blank text and, on a new row, an absent
  // member are refused with RequiredSentence(); an update that leaves it out keeps it.
  bool required = false;

  std::string_view JSONKey() const { return name; }
  bool Nullable() const { return !not_null; }
  std::string_view SQLType() const { return type == ColumnType::Text ? "TEXT" : "INTEGER"; }
  // default_sql as a value: text without its quotes, or the number; NULL when there is none.
  SqlValue DefaultValue() const;
  // The schema's constraint text of the choices: "CHECK (proto IN ('tcp','udp'))"; "" without.
  std::string CheckSQL() const;
  // The sentence that refuses a value outside the choices: "Protocol must be tcp or udp".
  std::string ChoicesSentence() const;
  // "A required field is missing: wan_port".
  std::string RequiredSentence() const;

  // Builders for the descriptions themselves.
  // (Each copies itself first: clang refuses a member template called from a constexpr
  // function before the class is complete.)
  constexpr ColumnDesc NotNull() const {
    ColumnDesc c = *this;
    c.not_null = true;
    return c;
  }
  constexpr ColumnDesc Default(std::string_view sql) const {
    ColumnDesc c = *this;
    c.default_sql = sql;
    return c;
  }
  constexpr ColumnDesc Key(int position = 1) const {
    ColumnDesc c = *this;
    c.pk = position;
    return c;
  }
  constexpr ColumnDesc Save(SaveRule rule) const {
    ColumnDesc c = *this;
    c.save = rule;
    return c;
  }
  constexpr ColumnDesc Secret() const {
    ColumnDesc c = *this;
    c.secret = true;
    return c;
  }
  constexpr ColumnDesc Unique() const {
    ColumnDesc c = *this;
    c.unique = true;
    return c;
  }
  constexpr ColumnDesc References(std::string_view target) const {
    ColumnDesc c = *this;
    c.references = target;
    return c;
  }
  constexpr ColumnDesc AddedLater() const {
    ColumnDesc c = *this;
    c.added_later = true;
    return c;
  }
  constexpr ColumnDesc As(Datatype d, std::string_view invalid = {}) const {
    ColumnDesc c = *this;
    c.datatype = d;
    c.invalid_sentence = invalid;
    return c;
  }
  constexpr ColumnDesc Within(int64_t lo, int64_t hi, std::string_view sentence) const {
    ColumnDesc c = *this;
    c.min = lo;
    c.max = hi;
    c.range_sentence = sentence;
    return c;
  }
  constexpr ColumnDesc AtLeast(int64_t lo, std::string_view sentence) const {
    ColumnDesc c = *this;
    c.min = lo;
    c.range_sentence = sentence;
    return c;
  }
  constexpr ColumnDesc Negative(std::string_view sentence) const {
    ColumnDesc c = *this;
    c.negative_sentence = sentence;
    return c;
  }
  constexpr ColumnDesc Required() const {
    ColumnDesc c = *this;
    c.required = true;
    return c;
  }
  constexpr ColumnDesc ServerSet() const {
    ColumnDesc c = *this;
    c.server_set = true;
    return c;
  }
  constexpr ColumnDesc OneOf(std::span<const std::string_view> values, std::string_view what = {}) const {
    ColumnDesc c = *this;
    c.choices = values;
    c.label = what;
    return c;
  }
};

// How the whole-intent save treats a table.
enum class SaveMode {
  Refill,     // emptied and refilled from the intent, keys included
  Upsert,     // single row: row 1 upserted; keyed rows: upserted by key, other keys stay
  Untouched,  // never written by a save
};

// Type-erased access to the Intent member of a table.
struct IntentAccess {
  size_t (*size)(const Intent&) = nullptr;  // rows in the member (a single-row member: 1)
  const void* (*row)(const Intent&, size_t i) = nullptr;
  void* (*add)(Intent&) = nullptr;  // a record to fill: a new last row, or the single record
  void (*clear)(Intent&) = nullptr;
};

struct TableDesc {
  std::string_view name;
  // The column that names one row (the engine's key); "" for a composite primary key.
  std::string_view key;
  bool single_row = false;  // one row, id 1
  std::span<const ColumnDesc> columns;  // in the schema's column order
  std::string_view order_by;            // row order of the load ("" = the database's)
  // The Intent member's JSON key; "" for a table outside the intent.
  std::string_view member;
  SaveMode save = SaveMode::Untouched;
  // A single row that is written only when this text column of the record is not empty.
  std::string_view save_only_with;
  // A failed read leaves the list empty and a bad row is skipped instead of failing the load.
  bool lenient_load = false;
  IntentAccess intent;

  bool InIntent() const { return !member.empty(); }
  const ColumnDesc* Column(std::string_view column) const;
  // The column's definition after its name, as CREATE TABLE and ALTER TABLE ADD COLUMN
  // write it: "INTEGER NOT NULL DEFAULT 24", "TEXT PRIMARY KEY CHECK (stream IN (...))".
  std::string ColumnSQL(const ColumnDesc& c) const;
  // "CREATE TABLE IF NOT EXISTS name (\n  ...\n)" with the columns aligned, no semicolon.
  std::string CreateSQL() const;
};

// The named columns of the rows that rest picks ("WHERE ... ORDER BY ...", after the table's
// name), each row read into a new record from add() through the columns' descriptions, as
// the intent's load reads them (NULL as "" or 0). add must give a record of t's own type.
// Throws brx::Error for a table or column without a description.
void SelectRecordsInto(SqlRunner& db, std::string_view table, std::span<const std::string_view> columns,
                       std::string_view rest, const SqlArgs& args, const std::function<void*()>& add);
template <class R>
std::vector<R> SelectRecords(SqlRunner& db, std::string_view table, std::initializer_list<std::string_view> columns,
                             std::string_view rest = {}, const SqlArgs& args = {}) {
  std::vector<R> out;
  SelectRecordsInto(db, table, {columns.begin(), columns.size()}, rest, args,
                    [&out]() -> void* { return &out.emplace_back(); });
  return out;
}

// The named columns of a record of table's own type as a JSON object, each member named as
// its column (text as text, integers and switches as numbers). Throws brx::Error for a
// table or column without a description.
Json RecordJSON(std::string_view table, const void* record, std::initializer_list<std::string_view> columns);

// The records of one intent table handed in order to a function, as a query reads them.
using RecordFeed = std::function<void(const std::function<void(const void* record)>&)>;
// The intent's JSON text (Intent::JSON) with the records of the table fed (when not null)
// taken from feed instead of the intent's member; feed is called twice and must give the
// same records both times.
std::string IntentJSONText(const Intent& in, const TableDesc* fed, const RecordFeed& feed);

// Every built-in table: the 29 intent tables in the order of the Intent's members, then
// config_snapshot and vpn_pairing.
std::span<const TableDesc> AllTables();
// Adds a table outside the intent beside the built-in ones (a test's throwaway resource).
// Call it before the first Store::Open: the schema creates it after the built-in tables.
// Throws brx::Error for a table of the intent or a name already described.
void AddTable(const TableDesc& t);
// The built-in tables, then the added ones.
std::vector<const TableDesc*> EveryTable();
// The description of a table, built in or added, or nullptr.
const TableDesc* FindTable(std::string_view name);
// True when some table marks a column of that name secret.
bool IsSecretColumn(std::string_view column);
// What a secret that holds a value is shown as wherever rows leave the box; sent back
// unchanged, it leaves the stored value as it is.
inline constexpr std::string_view kSetMarker = "(set)";
// An object (a row, an audit detail) with every member named like a secret column shown as
// kSetMarker, or "" when it holds nothing; anything else is returned as it is.
Json MaskSecrets(Json object);
// The allowed values of every intent column that has them, as the console's option lists
// read them: {"<table>": {"<column>": {"choices": [...], "default": "..."}}} ("default"
// only where the column has one), tables and columns in description order, two-space
// indented with a final newline. Checked in as src/store/choices.json.
std::string ChoicesJSON();

}  // namespace brx::store
