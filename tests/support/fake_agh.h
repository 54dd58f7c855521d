// A fake of AdGuard Home's control interface on a loopback port, shared by every test
// that talks to it. Every route wants the control account's Basic credential (401 without
// it, as the real one answers). The query log is built in: entries newest first, paged
// with limit and older_than, narrowed by search, with "oldest" in the reply. So are the
// statistics (GET /control/stats) and the service catalogue (GET
// /control/blocked_services/all), each a document a test may replace. Other routes are
// added with On() at any time, before or after Start.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "support/loopback_server.h"

namespace brx::testing {

class FakeAGH {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  struct Seen {
    std::string method;
    std::string path;
    std::map<std::string, std::string> params;
    bool authorized = false;
    std::string target;  // path and query string as sent
    std::string body;
  };

  FakeAGH(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {
    auto& h = srv_.Http();
    auto dispatch = [this](const Request& req, Response& res) { serve(req, res); };
    h.Get(".*", dispatch);
    h.Post(".*", dispatch);
    h.Put(".*", dispatch);
    h.Delete(".*", dispatch);
    On("GET", "/control/querylog", [this](const Request& req, Response& res) { queryLog(req, res); });
    On("GET", "/control/stats", [this](const Request&, Response& res) { document(stats_, res); });
    On("GET", "/control/blocked_services/all", [this](const Request&, Response& res) { document(services_, res); });
    srv_.Start();
  }

  std::string Base() const { return srv_.Base(); }
  // AdGuard Home gone: connections are refused from now on.
  void Stop() { srv_.Stop(); }

  // Adds or replaces a route ("GET", "/control/stats").
  void On(const std::string& method, const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    routes_[{method, path}] = std::move(h);
  }
  // A route answering a fixed status and body.
  void Answer(const std::string& method, const std::string& path, int status, std::string body) {
    On(method, path, [status, body = std::move(body)](const Request&, Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // The next n requests (of any route) are answered with this status and body.
  void FailNext(int n, int status = 500, std::string body = "internal error") {
    std::lock_guard lk(mu_);
    failures_ = n;
    failStatus_ = status;
    failBody_ = std::move(body);
  }

  // The statistics document, in AdGuard Home's shape: counts, top lists of one-member
  // objects, per-time-unit lists. Members not given are zero or empty.
  static Json Stats(int64_t queries, int64_t blocked, Json topBlocked = Json::array(),
                    Json topQueried = Json::array(), Json topClients = Json::array()) {
    Json d = Json::object();
    d["time_units"] = "hours";
    d["num_dns_queries"] = queries;
    d["num_blocked_filtering"] = blocked;
    d["num_replaced_safebrowsing"] = 0;
    d["num_replaced_safesearch"] = 0;
    d["num_replaced_parental"] = 0;
    d["avg_processing_time"] = 0.0;
    d["top_queried_domains"] = std::move(topQueried);
    d["top_clients"] = std::move(topClients);
    d["top_blocked_domains"] = std::move(topBlocked);
    d["dns_queries"] = Json::array();
    d["blocked_filtering"] = Json::array();
    d["replaced_safebrowsing"] = Json::array();
    d["replaced_parental"] = Json::array();
    return d;
  }
  void SetStats(Json doc) {
    std::lock_guard lk(mu_);
    stats_ = std::move(doc);
  }
  // One service of the catalogue, as GET /control/blocked_services/all lists it.
  static Json Service(const std::string& id, const std::string& name, const std::string& group) {
    return Json{{"icon_svg", "PHN2Zy8+"}, {"id", id}, {"name", name}, {"rules", Json::array({"||" + id + ".com^"})},
                {"group_id", group}};
  }
  void SetServices(Json list) {
    std::lock_guard lk(mu_);
    services_["blocked_services"] = std::move(list);
  }

  // Query log entries. Push adds one as the newest.
  static Json Entry(const std::string& time, const std::string& client, const std::string& name,
                    const std::string& reason = "NotFilteredNotFound", const std::string& rule = "",
                    const std::string& type = "A") {
    Json e = Json::object();
    e["client"] = client;
    e["elapsedMs"] = "0.05";
    e["question"] = Json{{"class", "IN"}, {"name", name}, {"type", type}};
    e["reason"] = reason;
    e["rules"] = Json::array();
    if (!rule.empty()) e["rules"].push_back(Json{{"filter_list_id", 1}, {"text", rule}});
    e["status"] = "NOERROR";
    e["time"] = time;
    e["upstream"] = "127.0.0.1:5356";
    return e;
  }
  void Push(Json entry) {
    std::lock_guard lk(mu_);
    log_.insert(log_.begin(), std::move(entry));
  }
  void ClearLog() {
    std::lock_guard lk(mu_);
    log_.clear();
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t Count(const std::string& path) const {
    std::lock_guard lk(mu_);
    return size_t(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.path == path; }));
  }

 private:
  void serve(const Request& req, Response& res) {
    Handler h;
    {
      std::lock_guard lk(mu_);
      Seen s{req.method, req.path, {}, authorized(req), req.target, req.body};
      for (const auto& [k, v] : req.params) s.params[k] = v;
      seen_.push_back(s);
      if (!s.authorized) {
        res.status = 401;
        res.set_content("Unauthorized", "text/plain");
        return;
      }
      if (failures_ > 0) {
        --failures_;
        res.status = failStatus_;
        res.set_content(failBody_, "text/plain");
        return;
      }
      auto it = routes_.find({req.method, req.path});
      if (it == routes_.end()) {
        res.status = 404;
        res.set_content("404 page not found", "text/plain");
        return;
      }
      h = it->second;
    }
    h(req, res);
  }

  bool authorized(const Request& req) const {
    return req.get_header_value("Authorization") == "Basic " + Base64Encode(user_ + ":" + password_);
  }

  // Entries strictly older than older_than (compared as instants, as AdGuard Home does),
  // at most limit, newest first; "oldest" is the time of the last one returned.
  void queryLog(const Request& req, Response& res) {
    size_t limit = 500;
    if (req.has_param("limit")) limit = std::stoul(req.get_param_value("limit"));
    std::optional<SysTime> olderThan;
    if (req.has_param("older_than") && !req.get_param_value("older_than").empty()) {
      olderThan = ParseRFC3339(req.get_param_value("older_than"));
      if (!olderThan) {
        res.status = 400;
        res.set_content("bad older_than", "text/plain");
        return;
      }
    }
    // AdGuard Home's search: the text anywhere in the name or the client.
    const std::string search = req.has_param("search") ? req.get_param_value("search") : "";
    auto matches = [&](const Json& e) {
      return search.empty() || e["question"]["name"].get<std::string>().find(search) != std::string::npos ||
             e["client"].get<std::string>().find(search) != std::string::npos;
    };
    Json data = Json::array();
    {
      std::lock_guard lk(mu_);
      for (const auto& e : log_) {
        if (data.size() >= limit) break;
        if (olderThan && !(*ParseRFC3339(e["time"].get<std::string>()) < *olderThan)) continue;
        if (!matches(e)) continue;
        data.push_back(e);
      }
    }
    Json doc = Json::object();
    doc["data"] = data;
    doc["oldest"] = data.empty() ? "" : data.back()["time"];
    res.set_content(MarshalJSON(doc), "application/json");
  }

  void document(const Json& doc, Response& res) {
    std::string text;
    {
      std::lock_guard lk(mu_);
      text = MarshalJSON(doc);
    }
    res.set_content(text, "application/json");
  }

  std::string user_, password_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<Json> log_;  // newest first
  Json stats_ = Stats(0, 0);
  Json services_ = Json{{"blocked_services", Json::array({Service("youtube", "YouTube", "video"),
                                                          Service("tiktok", "TikTok", "social_network")})},
                        {"groups", Json::array({Json{{"id", "video"}}, Json{{"id", "social_network"}}})}};
  std::vector<Seen> seen_;
  int failures_ = 0;
  int failStatus_ = 500;
  std::string failBody_;
  LoopbackServer srv_;  // last: stops before the state its handlers use goes
};

}  // namespace brx::testing
