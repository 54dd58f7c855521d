// Shared pieces of the feed tests: a real store in a temporary directory with the seeded
// catalog switched off, a loopback HTTP server that plays both a feed host and AdGuard
// Home, and an Ed25519 test key made with OpenSSL.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/fsutil.h"
#include "dnsset/set.h"
#include "store/store.h"
#include "support/loopback_server.h"
#include "support/tempdir.h"
#include "workers/dnsfeeds.h"

namespace brx::workers::testing {

// Waits until pred holds or the deadline passes; the deadline is generous because CI runs
// under sanitizers on a loaded machine. Returns pred's last answer.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A fresh Ed25519 key pair.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key_);
    EVP_PKEY_CTX_free(kctx);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  std::string PublicB64() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    return Base64Encode(std::string_view(reinterpret_cast<char*>(raw), n));
  }
  std::string SignB64(std::string_view body) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    EVP_MD_CTX_free(md);
    return Base64Encode(std::string_view(reinterpret_cast<char*>(sig), n));
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Paths answered by the loopback server; each reply can carry a signature header.
struct Reply {
  int status = 200;
  std::string body;
  std::string sig;  // X-Kelvora-Sig, empty: none
  // Runs before the reply goes out, outside the fixture's lock (to hold a download).
  std::function<void()> before = nullptr;
};

class FeedsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = store::Store::Open(dir_.File("intent.db"));
    exec("DELETE FROM dns_feed");
    filterDir_ = dir_.File("filters");
    srv_.Http().Get(R"(/.*)", [this](const brx::testing::Request& req, brx::testing::Response& res) {
      Reply r;
      {
        std::lock_guard lk(mu_);
        ++gets_[req.path];
        auto it = replies_.find(req.path);
        if (it == replies_.end()) {
          res.status = 404;
          return;
        }
        r = it->second;
      }
      if (r.before) r.before();
      res.status = r.status;
      if (!r.sig.empty()) res.set_header("X-Kelvora-Sig", r.sig);
      res.set_content(r.body, "text/plain");
    });
    srv_.Http().Post("/control/filtering/refresh",
                     [this](const brx::testing::Request& req, brx::testing::Response& res) {
                       std::lock_guard lk(mu_);
                       refreshBodies_.push_back(req.body);
                       refreshAuth_.push_back(req.get_header_value("Authorization"));
                       res.status = 200;
                     });
    srv_.Start();
    feeds_ = MakeWorker();
  }

  void TearDown() override {
    // The worker and the server threads log and count into the members below.
    feeds_.reset();
    srv_.Stop();
  }

  std::unique_ptr<DNSFeeds> MakeWorker() {
    auto w = std::make_unique<DNSFeeds>(*st_, filterDir_, [this](std::string_view l) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(l);
    });
    w->AGHAddr = srv_.Base();
    // The test's feed server listens on loopback, which the daemon's fetcher refuses.
    w->AllowLocalTargets = true;
    w->FilterPort = 0;
    w->Index = index_;
    w->Set = set_;
    w->TrustedKeys = {other_.PublicB64(), key_.PublicB64()};
    return w;
  }

  void exec(const std::string& sql, const store::SqlArgs& args = {}) { st_->DB().Exec(sql, args); }

  // A feed row; url is a path on the loopback server unless it starts with "http".
  void AddFeed(int64_t id, const std::string& kind, const std::string& url, int enabled = 1, int catalog = 0,
               int refreshHours = 1) {
    const std::string full = url.rfind("http", 0) == 0 ? url : srv_.URL(url);
    exec("INSERT INTO dns_feed(id,name,category,url,kind,is_catalog,enabled,refresh_hours) VALUES(?,?,?,?,?,?,?,?)",
         {id, "feed" + std::to_string(id), std::string("ads"), full, kind, int64_t{catalog}, int64_t{enabled},
          int64_t{refreshHours}});
  }
  void AddAllow(const std::string& matchType, const std::string& pattern) {
    exec("INSERT INTO dns_rule(kind,match_type,pattern,enabled,created_utc) VALUES('allow',?,?,1,?)",
         {matchType, pattern, std::string("2026-01-01T00:00:00Z")});
  }
  void Serve(const std::string& path, Reply r) {
    std::lock_guard lk(mu_);
    replies_[path] = std::move(r);
  }
  void ServeSigned(const std::string& path, const std::string& body) { Serve(path, {200, body, key_.SignB64(body)}); }
  int Gets(const std::string& path) {
    std::lock_guard lk(mu_);
    return gets_[path];
  }
  size_t Refreshes() {
    std::lock_guard lk(mu_);
    return refreshBodies_.size();
  }
  bool Logged(std::string_view text) { return LogCount(text) > 0; }
  int LogCount(std::string_view text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : logs_) n += l.find(text) != std::string::npos;
    return n;
  }

  store::DNSFeed Feed(int64_t id) {
    for (auto& f : st_->LoadIntent(Ctx{}).DNSFeeds) {
      if (f.ID == id) return f;
    }
    ADD_FAILURE() << "no feed " << id;
    return {};
  }
  std::string Meta(const std::string& key) { return st_->GetMetaOr(key, "(missing)"); }
  std::string Blocklist() { return fs::ReadFile(filterDir_ + "/blocklist.txt").value_or("(missing)"); }
  std::string Cache(int64_t id) { return fs::ReadFile(feeds_->cachePath(id)).value_or("(missing)"); }
  void WriteCache(int64_t id, const std::string& text) {
    fs::MakeDirs(filterDir_ + "/cache");
    fs::WriteFileAtomic(feeds_->cachePath(id), text);
  }

  brx::testing::TempDir dir_;
  std::unique_ptr<store::Store> st_;
  std::string filterDir_;
  brx::testing::LoopbackServer srv_;
  TestKey key_, other_;
  std::shared_ptr<FeedIndex> index_ = std::make_shared<FeedIndex>();
  std::shared_ptr<dnsset::Set> set_ = std::make_shared<dnsset::Set>();
  std::unique_ptr<DNSFeeds> feeds_;

  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> gets_;
  std::vector<std::string> refreshBodies_;
  std::vector<std::string> refreshAuth_;
  std::vector<std::string> logs_;
};

}  // namespace brx::workers::testing
