#include "workers/filterserver.h"

#include "common/strings.h"

#include <httplib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"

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

// A descriptor shared by a reply and its content provider, closed with the last of them.
struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

void Serve(const std::string& root, const httplib::Request& req, httplib::Response& res) {
  const auto rel = Relative(req.path);
  if (!rel) {
    res.status = 400;
    res.set_content("400 bad request\n", "text/plain; charset=utf-8");
    return;
  }
  const std::filesystem::path full = rel->empty() ? std::filesystem::path(root) : std::filesystem::path(root) / *rel;
  // Everything about a file is taken from the descriptor opened here: a compile that moves
  // a new blocklist over the name meanwhile must not pair the old bytes with the new size.
  auto fd = std::make_shared<OpenFile>(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd->fd < 0) {
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    res.status = missing ? 404 : 403;
    res.set_content(missing ? "404 page not found\n" : "403 Forbidden\n", "text/plain; charset=utf-8");
    return;
  }
  if (::fstat(fd->fd, &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (req.path.back() != '/') {
      res.set_redirect(req.path + "/", 301);
      return;
    }
    res.set_content(Listing(full), "text/html; charset=utf-8");
    return;
  }
  const std::string type =
      full.extension() == ".txt" ? "text/plain; charset=utf-8" : "application/octet-stream";
  // Streamed in pieces: a compiled blocklist can be far larger than a reply buffer.
  res.set_content_provider(static_cast<size_t>(st.st_size), type,
                           [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                             static constexpr size_t kPiece = 64u << 10;
                             std::vector<char> buf(std::min(length, kPiece));
                             const ssize_t got =
                                 ::pread(fd->fd, buf.data(), buf.size(), static_cast<off_t>(offset));
                             if (got <= 0) return false;
                             return sink.write(buf.data(), static_cast<size_t>(got));
                           });
}

}  // namespace

struct FilterServer::Runner {
  std::thread thread;
};

FilterServer::FilterServer(std::string dir) : dir_(std::move(dir)) {}

FilterServer::~FilterServer() { Stop(); }

int FilterServer::Start(const std::string& host, int port) {
  if (svr_) throw Error("filter server: already started");
  auto svr = std::make_unique<httplib::Server>();
  // The library's default SO_REUSEPORT would let a second process share the port silently.
  svr->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const std::string root = dir_;
  svr->Get(R"(/.*)", [root](const httplib::Request& req, httplib::Response& res) { Serve(root, req, res); });
  int bound = port;
  if (port == 0) {
    bound = svr->bind_to_any_port(host);
  } else if (!svr->bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) throw Error(fmt::format("listen tcp {}:{}: bind failed", host, port));
  svr_ = std::move(svr);
  run_ = std::make_unique<Runner>();
  run_->thread = std::thread([s = svr_.get()] { s->listen_after_bind(); });
  // stop() does nothing until the accept loop runs, so wait for it before handing out.
  for (int i = 0; i < 5000 && !svr_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void FilterServer::Stop() {
  if (!svr_) return;
  svr_->stop();
  if (run_ && run_->thread.joinable()) run_->thread.join();
  run_.reset();
  svr_.reset();
}

}  // namespace brx::workers
