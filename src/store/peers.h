// The WireGuard side of the store: the box's identity, its paired peers and the pairing
// windows. Functions taking a SqlRunner run inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "store/store.h"

namespace brx::store {

// ---- identity ----

// True when identity row 1 exists.
bool HasVPNIdentity(Store& st);
// In one transaction, identity row 1 with the key pair, port 51820, off, hub-and-spoke; 1
// when it was made, 0 when a row was there.
int CreateVPNIdentity(const Ctx& ctx, Store& st, const std::string& privateKey, const std::string& publicKey);
// Switches the tunnel on (pairing stored a peer).
void EnableVPNIdentity(SqlRunner& db);

// ---- peers ----

// Name, PublicKey and RemoteSubnets of every peer, in id order: what a new peer is checked
// against.
std::vector<VPNPeer> PeerKeys(SqlRunner& db);
// Name, PublicKey, EndpointHost, RemoteSubnets, LastHandshake and PairedUTC of every peer,
// in id order.
std::vector<VPNPeer> PeerStatuses(Store& st);
// A paired peer: inserted with keepalive 25, no ACL, enabled, paired at PairedUTC; a peer
// with the same key keeps its name and takes the new endpoint and subnets.
void UpsertPairedPeer(SqlRunner& db, const VPNPeer& p);
// The name of the peer with that key.
std::optional<std::string> PeerNameByKey(SqlRunner& db, const std::string& publicKey);
// The peer with that key completed a WireGuard handshake at utc; kept so a peer once seen
// stays confirmed after the tunnel or the box restarts.
void NotePeerHandshake(SqlRunner& db, const std::string& publicKey, const std::string& utc);

// ---- pairing windows ----

// In one transaction, an open window; its row id.
int64_t OpenPairingWindow(const Ctx& ctx, Store& st, const std::string& codeHash, const std::string& openedUTC,
                          const std::string& expiresUTC);
// An open window becomes consumed; false when it was no longer open.
bool ConsumePairingWindow(SqlRunner& db, int64_t row);
// In one transaction, an open window takes state; a closed one keeps its own.
void ClosePairingWindow(const Ctx& ctx, Store& st, int64_t row, const std::string& state);
// In one transaction, one more attempt against a window.
void CountPairingAttempt(const Ctx& ctx, Store& st, int64_t row);
// In one transaction, every open window becomes expired; the windows closed.
int ExpireOpenPairingWindows(const Ctx& ctx, Store& st);

}  // namespace brx::store
