/*
 * Pairs this box with another over a one-time code, then records the other as a WireGuard peer.
 * OpenWindow hashes a new code and listens on the listen port plus one. It records a window row
 * and starts acceptLoop, which spawns one respond task per connection. Connect is the dialing
 * side. Both sides vet the other's PeerInfo with checkRemote, then store through storePeer, which
 * checks again inside its transaction. win_ under mu_ is shared by the accept loop, responders and
 * Status, while one apply thread drains a deduplicated queue of reasons whose last result Status
 * reports.
 */
#include "vpn/coordinator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/encoding.h"
#include "common/error.h"
#include "common/displaytext.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "store/peers.h"
#include "vpn/pairing.h"
#include "vpn/tcp.h"

namespace brx::vpn {

namespace {

constexpr int64_t kDefaultPort = 51820;
// A peer counts as online when its latest handshake is under this many seconds old.
constexpr int64_t kOnlineSeconds = 180;
constexpr const char* kReasonOpen = "vpn pairing window open";
constexpr const char* kReasonClosed = "vpn pairing window closed";
constexpr const char* kReasonPaired = "vpn peer paired";

// The words of the log line when the apply of a reason fails.
std::string ApplyContext(std::string_view reason) {
  // Any other reason, kReasonPaired included, is reported as an apply after pairing.
  if (reason == kReasonOpen) return "apply on window open";
  if (reason == kReasonClosed) return "apply on window close";
  return "apply after pair";
}

// At most 18 leading digits, so the value always fits in int64; "51821abc" gives 51821, while ""
// or "x1" give def.
int64_t LeadingNumber(std::string_view s, int64_t def) {
  size_t n = 0;
  while (n < s.size() && n < 18 && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return def;
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + n, v);
  return v;
}

// The whole text must be a number, else 0: "123" gives 123, "12x" and "" give 0.
int64_t ParseCounter(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// Checks only the character set and total length, not the shape of each label.
bool IsHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

// The remote_subnets texts of peers, cut at commas and trimmed; empty pieces dropped.
std::vector<std::string> SubnetsOf(const std::vector<store::VPNPeer>& peers, std::string_view except_key) {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    // Skipping the peer being paired keeps a re-pairing from colliding with that peer's own
    // earlier subnets.
    if (p.PublicKey == except_key) continue;
    std::string_view rest = p.RemoteSubnets;
    while (true) {
      auto comma = rest.find(',');
      auto piece = TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Every network this box itself uses: WAN prefixes and LAN subnets that parse.
std::vector<std::string> OwnNetworks(const store::Intent& in) {
  std::vector<std::string> out;
  // Empty addresses and any text ParsePrefix rejects are left out silently.
  auto add = [&](const std::string& addr, int64_t bits) {
    if (addr.empty()) return;
    std::string text = fmt::format("{}/{}", addr, bits);
    try {
      ParsePrefix(text);
      out.push_back(text);
    } catch (const std::exception&) {
    }
  };
  for (const auto& w : in.WanIPs) add(w.Address, w.Prefix);
  add(in.Lan.Address, in.Lan.Prefix);
  for (const auto& s : in.LanSubnets) add(s.Address, s.Prefix);
  return out;
}

}  // namespace

HostPort SplitHostPort(std::string_view endpoint) {
  HostPort hp;
  std::string_view host, port;
  if (!endpoint.empty() && endpoint[0] == '[') {
    auto close = endpoint.find(']');
    // A bracket not closed, or not followed by ":port", is kept whole as the host.
    if (close == std::string_view::npos || close + 1 >= endpoint.size() || endpoint[close + 1] != ':') {
      hp.host = std::string(endpoint);
      return hp;
    }
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    auto colon = endpoint.find(':');
    if (colon == std::string_view::npos || endpoint.find(':', colon + 1) != std::string_view::npos) {
      hp.host = std::string(endpoint);
      return hp;
    }
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
  }
  hp.host = std::string(host);
  // An empty or non-numeric port, as in "host:", falls back to 51820.
  hp.port = LeadingNumber(port, kDefaultPort);
  return hp;
}

std::string PeerNameFromEndpoint(std::string_view endpoint) {
  std::string host = SplitHostPort(endpoint).host;
  std::replace(host.begin(), host.end(), '.', '-');
  return "site-" + host;
}

std::string NetworkPrefix(std::string_view address, int64_t bits) {
  auto v4 = net::ParseIPv4(address);
  if (!v4 || bits < 0 || bits > 32) return std::string(address);
  net::Prefix4 p{*v4, static_cast<int>(bits)};
  return p.First().String();
}

// Reads `wg show <if> dump` text: line one is the interface, and each later line is one peer.
// Field 0 is the key, and fields 4 to 6 are latest handshake, received and sent bytes.
std::map<std::string, WgPeerLive> ParseWgDump(std::string_view dump) {
  std::map<std::string, WgPeerLive> out;
  while (!dump.empty() && dump.back() == '\n') dump.remove_suffix(1);
  bool first = true;
  while (!dump.empty()) {
    auto nl = dump.find('\n');
    std::string_view line = dump.substr(0, nl);
    dump = nl == std::string_view::npos ? std::string_view{} : dump.substr(nl + 1);
    if (first) {  // the interface's own line
      first = false;
      continue;
    }
    auto f = SplitFields(line);
    if (f.size() < 7) continue;
    // Counters that do not parse become 0, so a peer that never shook hands reads latest_handshake
    // 0.
    out[std::string(f[0])] = WgPeerLive{ParseCounter(f[4]), ParseCounter(f[5]), ParseCounter(f[6])};
  }
  return out;
}

Coordinator::Coordinator(store::Store& st, exec::Runner& runner, ApplyFn apply, LogFn log, CoordinatorOptions opt)
    : st_(st), runner_(runner), apply_(std::move(apply)), log_(std::move(log)), opt_(std::move(opt)) {
  // The apply thread runs from construction until the destructor stops it.
  apply_thread_ = std::jthread([this](std::stop_token stop) { applyLoop(stop); });
}

// The teardown runs in order. Closing the listener under mu_ ends Accept, and stopping_ keeps
// spawn from adding tasks. The tasks are joined outside tasks_mu_, because a task still inside
// spawn needs that lock.
Coordinator::~Coordinator() {
  {
    std::lock_guard lk(mu_);
    // The row stays 'open': the next start marks it expired, as after any stop.
    if (win_) win_->listener->Close();
    win_.reset();
  }
  std::list<Task> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  // Each stop request reaches acceptLoop's stop_callback, which stops the window's serving source
  // too; clearing the list then joins every jthread.
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();
  apply_thread_.request_stop();
  if (apply_thread_.joinable()) apply_thread_.join();
}

void Coordinator::logf(const std::string& line) const {
  if (log_) log_(line);
}

PeerInfo Coordinator::localPeerInfo(const store::Intent& in) {
  const auto& id = in.VPNIdentity;
  if (id.PublicKey.empty()) throw Error("vpn identity not initialised", ErrorKind::Unavailable);
  // Without a LAN there is nothing to route to us; saying "/24" would only be refused there.
  if (in.Lan.Address.empty())
    throw Error("vpn: this box has no LAN address; set it before pairing", ErrorKind::Conflict);
  PeerInfo p;
  p.public_key = id.PublicKey;
  std::string wan;
  if (auto w = in.PrimaryWAN()) wan = w->Address;
  p.endpoint = net::JoinHostPort(wan, id.ListenPort);
  p.subnets = {fmt::format("{}/{}", NetworkPrefix(in.Lan.Address, in.Lan.Prefix), in.Lan.Prefix)};
  return p;
}

// Listen port 51820 gives pairing port 51821; 65535 is refused because one more would not fit in
// uint16_t.
uint16_t Coordinator::pairingPort(const store::Intent& in) {
  int64_t port = in.VPNIdentity.ListenPort;
  if (port < 1 || port >= 65535)
    throw Error(fmt::format("vpn: WireGuard listen port {} leaves no pairing port", port), ErrorKind::Conflict);
  return static_cast<uint16_t>(port + 1);
}

// Returns "" when the remote may be paired, else the refusal text. Connect and respond call it
// before the handshake ends, and storePeer calls it again inside its transaction.
std::string Coordinator::checkRemote(const store::Intent& in, const std::vector<store::VPNPeer>& peers,
                                     const PeerInfo& remote) {
  // A WireGuard public key is 32 bytes once base64-decoded.
  auto key = Base64Decode(remote.public_key);
  if (!key || key->size() != 32) return "peer information refused: public_key is not a base64 WireGuard key";
  if (remote.public_key == in.VPNIdentity.PublicKey) return "peer information refused: public_key is this box's own key";
  if (std::any_of(remote.endpoint.begin(), remote.endpoint.end(),
                  [](char c) { return IsASCIISpace(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return "peer information refused: endpoint holds white space or control characters";
  HostPort hp = SplitHostPort(remote.endpoint);
  // An empty host passes: the peer is then stored without an endpoint host.
  if (!hp.host.empty() && !net::ParseIPv4(hp.host) && !net::ParseIPv6(hp.host) && !IsHostName(hp.host))
    return fmt::format("peer information refused: endpoint host {} is not an address or host name", Quote(hp.host));
  if (hp.port < 1 || hp.port > 65535)
    return fmt::format("peer information refused: endpoint port {} is out of range", hp.port);
  // The remote's subnets must not collide with our LAN network or with any other peer's subnets.
  std::string lan = fmt::format("{}/{}", NetworkPrefix(in.Lan.Address, in.Lan.Prefix), in.Lan.Prefix);
  try {
    CheckCollision(lan, SubnetsOf(peers, remote.public_key), remote.subnets);
  } catch (const std::exception& e) {
    return fmt::format("subnet collision refused: {}", e.what());
  }
  try {
    CheckAdvertisedSubnets(remote.subnets, OwnNetworks(in));
  } catch (const std::exception& e) {
    return fmt::format("subnet refused: {}", e.what());
  }
  // A known key may pair again under its stored name; a new key whose derived name another peer
  // holds is refused.
  bool known = std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.PublicKey == remote.public_key; });
  std::string name = PeerNameFromEndpoint(remote.endpoint);
  if (!known && std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.Name == name; }))
    return fmt::format("peer name {} is already used by another peer; refusing to pair", Quote(name));
  return "";
}

// row 0 is the initiator, which has no window to consume. For row > 0 the window is consumed in
// the same transaction as the upsert, so only one peer can ever be stored per window.
std::string Coordinator::storePeer(int64_t row, const PeerInfo& remote) {
  // Never cancelled: by the time a side stores, the other has accepted (or already stored).
  const Ctx ctx;
  store::Intent in = st_.LoadIntent(ctx);
  HostPort hp = SplitHostPort(remote.endpoint);
  store::VPNPeer peer;
  peer.Name = PeerNameFromEndpoint(remote.endpoint);
  peer.PublicKey = remote.public_key;
  peer.EndpointHost = hp.host;
  peer.EndpointPort = hp.port;
  // Joined with commas, the form SubnetsOf splits again.
  for (const auto& s : remote.subnets) peer.RemoteSubnets += (peer.RemoteSubnets.empty() ? "" : ",") + s;
  peer.PairedUTC = FormatRFC3339(opt_.now());
  std::string name;
  st_.WithTx(ctx, [&](store::Tx& tx) {
    // Checked again here: another pairing may have stored a peer since the first check.
    if (auto why = checkRemote(in, store::PeerKeys(tx), remote); !why.empty()) throw Error(why, ErrorKind::Conflict);
    if (row > 0 && !store::ConsumePairingWindow(tx, row))
      throw Error("the pairing window closed before the peer was stored", ErrorKind::Conflict);
    store::UpsertPairedPeer(tx, peer);
    store::EnableVPNIdentity(tx);
    // The name the row holds after the upsert, which for a known key may differ from the derived
    // one.
    name = store::PeerNameByKey(tx, remote.public_key).value_or(peer.Name);
  });
  return name;
}

void Coordinator::paired(const std::string& name, const char* side, const PeerInfo& remote) {
  // The apply is queued before the log line; the fingerprint uses an empty local key if the intent
  // cannot be read.
  queueApply(kReasonPaired);
  std::string local_key;
  try {
    local_key = st_.LoadIntent(Ctx()).VPNIdentity.PublicKey;
  } catch (const std::exception&) {
  }
  logf(fmt::format("[pairing] peer {} written ({} side), fingerprint {}", name, side,
                   Fingerprint(local_key, remote.public_key)));
}

// Failures are logged, not thrown, so a caller under mu_ still finishes its close.
void Coordinator::markPairing(int64_t row, const std::string& state) {
  try {
    // Only an open row changes: a window consumed a moment ago stays consumed.
    store::ClosePairingWindow(Ctx(), st_, row, state);
  } catch (const std::exception& e) {
    logf(fmt::format("[pairing] FAILED to mark window {} as {}: {} — the window may still read as open", row,
                     Quote(state), e.what()));
  }
}

// Errors are ignored: the lockout follows the in-memory win_->failed, not this stored count.
void Coordinator::bumpAttempts(int64_t row) {
  try {
    store::CountPairingAttempt(Ctx(), st_, row);
  } catch (const std::exception&) {
  }
}

// The caller holds mu_; closing the listener ends the accept loop's Accept, and a close also
// queues an apply.
void Coordinator::closeLocked(const std::string& state) {
  if (!win_) return;
  win_->listener->Close();
  markPairing(win_->row, state);
  win_.reset();
  queueApply(kReasonClosed);
}

// The row check keeps a task of a replaced window from closing the window that replaced it.
void Coordinator::closeIfCurrent(int64_t row, const std::string& state) {
  std::lock_guard lk(mu_);
  if (win_ && win_->row == row) closeLocked(state);
}

Coordinator::Window Coordinator::OpenWindow(const Ctx& ctx) {
  store::Intent in = st_.LoadIntent(ctx);
  PeerInfo local = localPeerInfo(in);
  uint16_t port = pairingPort(in);
  // The slow part (Argon2id) runs before the lock, so Status never waits for it.
  std::string code = NewCode();
  std::string hash = HashCode(code);

  std::unique_lock lk(mu_);
  // Nothing of the open window changes before the new one listens and has its row.
  const bool takeOver = win_ && win_->listener->Port() == port;
  std::shared_ptr<TcpListener> listener;
  if (takeOver) {
    listener = win_->listener;
  } else {
    try {
      listener = TcpListener::Listen(port);
    } catch (const std::exception& e) {
      Rethrow("pairing listen", e);
    }
  }
  SysTime now = opt_.now();
  SysTime expires = now + opt_.window_length;
  auto deadline = Ctx::Clock::now() + opt_.window_length;
  // Taken before the old window is touched, so if this throws, the open window keeps serving as
  // before.
  const int64_t row = store::OpenPairingWindow(ctx, st_, hash, FormatRFC3339(now), FormatRFC3339(expires));
  if (takeOver) {
    // On a takeover only the old accept loop is stopped; closeLocked would close the listener the
    // new window shares.
    win_->serving->request_stop();
    markPairing(win_->row, "aborted");
    win_.reset();
  } else {
    closeLocked("aborted");
  }
  auto serving = std::make_shared<std::stop_source>();
  // failed starts at 0 wrong codes and claimed at false, with no handshake in progress.
  win_ = OpenWin{row, code, expires, 0, false, listener, serving};
  spawn([this, listener, serving, row, local, deadline](std::stop_token stop) {
    acceptLoop(stop, listener, serving, row, local, deadline);
  });
  lk.unlock();
  queueApply(kReasonOpen);
  // The caller gets the code, the first 8 characters of our public key and the expiry.
  return Window{code, local.public_key.substr(0, 8), FormatRFC3339(expires)};
}

void Coordinator::acceptLoop(std::stop_token stop, std::shared_ptr<TcpListener> listener,
                             std::shared_ptr<std::stop_source> serving, int64_t row, PeerInfo local,
                             Ctx::Clock::time_point deadline) {
  // Ends with the coordinator, or alone when a new window takes the listener over.
  std::stop_callback chain(stop, [serving] { serving->request_stop(); });
  // Cancelled by the window's serving source or by reaching the window's deadline, whichever comes
  // first.
  Ctx ctx = Ctx(serving->get_token()).WithDeadline(deadline);
  for (;;) {
    std::shared_ptr<TcpConn> conn;
    try {
      conn = listener->Accept(ctx);
    } catch (const std::exception& e) {
      // A cancelled context means the window was replaced or the coordinator is ending: nothing to
      // close.
      if (ctx.Cancelled()) return;
      std::lock_guard lk(mu_);
      if (!win_ || win_->row != row) return;  // closed: replaced, consumed or locked out
      // Only the window still current closes as expired, which also marks its row and queues an
      // apply.
      if (ctx.Expired()) {
        closeLocked("expired");
        logf("[pairing] window expired — endpoint closed");
        return;
      }
      logf(fmt::format("[pairing] accept: {}", e.what()));
    }
    // Reached after a logged accept error; the sleep also ends early when ctx is cancelled.
    if (!conn) {
      SleepFor(ctx, std::chrono::milliseconds(100));  // e.g. out of descriptors: do not spin
      continue;
    }
    // Each connection runs on its own task, so a slow handshake does not hold up the next accept.
    spawn([this, conn, row, local](std::stop_token st) { respond(st, conn, row, local); });
  }
}

void Coordinator::respond(std::stop_token stop, std::shared_ptr<TcpConn> conn, int64_t row, const PeerInfo& local) {
  conn->SetCtx(Ctx(stop).WithTimeout(opt_.handshake_deadline));
  std::string code;
  {
    std::lock_guard lk(mu_);
    if (!win_ || win_->row != row) return;
    // A window at the limit refuses before any handshake and is closed.
    if (win_->failed >= opt_.max_failed) {
      logf(fmt::format("[pairing] window {} LOCKED OUT after {} wrong codes — refusing (no handshake attempted)", row,
                       win_->failed));
      closeLocked("aborted");
      return;
    }
    code = win_->code;
  }
  ResponderConversation conv(code);
  // Only the conversation keeps the code now; this copy is zeroed.
  std::fill(code.begin(), code.end(), '\0');
  std::string request;
  try {
    // Read outside mu_, so a slow or silent client never blocks Status or other responders.
    request = conv.ReadRequest(*conn);
  } catch (const std::exception& e) {
    // A scan, a time-out or a dropped connection proves nothing about the code: not counted.
    logf(fmt::format("[pairing] responder handshake failed: {}", e.what()));
    return;
  }
  PeerInfo remote;
  bool busy = false;
  {
    // Opening message 1 is the guess; doing it under the lock keeps the count exact when
    // several connections guess at once.
    std::lock_guard lk(mu_);
    if (!win_ || win_->row != row) return;
    // Checked again: the window may have closed or locked out while the request was read.
    if (win_->failed >= opt_.max_failed) return;
    try {
      remote = conv.OpenRequest(request);
    } catch (const std::exception& e) {
      logf(fmt::format("[pairing] responder handshake failed: {}", e.what()));
      // Only a wrong code counts. With max_failed 3, the third wrong guess closes the window, and
      // later connections find no current window.
      if (KindOf(e) == ErrorKind::Unauthorized) {
        ++win_->failed;
        bumpAttempts(row);
        if (win_->failed >= opt_.max_failed) {
          logf(fmt::format("[pairing] window {} LOCKED OUT after {} wrong codes — window closed", row, win_->failed));
          closeLocked("aborted");
        }
      }
      return;
    }
    // Past the code, only one handshake may run per window: a second correct-code connection
    // meanwhile is refused as busy.
    busy = win_->claimed;
    win_->claimed = true;
  }
  auto refuse = [&](const std::string& why) {
    try {
      conv.Refuse(*conn, why);
    } catch (const std::exception&) {
    }
  };
  if (busy) {
    refuse("another pairing is in progress on this window");
    return;
  }
  // Clears the claim only while this window is still current.
  auto release = [&] {
    std::lock_guard lk(mu_);
    if (win_ && win_->row == row) win_->claimed = false;
  };

  std::string why;
  try {
    store::Intent in = st_.LoadIntent(Ctx());
    // Vetted against the peers of the loaded intent; storePeer checks again against the table
    // itself.
    std::vector<store::VPNPeer> peers = in.VPNPeers;
    why = checkRemote(in, peers, remote);
  } catch (const std::exception& e) {
    why = fmt::format("the responder could not read its configuration: {}", e.what());
  }
  if (!why.empty()) {
    refuse(why);
    logf(fmt::format("[pairing] refused the other box: {}", why));
    closeIfCurrent(row, "aborted");
    return;
  }
  std::string verdict;
  try {
    conv.Answer(*conn, local);
    verdict = conv.ReadVerdict(*conn);
  } catch (const std::exception& e) {
    logf(fmt::format("[pairing] responder handshake failed: {}", e.what()));
    release();  // the right code but a lost connection: the other box may try again
    return;
  }
  // A non-empty verdict is the other box's refusal; the window then closes as aborted.
  if (!verdict.empty()) {
    logf(fmt::format("[pairing] the other box refused the pairing: {}", verdict));
    closeIfCurrent(row, "aborted");
    return;
  }
  std::string name;
  try {
    // Consumes the window row, so a second store against this window would fail.
    name = storePeer(row, remote);
  } catch (const std::exception& e) {
    try {
      conv.SendVerdict(*conn, e.what());
    } catch (const std::exception&) {
    }
    logf(fmt::format("[pairing] responder finish: {}", e.what()));
    closeIfCurrent(row, "aborted");
    return;
  }
  try {
    conv.SendVerdict(*conn, "");
  } catch (const std::exception& e) {
    logf(fmt::format("[pairing] responder could not confirm to the other box, which then keeps no peer: {}", e.what()));
  }
  paired(name, "responder", remote);
  // Closing as consumed after the store leaves the row as storePeer left it.
  closeIfCurrent(row, "consumed");
}

Coordinator::Joined Coordinator::Connect(const Ctx& ctx, const std::string& host_in, const std::string& code) {
  store::Intent in = st_.LoadIntent(ctx);
  PeerInfo local = localPeerInfo(in);
  uint16_t port = pairingPort(in);
  std::string host = host_in;
  // One pair of brackets is stripped, "[fd00::1]" giving fd00::1, so the host can be joined with
  // the port again.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || net::HasControlChars(host) ||
      std::any_of(host.begin(), host.end(), [](char c) { return IsASCIISpace(c) || c == '[' || c == ']' || c == '/'; }))
    throw Error(fmt::format("pairing: invalid host {}", Quote(host_in)), ErrorKind::BadInput);

  std::unique_ptr<TcpConn> conn;
  try {
    // Dials the pairing port derived from this box's own listen port.
    conn = DialTcp(ctx.WithTimeout(opt_.dial_timeout), net::JoinHostPort(host, port));
  } catch (const std::exception& e) {
    throw Error(fmt::format("pairing endpoint not reachable: {}", e.what()), ErrorKind::Unavailable);
  }
  conn->SetCtx(ctx.WithTimeout(opt_.handshake_deadline));
  InitiatorConversation conv(code);
  InitiatorConversation::Reply reply;
  try {
    reply = conv.Exchange(*conn, local);
  } catch (const std::exception& e) {
    // A failed exchange is most often a wrong code or a closed window, so it is reported as bad
    // input.
    throw Error(fmt::format("pairing failed (wrong code or closed window): {}", e.what()), ErrorKind::BadInput);
  }
  if (!reply.refusal.empty())
    throw Error(fmt::format("pairing refused by the other box: {}", reply.refusal), ErrorKind::Conflict);
  // The reply is vetted before accepting, and any refusal is sent on a best-effort basis.
  if (auto why = checkRemote(in, in.VPNPeers, reply.info); !why.empty()) {
    try {
      conv.SendVerdict(*conn, why);
    } catch (const std::exception&) {
    }
    throw Error(why, ErrorKind::Conflict);
  }
  std::string verdict;
  try {
    // Our empty verdict accepts; the other box answers only after storing its side.
    conv.SendVerdict(*conn, "");
    verdict = conv.ReadVerdict(*conn);
  } catch (const std::exception& e) {
    throw Error(fmt::format("pairing failed: the other box did not confirm: {}", e.what()), ErrorKind::Unavailable);
  }
  if (!verdict.empty()) throw Error(fmt::format("pairing refused by the other box: {}", verdict), ErrorKind::Conflict);
  std::string name;
  try {
    // The other box has stored us: an operator who gave up waiting must not leave the
    // pairing one-sided, so the store no longer follows the request's cancellation.
    name = storePeer(0, reply.info);
  } catch (const std::exception& e) {
    logf(fmt::format("[pairing] initiator finish (the other box already stored this one): {}", e.what()));
    throw;
  }
  paired(name, "initiator", reply.info);
  return Joined{name, Fingerprint(local.public_key, reply.info.public_key)};
}

// Builds the status reply. Stored peer rows are merged with live `wg show` counters, and a newer
// live handshake is written back to the row at most once per kUnconfirmedAfter.
Json Coordinator::Status(const Ctx& ctx) {
  bool open = false;
  std::string expires;
  {
    std::lock_guard lk(mu_);
    if (win_) {
      open = true;
      expires = FormatRFC3339(win_->expires);
    }
  }
  store::Intent in = st_.LoadIntent(ctx);
  std::map<std::string, WgPeerLive> live;
  try {
    // If wg is missing or fails, peers are shown from their stored rows alone.
    auto r = runner_.Run(ctx, {"wg", "show", "wg0", "dump"});
    if (r.Ok()) live = ParseWgDump(r.out);
  } catch (const std::exception&) {
  }
  std::vector<store::VPNPeer> rows;
  try {
    rows = store::PeerStatuses(st_);
  } catch (const std::exception&) {
    rows.clear();
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(opt_.now().time_since_epoch()).count();
  // Stays null when there are no peer rows, otherwise becomes an array.
  Json peers = nullptr;
  for (const auto& r : rows) {
    Json p = Json::object();
    const std::string& key = r.PublicKey;
    p["name"] = r.Name;
    p["pubkey"] = key;
    p["endpoint"] = r.EndpointHost;
    p["subnets"] = r.RemoteSubnets;
    p["last_handshake"] = r.LastHandshake;
    p["fingerprint"] = Fingerprint(in.VPNIdentity.PublicKey, key);
    if (auto it = live.find(key); it != live.end()) {
      const auto& l = it->second;
      // latest_handshake 0 means none since the tunnel came up.
      if (l.latest_handshake > 0) {
        const SysTime seen{std::chrono::seconds(l.latest_handshake)};
        p["last_handshake"] = FormatRFC3339(seen);
        p["handshake_age_s"] = now - l.latest_handshake;
        // `wg show` forgets a handshake when the tunnel restarts: the row keeps that one
        // happened, written again only every kUnconfirmedAfter.
        const auto stored = ParseRFC3339(r.LastHandshake);
        if (!stored || *stored + kUnconfirmedAfter <= seen) {
          try {
            auto db = st_.DB();
            store::NotePeerHandshake(db, key, FormatRFC3339(seen));
          } catch (const std::exception&) {
            // shown from the live state all the same; the next status tries again
          }
        }
      }
      p["rx_bytes"] = l.rx_bytes;
      p["tx_bytes"] = l.tx_bytes;
      p["online"] = l.latest_handshake > 0 && now - l.latest_handshake < kOnlineSeconds;
    }
    const auto paired = ParseRFC3339(r.PairedUTC);
    // Unconfirmed means no handshake, stored or live, and paired longer than kUnconfirmedAfter
    // ago.
    const bool unconfirmed =
        p["last_handshake"].get_ref<const std::string&>().empty() && paired && opt_.now() - *paired > kUnconfirmedAfter;
    p["unconfirmed"] = unconfirmed;
    if (unconfirmed) p["state"] = kUnconfirmedState;
    if (peers.is_null()) peers = Json::array();
    peers.push_back(std::move(p));
  }
  Json out = Json::object();
  out["window_open"] = open;
  out["expires_utc"] = expires;
  out["local_pubkey"] = in.VPNIdentity.PublicKey;
  out["peers"] = std::move(peers);
  std::lock_guard lk(apply_mu_);
  // Pending while a pass runs or any reason still waits in the queue.
  out["apply_pending"] = apply_running_ || !apply_queue_.empty();
  out["last_apply"] = last_apply_;
  return out;
}

// Finished tasks are joined and dropped here before a new one is added; once stopping_ is set,
// nothing more starts.
void Coordinator::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(tasks_mu_);
  if (stopping_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Exceptions are logged inside the thread, since one escaping a thread function ends the
  // process.
  tasks_.push_back(Task{std::jthread([this, fn = std::move(fn), done](std::stop_token stop) {
                          try {
                            fn(stop);
                          } catch (const std::exception& e) {
                            logf(fmt::format("[pairing] task failed: {}", e.what()));
                          }
                          *done = true;
                        }),
                        done});
}

void Coordinator::queueApply(const std::string& reason) {
  std::lock_guard lk(apply_mu_);
  // A pass not yet started covers every change made before it starts.
  if (std::find(apply_queue_.begin(), apply_queue_.end(), reason) == apply_queue_.end())
    apply_queue_.push_back(reason);
  // Wakes applyLoop for the new reason and WaitApplies waiters.
  apply_cv_.notify_all();
}

void Coordinator::applyLoop(std::stop_token stop) {
  std::unique_lock lk(apply_mu_);
  for (;;) {
    // The wait returns false on a stop request, and the loop ends, leaving queued reasons unrun.
    if (!apply_cv_.wait(lk, stop, [&] { return !apply_queue_.empty(); })) return;
    std::string reason = apply_queue_.front();
    apply_queue_.pop_front();
    apply_running_ = true;
    // Unlocked during the apply, so queueApply and Status never wait for it.
    lk.unlock();
    std::string err;
    try {
      if (!apply_) throw Error("no applier wired");
      apply_(Ctx(stop), reason);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) logf(fmt::format("[pairing] {}: {}", ApplyContext(reason), err));
    lk.lock();
    apply_running_ = false;
    Json j = Json::object();
    j["reason"] = reason;
    j["ok"] = err.empty();
    j["error"] = err;
    j["finished_utc"] = FormatRFC3339(opt_.now());
    // Status reports this record of the last pass, with its reason, outcome, error text and finish
    // time.
    last_apply_ = std::move(j);
    apply_cv_.notify_all();
  }
}

// Blocks until the queue is empty and no pass runs; a reason queued meanwhile extends the wait.
void Coordinator::WaitApplies() {
  std::unique_lock lk(apply_mu_);
  apply_cv_.wait(lk, [&] { return apply_queue_.empty() && !apply_running_; });
}

}  // namespace brx::vpn
