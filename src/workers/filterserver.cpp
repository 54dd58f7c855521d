#include "workers/filterserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/strings.h"
#include "mgmt/http_server.h"

namespace brx::workers {

namespace {

// The request path as a path below the served directory; nullopt for anything that would
// leave it.
std::optional<std::string> Relative(const std::string& urlPath) {
  if (urlPath.empty() || urlPath.front() != '/' || urlPath.find('\0') != std::string::npos) return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i <= urlPath.size()) {
    size_t j = urlPath.find('/', i);
    if (j == std::string::npos) j = urlPath.size();
    const std::string seg = urlPath.substr(i, j - i);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    i = j + 1;
  }
  return out;
}

std::string PathEscape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (e.is_directory(ec)) n += '/';
    names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& n : names) body += "<a href=\"" + PathEscape(n) + "\">" + EscapeHTML(n) + "</a>\n";
  body += "</pre>\n";
  return body;
}

namespace http = mgmt::http;

void textReply(mgmt::Response& res, http::status st, const char* body) {
  res.result(st);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = body;
}

class FileHandler : public mgmt::Handler {
 public:
  explicit FileHandler(std::string root) : root_(std::move(root)) {}

  // Only GET and HEAD, which carry no body.
  std::size_t BodyLimit(const mgmt::RequestHeader&) const override { return 0; }

  void Serve(const Ctx&, const mgmt::Request& req, const mgmt::Peer&, mgmt::Response& res) override {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.set(http::field::allow, "GET, HEAD");
      return textReply(res, http::status::method_not_allowed, "405 method not allowed\n");
    }
    const std::string_view target = mgmt::Target(req);
    const std::string_view rawPath = target.substr(0, target.find('?'));
    const std::string path = mgmt::PercentDecode(rawPath);
    const auto rel = Relative(path);
    if (!rel) return textReply(res, http::status::bad_request, "400 bad request\n");
    const std::filesystem::path full = rel->empty() ? std::filesystem::path(root_) : std::filesystem::path(root_) / *rel;
    // Everything about a file is taken from the descriptor opened here: a compile that moves
    // a new blocklist over the name meanwhile must not pair the old bytes with the new size.
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      const bool missing = errno == ENOENT || errno == ENOTDIR;
      return textReply(res, missing ? http::status::not_found : http::status::forbidden,
                       missing ? "404 page not found\n" : "403 Forbidden\n");
    }
    boost::beast::file file;
    file.native_handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)))
      return textReply(res, http::status::not_found, "404 page not found\n");
    if (S_ISDIR(st.st_mode)) {
      if (path.back() != '/') {
        res.result(http::status::moved_permanently);
        res.set(http::field::location, std::string(rawPath) + "/");
        return;
      }
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = Listing(full);
      return;
    }
    res.set(http::field::content_type, full.extension() == ".txt" ? "text/plain; charset=utf-8" : "application/octet-stream");
    // Streamed in pieces: a compiled blocklist can be far larger than a reply buffer.
    res.SendFile(std::move(file));
  }

 private:
  std::string root_;
};

}  // namespace

FilterServer::FilterServer(std::string dir) : dir_(std::move(dir)) {}

FilterServer::~FilterServer() { Stop(); }

int FilterServer::Start(const std::string& host, int port) {
  if (srv_) throw Error("filter server: already started");
  mgmt::ServerOptions opts;
  opts.host = host;
  opts.port = static_cast<unsigned short>(port);
  // A loopback reader or two (AdGuard Home, an operator's curl): a small server.
  opts.ioThreads = 1;
  opts.quickWorkers = 2;
  opts.slowWorkers = 1;
  opts.signInWorkers = opts.longReadWorkers = 0;
  // Every reader comes from loopback, so there is no per-address cap below the whole one: at
  // that the connection idle longest makes room instead of a reader being refused.
  opts.maxConns = 128;
  opts.maxConnsPerAddress = std::numeric_limits<std::size_t>::max();
  opts.headerTimeout = std::chrono::seconds(10);
  opts.idleTimeout = std::chrono::seconds(30);
  // A whole blocklist goes out within this, even to a slow reader.
  opts.writeTimeout = std::chrono::minutes(5);
  auto srv = std::make_unique<mgmt::HttpServer>(std::move(opts), std::make_shared<FileHandler>(dir_));
  srv->Start();
  srv_ = std::move(srv);
  return srv_->Port();
}

void FilterServer::Stop() {
  if (!srv_) return;
  srv_->Shutdown(std::chrono::seconds(1));
  srv_.reset();
}

}  // namespace brx::workers
