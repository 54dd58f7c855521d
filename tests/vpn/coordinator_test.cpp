/*
 * Pairs two boxes' coordinators over loopback and checks both intent databases, the apply reasons,
 * the log lines, the rendered wg0.conf and the Status JSON, plus the pure helpers behind pairing.
 * Pair builds box A, which opens a window and shows the code, and box B, which passes that code to
 * Connect. Effects that land after a call returns (a window closing, applies, a log line from the
 * other side) are waited for with Eventually, WaitLog or WaitApplies before they are checked. The
 * Status tests fix the clock through opt.now and script the FakeRunner's answer to `wg show wg0
 * dump`.
 */
#include "vpn/coordinator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "common/error.h"
#include "common/netaddr.h"
#include "support/ports.h"
#include "vpn/box.h"
#include "vpn/pairing.h"
#include "vpn/tcp.h"

namespace brx::vpn {
namespace {

using namespace std::chrono_literals;
using boxtest::Box;
using boxtest::BoxConfig;
using boxtest::Eventually;

// Returns what() of the std::exception fn throws, or "" when fn returns normally, so tests can
// compare a whole message or check a prefix with rfind(prefix, 0) == 0.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A WireGuard port whose pairing port (one above) is free and stays this test's own.
int64_t FreeListenPort() { return int64_t{::brx::testing::UnusedPort()} - 1; }

// Two boxes on loopback: A shows the code, B types it. Both use the same WireGuard port,
// as paired boxes must.
BoxConfig BoxB() {
  BoxConfig c;
  c.wan = "198.51.100.2";
  c.lan = "192.168.20.1";
  return c;
}

struct Pair {
  explicit Pair(BoxConfig a_cfg = {}, BoxConfig b_cfg = BoxB()) {
    // The chained assignment gives both boxes the same WireGuard port, and the pairing port one
    // above it is unused when the boxes are built.
    a_cfg.listen_port = b_cfg.listen_port = FreeListenPort();
    a = std::make_unique<Box>(a_cfg);
    b = std::make_unique<Box>(b_cfg);
  }
  // B dials A only by host; the name B stores is still site-198-51-100-1, so it comes from A's
  // stored WAN address and not from the address dialled.
  Coordinator::Joined Connect(const std::string& code) { return b->co->Connect(Ctx(), "127.0.0.1", code); }

  std::unique_ptr<Box> a, b;
};

// A code of the right shape that is not the window's.
std::string WrongCode(const std::string& code) { return code[0] == 'A' ? "B" + code.substr(1) : "A" + code.substr(1); }

// COUNT(*) always yields a row, so Int's -1 for a missing row cannot show up here.
int64_t Peers(Box& box) { return box.Int("SELECT COUNT(*) FROM vpn_peer"); }

TEST(PairingCoordinator, PairsBothSidesAndRendersTheTunnel) {
  Pair p;
  auto w = p.a->co->OpenWindow(Ctx());
  EXPECT_EQ(w.code.size(), 10u);
  // The hint is the first 8 characters of A's public key.
  EXPECT_EQ(w.fingerprintHint, p.a->PublicKey().substr(0, 8));
  EXPECT_EQ(p.a->Text("SELECT state FROM vpn_pairing"), "open");
  EXPECT_EQ(p.a->Text("SELECT expires_utc FROM vpn_pairing"), w.expires);
  std::string hash = p.a->Text("SELECT code_hash FROM vpn_pairing");
  EXPECT_EQ(hash.rfind("argon2id$", 0), 0u);
  // Only an argon2id hash is stored; the code itself never appears in the row.
  EXPECT_EQ(hash.find(w.code), std::string::npos);
  EXPECT_TRUE(p.a->co->Status(Ctx())["window_open"].get<bool>());

  auto joined = p.Connect(w.code);
  EXPECT_EQ(joined.peer, "site-198-51-100-1");
  EXPECT_EQ(joined.fingerprint, Fingerprint(p.a->PublicKey(), p.b->PublicKey()));

  // Connect returned: both sides already hold the other.
  EXPECT_EQ(p.b->Text("SELECT public_key FROM vpn_peer"), p.a->PublicKey());
  EXPECT_EQ(p.b->Text("SELECT endpoint_host || ' ' || endpoint_port || ' ' || remote_subnets FROM vpn_peer"),
            "198.51.100.1 " + std::to_string(p.a->Int("SELECT listen_port FROM vpn_identity")) + " 192.168.10.0/24");
  // Fields joined without separators: keepalive 25, acl_enabled 0 and enabled 1 read as "2501".
  EXPECT_EQ(p.a->Text("SELECT name || ' ' || remote_subnets || ' ' || keepalive || acl_enabled || enabled FROM vpn_peer"),
            "site-198-51-100-2 192.168.20.0/24 2501");
  EXPECT_EQ(p.a->Text("SELECT public_key FROM vpn_peer"), p.b->PublicKey());
  EXPECT_EQ(p.a->Int("SELECT enabled FROM vpn_identity"), 1);
  EXPECT_EQ(p.b->Int("SELECT enabled FROM vpn_identity"), 1);
  EXPECT_EQ(p.a->Text("SELECT state FROM vpn_pairing"), "consumed");

  // The consumed window closes after Connect returns, so the closed port is checked only once
  // Status reports it.
  ASSERT_TRUE(Eventually([&] { return !p.a->co->Status(Ctx())["window_open"].get<bool>(); }));
  // The pairing port is listen_port + 1; dialling it must now fail with Error.
  EXPECT_THROW(DialTcp(Ctx().WithTimeout(2s), "127.0.0.1:" + std::to_string(p.a->Int("SELECT listen_port FROM vpn_identity") + 1)),
               Error)
      << "the consumed window's port is closed";
  // Applies run apart from the calls that cause them, so they are drained before Applies() is
  // read.
  p.a->co->WaitApplies();
  p.b->co->WaitApplies();
  // A applies three times in this order (window open, peer paired, window closed); B, which never
  // opened a window, applies once.
  EXPECT_EQ(p.a->Applies(), (std::vector<std::string>{"vpn pairing window open", "vpn peer paired", "vpn pairing window closed"}));
  EXPECT_EQ(p.b->Applies(), (std::vector<std::string>{"vpn peer paired"}));

  // Both logged the same fingerprint the operators compare; no log line holds the code.
  std::string fp = Fingerprint(p.a->PublicKey(), p.b->PublicKey());
  EXPECT_NE(p.a->Logs().find("[pairing] peer site-198-51-100-2 written (responder side), fingerprint " + fp), std::string::npos)
      << p.a->Logs();
  EXPECT_NE(p.b->Logs().find("[pairing] peer site-198-51-100-1 written (initiator side), fingerprint " + fp), std::string::npos)
      << p.b->Logs();
  EXPECT_EQ(p.a->Logs().find(w.code), std::string::npos);
  EXPECT_EQ(p.b->Logs().find(w.code), std::string::npos);

  // The rendered tunnels name each other.
  auto conf_a = fs::ReadFile(p.a->WgConf()), conf_b = fs::ReadFile(p.b->WgConf());
  ASSERT_TRUE(conf_a && conf_b);
  // PublicKey is followed directly by the Endpoint line, so both belong to the same [Peer] block.
  EXPECT_NE(conf_a->find("PublicKey = " + p.b->PublicKey() + "\nEndpoint = 198.51.100.2:"), std::string::npos) << *conf_a;
  EXPECT_NE(conf_b->find("AllowedIPs = 192.168.10.0/24\n"), std::string::npos) << *conf_b;

  auto st = p.b->co->Status(Ctx());
  ASSERT_EQ(st["peers"].size(), 1u);
  EXPECT_EQ(st["peers"][0]["fingerprint"], fp);
  EXPECT_EQ(st["last_apply"]["reason"], "vpn peer paired");
  EXPECT_TRUE(st["last_apply"]["ok"].get<bool>());
}

TEST(PairingCoordinator, RepliesWhileAppliesAreStillRunning) {
  Pair p;
  // Hold makes Box::Apply block, so any call that waited on an apply would stall here.
  p.a->Hold(true);
  p.b->Hold(true);
  auto w = p.a->co->OpenWindow(Ctx());  // returns although its apply waits
  // Status runs on its own thread with a time limit: a future that is not ready in 10 s means
  // Status waited for the held apply.
  auto status = std::async(std::launch::async, [&] { return p.a->co->Status(Ctx()); });
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready) << "status waited for an apply";
  EXPECT_TRUE(status.get()["apply_pending"].get<bool>());
  auto joined = std::async(std::launch::async, [&] { return p.Connect(w.code); });
  ASSERT_EQ(joined.wait_for(15s), std::future_status::ready) << "connect waited for an apply";
  EXPECT_EQ(joined.get().peer, "site-198-51-100-1");
  // B's paired apply is still held, so none is recorded yet although Connect has returned.
  EXPECT_TRUE(p.b->Applies().empty());
  p.a->Hold(false);
  p.b->Hold(false);
  // Once released, the queued apply runs and records its reason.
  p.b->co->WaitApplies();
  EXPECT_EQ(p.b->Applies(), (std::vector<std::string>{"vpn peer paired"}));
}

TEST(PairingCoordinator, WrongCodesStoreNothingAndFiveLockTheWindow) {
  Pair p;
  auto w = p.a->co->OpenWindow(Ctx());
  for (int i = 1; i <= 5; ++i) {
    // WrongCode swaps the first character between 'A' and 'B' and keeps the rest, so the code has
    // the right length and is not the window's.
    std::string err = ErrorOf([&] { p.Connect(WrongCode(w.code)); });
    EXPECT_EQ(err.rfind("pairing failed (wrong code or closed window): ", 0), 0u) << err;
    // Each wrong code raises attempts by exactly one and stores no peer on either side.
    EXPECT_EQ(p.a->Int("SELECT attempts FROM vpn_pairing"), i);
    EXPECT_EQ(Peers(*p.a), 0);
    EXPECT_EQ(Peers(*p.b), 0);
  }
  // The fifth wrong code aborts the window.
  EXPECT_EQ(p.a->Text("SELECT state FROM vpn_pairing"), "aborted");
  EXPECT_NE(p.a->Logs().find("LOCKED OUT after 5 wrong codes"), std::string::npos) << p.a->Logs();
  EXPECT_FALSE(p.a->co->Status(Ctx())["window_open"].get<bool>());
  // The port is closed: even the right code now finds nobody.
  std::string err = ErrorOf([&] { p.Connect(w.code); });
  // The locked window's port is closed, so the right code fails at the connection, not at the code
  // check.
  EXPECT_EQ(err.rfind("pairing endpoint not reachable: ", 0), 0u) << err;
  EXPECT_EQ(Peers(*p.a) + Peers(*p.b), 0);
}

TEST(PairingCoordinator, ScansAndDroppedConnectionsDoNotCount) {
  BoxConfig short_handshake;
  // A 1 s handshake deadline lets the idle connection below fail quickly.
  short_handshake.opt.handshake_deadline = 1s;
  Pair p(short_handshake);
  auto w = p.a->co->OpenWindow(Ctx());
  std::string addr = "127.0.0.1:" + std::to_string(p.a->Int("SELECT listen_port FROM vpn_identity") + 1);
  // The length-taking constructor keeps bytes after the leading NUL, which a plain C-string
  // constructor would stop at; an empty probe only connects and then drops the connection.
  const std::string probes[] = {"", "GET / HTTP/1.0\r\n\r\n", std::string("\x00\x03" "abc", 5), "\x00"};
  for (int round = 0; round < 2; ++round)
    for (const auto& probe : probes) {
      // Each connection is dropped at the end of its iteration, after at most one write.
      auto c = DialTcp(Ctx().WithTimeout(5s), addr);
      if (!probe.empty()) c->Write(probe.data(), probe.size());
    }
  // One that says nothing and waits out the handshake deadline.
  auto idle = DialTcp(Ctx().WithTimeout(5s), addr);
  // Two rounds of four probes plus the idle connection make 9 connections, each expected to log
  // one failed responder handshake.
  ASSERT_TRUE(Eventually([&] {
    std::string logs = p.a->Logs();
    size_t n = 0;
    // Counts every occurrence; ++pos moves past the match just found.
    for (size_t pos = 0; (pos = logs.find("responder handshake failed", pos)) != std::string::npos; ++pos) ++n;
    return n >= 9;
  })) << p.a->Logs();
  // None of these counted as a wrong code, so the window still accepts the real one.
  EXPECT_EQ(p.a->Int("SELECT attempts FROM vpn_pairing"), 0);
  EXPECT_EQ(p.Connect(w.code).peer, "site-198-51-100-1");
}

TEST(PairingCoordinator, ACollisionIsRefusedOnBothSides) {
  struct Case {
    const char* what;
    std::string b_lan;
    std::string b_existing;  // a peer B already has
    std::string b_error;     // B's Connect error
    std::string a_log;
  } cases[] = {
      {"B's LAN is A's", "192.168.10.1", "",
       "pairing refused by the other box: subnet collision refused: advertised subnet 192.168.10.0/24 overlaps this "
       "site's LAN 192.168.10.0/24; refusing to pair",
       "[pairing] refused the other box: subnet collision refused"},
      {"A's LAN is in B's other peer", "192.168.20.1", "192.168.0.0/16",
       "subnet collision refused: advertised subnet 192.168.10.0/24 overlaps existing peer subnet 192.168.0.0/16; "
       "refusing to pair",
       "[pairing] the other box refused the pairing: subnet collision refused"},
  };
  for (const auto& c : cases) {
    BoxConfig b = BoxB();
    b.lan = c.b_lan;
    // A fresh pair for each case, so one case's aborted window and peers do not reach the next.
    Pair p({}, b);
    if (!c.b_existing.empty())
      p.b->st->WithTx(Ctx(), [&](store::Tx& tx) {
        // The old peer gets a random key and no endpoint; only its subnet matters.
        tx.Exec("INSERT INTO vpn_peer(name,public_key,endpoint_host,remote_subnets,paired_utc) VALUES('old',?,'',?,'x')",
                {GenerateKeypair().public_key, c.b_existing});
      });
    int64_t b_before = Peers(*p.b);
    auto w = p.a->co->OpenWindow(Ctx());
    EXPECT_EQ(ErrorOf([&] { p.Connect(w.code); }), c.b_error) << c.what;
    // A's log line may come after B's Connect has thrown, so it is waited for.
    ASSERT_TRUE(p.a->WaitLog(c.a_log)) << c.what << "\n" << p.a->Logs();
    EXPECT_EQ(Peers(*p.a), 0) << c.what;
    EXPECT_EQ(Peers(*p.b), b_before) << c.what;
    ASSERT_TRUE(Eventually([&] { return !p.a->co->Status(Ctx())["window_open"].get<bool>(); })) << c.what;
    EXPECT_EQ(p.a->Text("SELECT state FROM vpn_pairing"), "aborted") << c.what;
    // A refusal aborts the window and closes its port: the same code then finds nobody.
    EXPECT_EQ(ErrorOf([&] { p.Connect(w.code); }).rfind("pairing endpoint not reachable: ", 0), 0u)
        << c.what << ": a refused pairing closes the window's port";
  }
}

TEST(PairingCoordinator, PublicSubnetsAreRefused) {
  Pair p;
  auto w = p.a->co->OpenWindow(Ctx());
  // B's LAN is a public range: A must not route it into the tunnel.
  p.b->st->WithTx(Ctx(), [&](store::Tx& tx) { tx.Exec("UPDATE lan_iface SET address='203.0.113.1' WHERE id=1"); });
  std::string err = ErrorOf([&] { p.Connect(w.code); });
  // Checked with find rather than as a prefix, as the message may be wrapped.
  EXPECT_NE(err.find("subnet refused: advertised subnet 203.0.113.0/24 is not a private range"), std::string::npos) << err;
  EXPECT_EQ(Peers(*p.a) + Peers(*p.b), 0);
}

TEST(PairingCoordinator, PairingAgainUpdatesOnlyEndpointAndSubnets) {
  Pair p;
  p.Connect(p.a->co->OpenWindow(Ctx()).code);
  // Operator edits on A's peer row, and a new LAN on B, before a second pairing.
  p.a->st->WithTx(Ctx(), [&](store::Tx& tx) { tx.Exec("UPDATE vpn_peer SET name='branch', keepalive=5, enabled=0"); });
  p.b->st->WithTx(Ctx(), [&](store::Tx& tx) { tx.Exec("UPDATE lan_iface SET address='192.168.30.1' WHERE id=1"); });
  // The first window must be seen closed before the second one opens.
  ASSERT_TRUE(Eventually([&] { return !p.a->co->Status(Ctx())["window_open"].get<bool>(); }));
  p.Connect(p.a->co->OpenWindow(Ctx()).code);
  // The name, keepalive and enabled edits survive; only the subnet follows B's new LAN.
  EXPECT_EQ(p.a->Text("SELECT name || ' ' || keepalive || ' ' || enabled || ' ' || remote_subnets FROM vpn_peer"),
            "branch 5 0 192.168.30.0/24");
  // Pairing again with the same box updates its row rather than adding a second one.
  EXPECT_EQ(Peers(*p.a), 1);
}

TEST(PairingCoordinator, ReplacingAndExpiringWindows) {
  BoxConfig a;
  // Long enough that the first window is still open when the second one's slow code hash
  // is done, on a loaded machine too.
  a.opt.window_length = 5s;
  Pair p(a);
  auto first = p.a->co->OpenWindow(Ctx());
  auto second = p.a->co->OpenWindow(Ctx());
  EXPECT_NE(first.code, second.code);
  // Opening a second window aborts the first row (id 1) and leaves the new one (id 2) open.
  EXPECT_EQ(p.a->Text("SELECT state FROM vpn_pairing WHERE id=1"), "aborted");
  EXPECT_EQ(p.a->Text("SELECT state FROM vpn_pairing WHERE id=2"), "open");
  // With window_length 5 s the second window expires on its own; its state and a closing apply
  // follow.
  ASSERT_TRUE(p.a->WaitLog("[pairing] window expired — endpoint closed")) << p.a->Logs();
  EXPECT_EQ(p.a->Text("SELECT state FROM vpn_pairing WHERE id=2"), "expired");
  p.a->co->WaitApplies();
  EXPECT_EQ(p.a->Applies().back(), "vpn pairing window closed");
}

// A new window whose port cannot be bound leaves the open one as it was: its row, its
// listener and its code still pair. On the same port the new window takes the listener over.
TEST(PairingCoordinator, AWindowThatCannotListenKeepsTheOpenOne) {
  BoxConfig a;
  a.opt.window_length = 60s;
  Pair p(a);
  const auto first = p.a->co->OpenWindow(Ctx());
  const int64_t oldPort = p.a->Int("SELECT listen_port FROM vpn_identity");

  // Another program holds the pairing port of a new WireGuard port.
  auto taken = TcpListener::Listen(0);
  // The new WireGuard port is one below a port another listener holds, so the new window's pairing
  // port is taken.
  p.a->st->DB().Exec("UPDATE vpn_identity SET listen_port=? WHERE id=1", {int64_t{taken->Port()} - 1});
  const std::string err = ErrorOf([&] { p.a->co->OpenWindow(Ctx()); });
  EXPECT_EQ(err.rfind("pairing listen: listen tcp :" + std::to_string(taken->Port()) + ": bind: ", 0), 0u) << err;
  // The failed open added no row and left the first window open with its expiry.
  EXPECT_EQ(p.a->Int("SELECT COUNT(*) FROM vpn_pairing"), 1);
  EXPECT_EQ(p.a->Text("SELECT state FROM vpn_pairing WHERE id=1"), "open");
  const auto status = p.a->co->Status(Ctx());
  EXPECT_TRUE(status["window_open"].get<bool>());
  EXPECT_EQ(status["expires_utc"], first.expires);

  // Back on the old port: the new window answers on the listener the first one had.
  p.a->st->DB().Exec("UPDATE vpn_identity SET listen_port=? WHERE id=1", {oldPort});
  // Back on the first window's port, the new window takes over the running listener instead of
  // binding again.
  const auto second = p.a->co->OpenWindow(Ctx());
  EXPECT_EQ(p.a->Text("SELECT state FROM vpn_pairing WHERE id=1"), "aborted");
  EXPECT_EQ(p.a->Text("SELECT state FROM vpn_pairing WHERE id=2"), "open");
  // The listener answers for the second window's code, and that window is consumed.
  EXPECT_EQ(p.Connect(second.code).peer, "site-198-51-100-1");
  EXPECT_EQ(p.a->Text("SELECT state FROM vpn_pairing WHERE id=2"), "consumed");
}

TEST(PairingCoordinator, NoIdentityNoPairing) {
  Pair p;
  p.a->st->WithTx(Ctx(), [&](store::Tx& tx) { tx.Exec("DELETE FROM vpn_identity"); });
  // With no identity row both OpenWindow and Connect refuse with the same message; the ten-letter
  // code only has the right shape.
  EXPECT_EQ(ErrorOf([&] { p.a->co->OpenWindow(Ctx()); }), "vpn identity not initialised");
  EXPECT_EQ(ErrorOf([&] { p.a->co->Connect(Ctx(), "127.0.0.1", "AAAAAAAAAA"); }), "vpn identity not initialised");
}

TEST(PairingIdentity, MadeOnceAndStaleWindowsExpire) {
  ::brx::testing::TempDir dir;
  auto st = store::Store::Open(dir.File("intent.db"));
  std::vector<std::string> logs;
  LogFn log = [&](std::string_view l) { logs.emplace_back(l); };
  // EnsureIdentity generates the key pair and defaults on an empty database and logs once.
  EnsureIdentity(Ctx(), *st, log);
  auto row = st->DB().QueryRow("SELECT private_key, public_key, listen_port, enabled, topology, is_hub FROM vpn_identity");
  ASSERT_TRUE(row);
  std::string pub = store::AsText((*row)[1]);
  // 44 characters is the base64 form of a 32-byte WireGuard key.
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_EQ(store::AsInt((*row)[2]), 51820);
  EXPECT_EQ(store::AsInt((*row)[3]), 0);
  EXPECT_EQ(store::AsText((*row)[4]), "hub_spoke");
  ASSERT_EQ(logs.size(), 1u);
  // The log line shows only the first 16 characters of the public key.
  EXPECT_EQ(logs[0], "generated WireGuard identity (public key: " + pub.substr(0, 16) + "…)");
  EXPECT_EQ(logs[0].find(store::AsText((*row)[0]).substr(0, 8)), std::string::npos) << "private key logged";
  // A second call finds the row: no new log line and the same public key.
  EnsureIdentity(Ctx(), *st, log);
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_EQ(store::AsText((*st->DB().QueryRow("SELECT public_key FROM vpn_identity"))[0]), pub);

  st->WithTx(Ctx(), [&](store::Tx& tx) {
    // Two open rows and one consumed row, as a run that stopped without closing its windows would
    // leave.
    for (const char* s : {"open", "open", "consumed"})
      tx.Exec("INSERT INTO vpn_pairing(code_hash,opened_utc,expires_utc,state) VALUES('h','t','t',?)", {std::string(s)});
  });
  // Only the two open rows become expired; the consumed row is counted out of the message.
  ExpireStalePairing(Ctx(), *st, log);
  EXPECT_EQ(logs.back(), "[pairing] closed 2 pairing window(s) left open by a previous run");
  EXPECT_EQ(store::AsInt((*st->DB().QueryRow("SELECT COUNT(*) FROM vpn_pairing WHERE state='expired'"))[0]), 2);
  logs.clear();
  // Nothing is left open, so the second pass logs nothing.
  ExpireStalePairing(Ctx(), *st, log);
  EXPECT_TRUE(logs.empty());
}

TEST(PairingPieces, EndpointsNamesAndPrefixes) {
  struct {
    const char* endpoint;
    const char* host;
    int64_t port;
    const char* name;
  } cases[] = {
      {"203.0.113.5:51820", "203.0.113.5", 51820, "site-203-0-113-5"},
      {"203.0.113.5", "203.0.113.5", 51820, "site-203-0-113-5"},
      {"[fd00::7]:51821", "fd00::7", 51821, "site-fd00::7"},
      {"fd00::7", "fd00::7", 51820, "site-fd00::7"},
      {"vpn.example.test:x", "vpn.example.test", 51820, "site-vpn-example-test"},
      {":51820", "", 51820, "site-"},
  };
  for (const auto& c : cases) {
    // A missing or unparsable port yields 51820 with the host kept; brackets are stripped from
    // IPv6; ":51820" gives an empty host.
    auto hp = SplitHostPort(c.endpoint);
    EXPECT_EQ(hp.host, c.host) << c.endpoint;
    EXPECT_EQ(hp.port, c.port) << c.endpoint;
    // Dots in the host become dashes; IPv6 colons are kept.
    EXPECT_EQ(PeerNameFromEndpoint(c.endpoint), c.name);
  }
  EXPECT_EQ(net::JoinHostPort("fd00::7", 51820), "[fd00::7]:51820");
  EXPECT_EQ(net::JoinHostPort("198.51.100.1", 51820), "198.51.100.1:51820");
  // /20 keeps the top four bits of the third octet: 17 is 00010001, which becomes 00010000, so
  // 10.1.16.0.
  EXPECT_EQ(NetworkPrefix("10.1.17.1", 20), "10.1.16.0");
  EXPECT_EQ(NetworkPrefix("10.1.17.1", 24), "10.1.17.0");
  // An IPv6 address comes back as given.
  EXPECT_EQ(NetworkPrefix("fd00::1", 64), "fd00::1");
}

TEST(PairingStatus, LiveCountersFromWgDump) {
  BoxConfig cfg;
  // A fixed clock at 1800000000 s, so handshake ages below are exact.
  const SysTime now = SysTime(std::chrono::seconds(1800000000));
  cfg.opt.now = [now] { return now; };
  Box box(cfg);
  // With no peer rows, peers is null rather than an empty array.
  EXPECT_TRUE(box.co->Status(Ctx())["peers"].is_null());
  std::string k179 = GenerateKeypair().public_key, k180 = GenerateKeypair().public_key,
              knever = GenerateKeypair().public_key, kgone = GenerateKeypair().public_key;
  box.st->WithTx(Ctx(), [&](store::Tx& tx) {
    int i = 0;
    for (const auto& k : {k179, k180, knever, kgone})
      tx.Exec("INSERT INTO vpn_peer(name,public_key,endpoint_host,remote_subnets,paired_utc) VALUES(?,?,'h','10.9.0.0/24','t')",
              {"p" + std::to_string(i++), k});
  });
  // Dump lines are tab separated: an interface line, then per peer key, preshared key, endpoint,
  // allowed IPs, latest handshake, rx, tx and keepalive.
  box.runner.On({"wg", "show", "wg0", "dump"},
                exec::Result{0, 0, false,
                             "priv\tpub\t51820\toff\n" + k179 + "\t(none)\t1.2.3.4:51820\t10.9.0.0/24\t1799999821\t100\t200\t25\n" +
                                 k180 + "\t(none)\t(none)\t10.9.0.0/24\t1799999820\t5\tx\toff\n" + knever +
                                 "\t(none)\t(none)\t10.9.0.0/24\t0\t0\t0\toff\n",
                             ""});
  auto peers = box.co->Status(Ctx())["peers"];
  ASSERT_EQ(peers.size(), 4u);
  // Handshake 1799999821 is 179 s old and online; k180's is 180 s old and offline, so the cut is
  // between 179 and 180 seconds.
  EXPECT_TRUE(peers[0]["online"].get<bool>());
  EXPECT_EQ(peers[0]["handshake_age_s"], 179);
  EXPECT_EQ(peers[0]["rx_bytes"], 100);
  EXPECT_EQ(peers[0]["tx_bytes"], 200);
  EXPECT_EQ(peers[0]["last_handshake"], "2027-01-15T07:57:01Z");
  EXPECT_FALSE(peers[1]["online"].get<bool>());
  EXPECT_EQ(peers[1]["tx_bytes"], 0) << "a counter that does not parse counts as 0";
  EXPECT_FALSE(peers[2]["online"].get<bool>());
  EXPECT_FALSE(peers[2].contains("handshake_age_s"));
  // A stored peer missing from the dump gets no online field and an empty last_handshake.
  EXPECT_FALSE(peers[3].contains("online")) << "not in the live counters";
  EXPECT_EQ(peers[3]["last_handshake"], "");
}

// A peer that never completed a handshake some minutes after its pairing may be unknown to
// the other box (its last frame was lost): status marks it, until it is removed.
TEST(PairingStatus, PeersWithoutAHandshakeAfterFiveMinutesAreUnconfirmed) {
  BoxConfig cfg;
  const SysTime now = SysTime(std::chrono::seconds(1800000000));
  cfg.opt.now = [now] { return now; };
  Box box(cfg);
  struct Case {
    std::chrono::seconds pairedAgo;
    const char* storedHandshake;  // the row's last_handshake
    int64_t liveHandshake;        // in `wg show` (0: never); -1: not listed
    bool unconfirmed;
  } cases[] = {
      {301s, nullptr, 0, true},
      {301s, nullptr, -1, true},
      {299s, nullptr, 0, false},  // still young
      {3600s, nullptr, 1799999000, false},
      {3600s, "2027-01-15T07:00:00Z", -1, false},
      {3600s, "2027-01-15T07:00:00Z", 0, false},
  };
  std::string dump = "priv\tpub\t51820\toff\n";
  box.st->WithTx(Ctx(), [&](store::Tx& tx) {
    int i = 0;
    for (const auto& c : cases) {
      const std::string key = GenerateKeypair().public_key;
      tx.Exec("INSERT INTO vpn_peer(name,public_key,endpoint_host,remote_subnets,paired_utc,last_handshake) "
              "VALUES(?,?,'h',?,?,?)",
              {"p" + std::to_string(i), key, "10.9." + std::to_string(i) + ".0/24", FormatRFC3339(now - c.pairedAgo),
               c.storedHandshake ? store::SqlValue(std::string(c.storedHandshake)) : store::SqlValue(nullptr)});
      // A liveHandshake of -1 leaves the peer out of the dump.
      if (c.liveHandshake >= 0)
        dump += key + "\t(none)\t(none)\t10.9." + std::to_string(i) + ".0/24\t" + std::to_string(c.liveHandshake) +
                "\t0\t0\toff\n";
      ++i;
    }
  });
  box.runner.On({"wg", "show", "wg0", "dump"}, exec::Result{0, 0, false, dump, ""});
  auto peers = box.co->Status(Ctx())["peers"];
  ASSERT_EQ(peers.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(peers[i]["unconfirmed"], cases[i].unconfirmed);
    if (cases[i].unconfirmed) {
      EXPECT_EQ(peers[i]["state"], "not confirmed by the other box");
    } else {
      EXPECT_FALSE(peers[i].contains("state"));
    }
  }

  // The tunnel restarts and `wg show` lists no handshake any more: a peer seen once stays
  // confirmed, and its row holds when.
  box.runner.On({"wg", "show", "wg0", "dump"}, exec::Result{0, 0, false, "priv\tpub\t51820\toff\n", ""});
  // A dump without handshakes: the peer seen at 1799999000 stays confirmed, because the earlier
  // Status stored that time in its row.
  peers = box.co->Status(Ctx())["peers"];
  ASSERT_EQ(peers.size(), std::size(cases));
  EXPECT_EQ(peers[3]["unconfirmed"], false);
  EXPECT_EQ(peers[3]["last_handshake"], FormatRFC3339(SysTime(std::chrono::seconds(1799999000))));
  EXPECT_EQ(peers[0]["unconfirmed"], true);

  // Deleting a row removes its peer from Status; the others keep their insertion order.
  box.st->DB().Exec("DELETE FROM vpn_peer WHERE name='p0'");
  peers = box.co->Status(Ctx())["peers"];
  ASSERT_EQ(peers.size(), std::size(cases) - 1);
  EXPECT_EQ(peers[0]["name"], "p1");
}

}  // namespace
}  // namespace brx::vpn
