// The SQL texts that Open runs on every read-write start: the intent schema with its seed
// rows (its tables generated from their descriptions), the internal cache tables, and the
// built-in feed catalog.
#pragma once

#include <string>
#include <string_view>

namespace brx::store {

// Built-in base address of the maker's feed service; the feed worker swaps everything
// before "/kelvora/" in a catalog URL for the provisioned `kelvora_url`.
inline constexpr std::string_view kDefaultFeedServiceBase = "https://feeds.kelvora.example";
// Default time server of system_settings.ntp_server.
inline constexpr std::string_view kDefaultNtpServer = "pool.ntp.org";

// Every statement is idempotent (IF NOT EXISTS / INSERT OR IGNORE).
// Byte for byte the text databases were first made with, so the schema a new database
// stores is the one an existing database has.
const std::string& SchemaSQL();
extern const std::string_view internalSQL;
// The pieces of packed snapshots and each one's list (store/snapshot_pieces.h); added to
// databases of every age by the same idempotent text.
extern const std::string_view snapshotPiecesSQL;
// INSERT OR IGNORE of the 51 catalog DNS feeds and the 2 catalog threat-IP feeds, keyed
// by id, so an operator's choices on an existing catalog row survive.
extern const std::string_view catalogSeedSQL;

inline constexpr int kCatalogDNSFeedCount = 51;
inline constexpr int kCatalogThreatFeedCount = 2;

}  // namespace brx::store
