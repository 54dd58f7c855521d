// The filter-file server over loopback: a file far larger than a reply buffer goes out whole
// and a HEAD gives its length, directories redirect and list, only GET and HEAD are served,
// and a crowd of idle connections does not keep a fresh reader out.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "support/http_client.h"
#include "support/tempdir.h"
#include "workers/filterserver.h"

namespace brx::workers {
namespace {

using brx::testing::Fetch;
using brx::testing::HttpCall;

struct FilterServerTest : ::testing::Test {
  brx::testing::TempDir tmp;
  std::string root = tmp.File("filters");
  std::unique_ptr<FilterServer> srv;
  unsigned short port = 0;

  void SetUp() override {
    fs::MakeDirs(root + "/cache", 0700);
    srv = std::make_unique<FilterServer>(root);
    port = static_cast<unsigned short>(srv->Start("127.0.0.1", 0));
  }
  brx::testing::HttpReply Get(const std::string& target, const std::string& method = "GET") {
    HttpCall c;
    c.method = method;
    c.target = target;
    return Fetch(port, c);
  }
};

TEST_F(FilterServerTest, ALargeFileGoesOutWholeAndHeadGivesItsLength) {
  std::string big;
  for (int i = 0; big.size() < (9u << 20); ++i) big += "||name-" + std::to_string(i) + ".example^\n";
  fs::WriteFileAtomic(root + "/blocklist.txt", big, 0644);
  auto r = Get("/blocklist.txt");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(r.body == big) << r.body.size() << " of " << big.size() << " bytes";
  r = Get("/blocklist.txt", "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(r.body, "");
  // A name with an escaped character is the file of that name.
  fs::WriteFileAtomic(root + "/cache/feed 1.bin", "xyz", 0644);
  r = Get("/cache/feed%201.bin?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.body, "xyz");
}

TEST_F(FilterServerTest, DirectoriesRedirectAndListAndOnlyReadsAreServed) {
  fs::WriteFileAtomic(root + "/cache/feed-1.txt", "a\n", 0644);
  auto r = Get("/cache");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/cache/");
  r = Get("/cache/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<a href=\"feed-1.txt\">feed-1.txt</a>"), std::string::npos) << r.body;
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    r = Get("/cache/feed-1.txt", method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.Header("Allow"), "GET, HEAD") << method;
  }
  EXPECT_EQ(Get("/cache/feed-1.txt").body, "a\n");
}

TEST_F(FilterServerTest, IdleConnectionsDoNotKeepAFreshReaderOut) {
  fs::WriteFileAtomic(root + "/blocklist.txt", "||a.example^\n", 0644);
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle;
  for (int i = 0; i < 300; ++i) {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
    s->connect({boost::asio::ip::make_address("127.0.0.1"), port});
    idle.push_back(std::move(s));
  }
  auto r = Get("/blocklist.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "||a.example^\n");
}

}  // namespace
}  // namespace brx::workers
