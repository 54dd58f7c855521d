// The block page: the rendered page, and the server on a real loopback socket fetched with
// curl for any Host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "blockpage/page.h"
#include "blockpage/server.h"
#include "common/exec.h"
#include "store/store.h"
#include "support/skip.h"
#include "support/sockets.h"
#include "support/tempdir.h"

namespace brx::blockpage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An empty preset gets the default heading and text. Whitespace-only custom text falls back to the
// default heading, and other custom text is trimmed. An empty product falls back to a built-in
// name in the title.
TEST(Render, PresetsAndDefaults) {
  struct Case {
    std::string preset, text, product, want;
  } cases[] = {
      {"", "", "", "<h1>This site is blocked</h1><p>Access"},
      {"blocked", "", "", "<title>Blocked \u00b7 KelvoraFW</title>"},
      {"policy", "", "", "<h1>Blocked by admin policy</h1>"},
      {"strict", "", "", "<h1>This site is blocked</h1><p>"},
      {"custom", "  \n ", "", "<div class=\"shield\"></div><h1>This site is blocked</h1><footer>"},
      {"custom", " <b>Ask the office</b> ", "", "<div class=\"shield\"></div><b>Ask the office</b><footer>"},
      {"blocked", "", "Acme & Co", "<footer>Filtered by Acme &amp; Co</footer>"},
  };
  // Each want is only a fragment, so a case checks just its own piece of the page; the preset
  // names the failing case.
  for (const auto& c : cases) EXPECT_THAT(Render(c.preset, c.text, c.product), HasSubstr(c.want)) << c.preset;
}

TEST(Render, OperatorTextAndProductNameAreEscaped) {
  // Both the custom text and the product name carry markup here, and each lands in a different
  // place on the page.
  const auto page = Render("custom", "<script>alert(1)</script><b onclick=\"x()\">hi</b><p>ok</p>", "<script>x</script>");
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("<b onclick")));
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  // Bare tags such as </b> and <p> pass through, while the opening tag with an attribute is
  // escaped whole, its quotes as &#34;.
  EXPECT_THAT(page, HasSubstr("&lt;b onclick=&#34;x()&#34;&gt;hi</b><p>ok</p>"));
  // The product name is escaped both in the title and in the footer.
  EXPECT_THAT(page, HasSubstr("<title>Blocked \u00b7 &lt;script&gt;x&lt;/script&gt;</title>"));
  EXPECT_THAT(page, HasSubstr("Filtered by &lt;script&gt;x&lt;/script&gt;"));
}

// Each test gets a fresh store in a temporary folder and a server started on it, whose log lines
// are collected in lines.
class BlockPageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    st = store::Store::Open(tmp.File("intent.db"));
    // Port 0 lets the kernel choose a free loopback port, which the tests read back through
    // Port().
    srv = Start(*st, [this](std::string_view l) { lines.emplace_back(l); }, Options("127.0.0.1", 0));
    ASSERT_TRUE(srv);
  }
  void TearDown() override {
    // Start may have returned null, and then there is nothing to stop.
    if (srv) srv->Shutdown(kShutdownGrace);
  }
  // curl's dump of the reply headers followed by the body.
  exec::Result curl(std::vector<std::string> extra) {
    // -D - writes the reply headers to standard output ahead of the body, so out holds both;
    // --max-time bounds a server that never answers.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-D", "-"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The path and query are arbitrary, since every request gets the same page.
    argv.push_back("http://127.0.0.1:" + std::to_string(srv->Port()) + "/any/path?x=1");
    exec::RealRunner real;
    return real.Run(Ctx(), argv);
  }
  // Checked on the error replies too, not only on the page.
  static void expectSecurityHeaders(const std::string& out) {
    EXPECT_THAT(out, HasSubstr("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"));
    EXPECT_THAT(out, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  }

  brx::testing::TempDir tmp;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<mgmt::HttpServer> srv;
  std::vector<std::string> lines;
};

TEST_F(BlockPageServer, AnyHostAnyMethodGetsThePage) {
  // Start's first log line names the port the kernel chose.
  EXPECT_EQ(lines.front(), "serving on :" + std::to_string(srv->Port()) + " (LAN-gated)");
  // An empty Host, a bare address and a punycode name all get the page.
  for (const std::string host : {"ads.example.com", "", "127.0.0.1", "xn--bcher-kva.example"}) {
    for (const std::string method : {"GET", "POST"}) {
      std::vector<std::string> args = {"-X", method, "-H", "Host: " + host};
      // A POST carries a body, so a request with a body is covered too.
      if (method == "POST") args.insert(args.end(), {"--data-binary", "a=b"});
      auto r = curl(args);
      ASSERT_TRUE(r.Ok()) << r.err;
      EXPECT_THAT(r.out, HasSubstr("HTTP/1.1 200 OK\r\n")) << host << " " << method;
      EXPECT_THAT(r.out, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
      EXPECT_THAT(r.out, HasSubstr("Cache-Control: no-store\r\n"));
      expectSecurityHeaders(r.out);
      EXPECT_THAT(r.out, HasSubstr("<h1>This site is blocked</h1>"));
    }
  }
}

// The settings are written after the server started, so the page reflects the store at request
// time.
TEST_F(BlockPageServer, SettingsShowOnTheNextRequestEscaped) {
  // The preset, the custom text and the product name are the meta keys the page is rendered from.
  st->SetMeta("block_page_preset", "custom");
  st->SetMeta("block_page_text", "<script>steal()</script><b>Ask the office</b>");
  st->SetMeta("product_name", "Net<i>");
  auto r = curl({"-H", "Host: blocked.example"});
  ASSERT_TRUE(r.Ok()) << r.err;
  EXPECT_THAT(r.out, HasSubstr("&lt;script&gt;steal()&lt;/script&gt;<b>Ask the office</b>"));
  EXPECT_THAT(r.out, Not(HasSubstr("<script")));
  EXPECT_THAT(r.out, HasSubstr("Filtered by Net&lt;i&gt;"));
}

TEST_F(BlockPageServer, OversizedRequestsAreRefusedWithTheHeaders) {
  // The body is 64 KiB. The empty Expect header stops curl from waiting for a 100 Continue, so the
  // body goes at once and the reply seen is the final status.
  auto big = curl({"--data-binary", std::string(64 * 1024, 'x'), "-H", "Expect:"});
  ASSERT_TRUE(big.Ok()) << big.err;
  EXPECT_THAT(big.out, HasSubstr("HTTP/1.1 413"));
  expectSecurityHeaders(big.out);
  // A single 16 KiB header line gets 431, the too-large-headers status, also with the security
  // headers.
  auto hdr = curl({"-H", "X-Pad: " + std::string(16 * 1024, 'y')});
  ASSERT_TRUE(hdr.Ok()) << hdr.err;
  EXPECT_THAT(hdr.out, HasSubstr("HTTP/1.1 431"));
  expectSecurityHeaders(hdr.out);
}

// A small reply must not wait behind an unacknowledged segment for the client's delayed
// acknowledgement.
TEST_F(BlockPageServer, AcceptedSocketsSendWithoutDelay) {
  // A raw socket is used instead of curl, so the client end stays open while the server's accepted
  // socket is inspected.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char buf[512];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // answered, so the server holds its end
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  // The accepted socket is found by the server's port and this client's local port; exactly one
  // must match.
  const auto ends = brx::testing::ConnectedSockets(srv->Port(), brx::testing::portOf(local));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(brx::testing::NoDelay(ends[0]));
  ::close(fd);
}

// A second server on a port already taken fails instead of serving, and says so in one log line.
TEST(BlockPageStart, TakenPortLogsAndGivesUp) {
  brx::testing::TempDir tmp;
  auto st = store::Store::Open(tmp.File("intent.db"));
  auto first = Start(*st, [](std::string_view) {}, Options("127.0.0.1", 0));
  ASSERT_TRUE(first);
  std::vector<std::string> lines;
  auto second = Start(*st, [&](std::string_view l) { lines.emplace_back(l); }, Options("127.0.0.1", first->Port()));
  EXPECT_FALSE(second);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("tcp/" + std::to_string(first->Port()) + " listen: "));
  EXPECT_THAT(lines[0], HasSubstr(" (block page unavailable)"));
  first->Shutdown(kShutdownGrace);
}

// The real port 80 on every address, inside a network namespace of its own: the test runs
// itself again under `unshare -n` and the inner run serves and fetches there.
TEST(BlockPageNamespace, ServesPort80OnEveryAddress) {
  exec::RealRunner real;
  // The variable marks the inner run; without it this is the outer run, which only launches the
  // inner one and checks it.
  if (!std::getenv("BRX_BLOCKPAGE_NETNS")) {
    char self[4096] = {};
    // readlink does not NUL-terminate, so the name is taken by its length n, with one byte kept
    // spare.
    const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // The filter keeps the inner run to this one test.
    auto r = real.Run(Ctx(), {"unshare", "-n", "--", "env", "BRX_BLOCKPAGE_NETNS=1", std::string(self, n),
                              "--gtest_filter=BlockPageNamespace.ServesPort80OnEveryAddress"});
    // Where unshare is not permitted, the test skips instead of failing.
    if (r.status != 0 && r.err.find("unshare failed") != std::string::npos) BRX_SKIP(kPrerequisite) << r.err;
    EXPECT_TRUE(r.Ok()) << r.out << r.err;
    // The exit status alone would not do, because a filter matching no test also exits 0.
    EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test"));
    return;
  }
  // Loopback starts down in a new network namespace.
  ASSERT_TRUE(real.Run(Ctx(), {"ip", "link", "set", "lo", "up"}).Ok());
  brx::testing::TempDir tmp;
  auto st = store::Store::Open(tmp.File("intent.db"));
  st->SetMeta("block_page_preset", "policy");
  std::vector<std::string> lines;
  // Without Options, Start uses its default, port 80, as the log line below shows.
  auto srv = Start(*st, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(srv);
  EXPECT_EQ(lines, (std::vector<std::string>{"serving on :80 (LAN-gated)"}));
  // One IPv4 and one IPv6 loopback URL, so the server must answer on both families.
  for (const std::string url : {"http://127.0.0.1/", "http://[::1]/some/page?q=1"}) {
    auto r = real.Run(Ctx(), {"curl", "-sS", "--max-time", "20", "-D", "-", "-H", "Host: tracker.example", url});
    ASSERT_TRUE(r.Ok()) << url << " " << r.err;
    EXPECT_THAT(r.out, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(r.out, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
    EXPECT_THAT(r.out, HasSubstr("<h1>Blocked by admin policy</h1>"));
  }
  srv->Shutdown(kShutdownGrace);
}

}  // namespace
}  // namespace brx::blockpage
