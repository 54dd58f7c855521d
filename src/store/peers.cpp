/*
 * Reads and writes the VPN identity row, the peer rows and the pairing-window rows. Functions
 * taking a Store open their own transaction or read on the store's connection; those taking a
 * SqlRunner run on one the caller holds. Every change of a window's state requires state='open',
 * so a window leaves 'open' once and competing closers cannot overwrite each other.
 */
#include "store/peers.h"

#include "store/tables.h"

namespace brx::store {

bool HasVPNIdentity(Store& st) {
  auto db = st.DB();
  // COUNT(*) on the fixed id 1 always returns a row, 0 when the identity is missing.
  auto row = db.QueryRow("SELECT COUNT(*) FROM vpn_identity WHERE id=1");
  return row && AsInt((*row)[0]) > 0;
}

int CreateVPNIdentity(const Ctx& ctx, Store& st, const std::string& privateKey, const std::string& publicKey) {
  int inserted = 0;
  st.WithTx(ctx, [&](Tx& tx) {
    // OR IGNORE turns a second call into a no-op that returns 0 instead of an error, so the first
    // key pair stays.
    inserted = tx.Exec(
        "INSERT OR IGNORE INTO vpn_identity(id,private_key,public_key,listen_port,enabled,topology,is_hub) "
        "VALUES(1,?,?,51820,0,'hub_spoke',0)",
        {privateKey, publicKey});
  });
  return inserted;
}

void EnableVPNIdentity(SqlRunner& db) { db.Exec("UPDATE vpn_identity SET enabled=1 WHERE id=1"); }

std::vector<VPNPeer> PeerKeys(SqlRunner& db) {
  return SelectRecords<VPNPeer>(db, "vpn_peer", {"name", "public_key", "remote_subnets"}, "ORDER BY id");
}

std::vector<VPNPeer> PeerStatuses(Store& st) {
  auto db = st.DB();
  return SelectRecords<VPNPeer>(db, "vpn_peer",
                                {"name", "public_key", "endpoint_host", "remote_subnets", "last_handshake", "paired_utc"},
                                "ORDER BY id");
}

void UpsertPairedPeer(SqlRunner& db, const VPNPeer& p) {
  // Keyed by public_key: on a conflict only endpoint_host, endpoint_port and remote_subnets
  // change, so name, paired_utc and the other columns keep their stored values.
  db.Exec(
      "INSERT INTO vpn_peer(name,public_key,endpoint_host,endpoint_port,remote_subnets,keepalive,acl_enabled,"
      "enabled,paired_utc) VALUES(?,?,?,?,?,25,0,1,?) ON CONFLICT(public_key) DO UPDATE SET "
      "endpoint_host=excluded.endpoint_host, endpoint_port=excluded.endpoint_port, "
      "remote_subnets=excluded.remote_subnets",
      {p.Name, p.PublicKey, p.EndpointHost, p.EndpointPort, p.RemoteSubnets, p.PairedUTC});
}

std::optional<std::string> PeerNameByKey(SqlRunner& db, const std::string& publicKey) {
  auto r = db.QueryRow("SELECT name FROM vpn_peer WHERE public_key=?", {publicKey});
  if (!r) return std::nullopt;
  return AsText((*r)[0]);
}

void NotePeerHandshake(SqlRunner& db, const std::string& publicKey, const std::string& utc) {
  db.Exec("UPDATE vpn_peer SET last_handshake=? WHERE public_key=?", {utc, publicKey});
}

int64_t OpenPairingWindow(const Ctx& ctx, Store& st, const std::string& codeHash, const std::string& openedUTC,
                          const std::string& expiresUTC) {
  int64_t row = 0;
  st.WithTx(ctx, [&](Tx& tx) {
    tx.Exec("INSERT INTO vpn_pairing(code_hash,opened_utc,expires_utc,state,attempts) VALUES(?,?,?,'open',0)",
            {codeHash, openedUTC, expiresUTC});
    // Read inside the same transaction, so the id is that of the row just inserted.
    row = tx.LastInsertRowID();
  });
  return row;
}

bool ConsumePairingWindow(SqlRunner& db, int64_t row) {
  // One changed row means this call moved the window out of 'open'; a second consumer, or a window
  // already closed, gets 0 and false.
  return db.Exec("UPDATE vpn_pairing SET state='consumed' WHERE id=? AND state='open'", {row}) == 1;
}

void ClosePairingWindow(const Ctx& ctx, Store& st, int64_t row, const std::string& state) {
  st.WithTx(ctx, [&](Tx& tx) { tx.Exec("UPDATE vpn_pairing SET state=? WHERE id=? AND state='open'", {state, row}); });
}

void CountPairingAttempt(const Ctx& ctx, Store& st, int64_t row) {
  // This update has no state condition, so attempts are counted on closed windows too.
  st.WithTx(ctx, [&](Tx& tx) { tx.Exec("UPDATE vpn_pairing SET attempts=attempts+1 WHERE id=?", {row}); });
}

int ExpireOpenPairingWindows(const Ctx& ctx, Store& st) {
  int changed = 0;
  st.WithTx(ctx, [&](Tx& tx) { changed = tx.Exec("UPDATE vpn_pairing SET state='expired' WHERE state='open'"); });
  return changed;
}

}  // namespace brx::store
