// The daemon's parts seen through the API's interfaces: each adapter only forwards.
#pragma once

#include <memory>

#include "api/hooks.h"
#include "api/sources.h"
#include "logstore/source.h"
#include "vpn/coordinator.h"
#include "workers/sampler.h"

namespace brx::api {
class Server;
}
namespace brx::store {
class Store;
}

namespace brx::daemon {

class PairingAdapter : public api::PairingService {
 public:
  explicit PairingAdapter(std::shared_ptr<vpn::Coordinator> c) : c_(std::move(c)) {}
  Joined Connect(const Ctx& ctx, const std::string& host, const std::string& code) override {
    auto j = c_->Connect(ctx, host, code);
    return {j.peer, j.fingerprint};
  }
  Window OpenWindow(const Ctx& ctx) override {
    auto w = c_->OpenWindow(ctx);
    return {w.code, w.fingerprintHint, w.expires};
  }
  Json Status(const Ctx& ctx) override { return c_->Status(ctx); }

 private:
  std::shared_ptr<vpn::Coordinator> c_;
};

class SamplerMetrics : public api::MetricsSource {
 public:
  explicit SamplerMetrics(std::shared_ptr<workers::Sampler> s) : s_(std::move(s)) {}
  Json Dashboard(const Ctx& ctx) override { return s_->Dashboard(ctx); }
  Json Metrics(const Ctx& ctx, const std::string& window) override { return s_->Metrics(ctx, window); }

 private:
  std::shared_ptr<workers::Sampler> s_;
};

// The log store as the API's LogSource; the time texts are read in logstore::LogAdapter.
class LogAdapter : public api::LogSource {
 public:
  explicit LogAdapter(const logstore::Store& logs) : a_(logs) {}
  std::unique_ptr<api::RowsReader> Export(const std::string& stream, const std::string& filter,
                                          const std::string& from, const std::string& to) override {
    return std::make_unique<Rows<false>>(a_.ReadExport(stream, filter, from, to));
  }
  Json Recent(const std::string& stream, const std::string& filter, int64_t limit, int64_t offset) override {
    return a_.Recent(stream, filter, limit, offset);
  }
  std::unique_ptr<api::RowsReader> Search(const std::string& stream, const std::string& filter,
                                          const std::string& from, const std::string& to, int64_t limit) override {
    return std::make_unique<Rows<true>>(a_.ReadSearch(stream, filter, from, to, limit));
  }

 private:
  // The store's reader in its JSON or its CSV form.
  template <bool JSON>
  struct Rows : api::RowsReader {
    explicit Rows(std::unique_ptr<logstore::SearchReader> reader) : r(std::move(reader)) {}
    bool Next(std::string& out, size_t upTo) override { return JSON ? r->AppendJSON(out, upTo) : r->AppendCSV(out, upTo); }
    int64_t Count() const override { return r->Count(); }
    std::unique_ptr<logstore::SearchReader> r;
  };

  logstore::LogAdapter a_;
};

// The API's log source over logs and the two storage hooks: the store's figures, and
// relocation, which records the new place as logs_dir once the files stand there.
api::LogsHooks LogRoutes(logstore::Store& logs, store::Store& st);

}  // namespace brx::daemon
