/*
 * Serves the console's embedded files. ConsoleHandler captures the tree and its index.html; for
 * each request it strips the query, maps the path to a name in the tree, and answers with that
 * file's bytes and the content type its suffix picks from kMime. A name that matches no file, not
 * even as a directory holding index.html, gets the entry page.
 */
#include "mgmt/console.h"

#include <utility>

#include <array>

namespace brx::mgmt {

namespace {

struct Mime {
  std::string_view ext, type;
};
// Names are matched by suffix, first entry first; a name that matches none falls back to
// application/octet-stream.
constexpr auto kMime = std::to_array<Mime>({
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".txt", "text/plain; charset=utf-8"},
    {".map", "application/json"},
});

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void serveFile(Response& res, std::string_view name, std::string_view body) {
  res.result(http::status::ok);
  res.set(http::field::content_type, ContentTypeFor(name));
  // For HEAD the server keeps the length and drops the body.
  res.body().assign(body.data(), body.size());
}

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  for (const auto& m : kMime)
    if (endsWith(name, m.ext)) return std::string(m.type);
  return "application/octet-stream";
}

const Files& EmbeddedConsole() { return BuiltConsoleFiles(); }

std::optional<FileHandler> ConsoleHandler(const Files& files) {
  auto index = files.find("index.html");
  if (index == files.end()) return std::nullopt;
  const std::string_view entry = index->second;
  // Captures files by reference, so the tree must outlive the handler.
  return FileHandler([&files, entry](const Request& req, Response& res) {
    std::string_view path = Target(req);
    path = path.substr(0, path.find('?'));
    // Answers /index.html with a 301 to ./ instead of serving it.
    if (path == "/index.html") {
      res.result(http::status::moved_permanently);
      res.set(http::field::location, "./");
      return;
    }
    // Drops the first character: /assets/a.js becomes assets/a.js. A bare / becomes an empty name,
    // which ends at the entry page below.
    std::string name(path.substr(path.empty() ? 0 : 1));
    if (!name.empty() && name.back() == '/') name += "index.html";
    if (auto it = files.find(name); it != files.end()) return serveFile(res, it->first, it->second);
    // A directory named without its trailing slash, such as docs, is served from docs/index.html.
    if (auto it = files.find(name + "/index.html"); it != files.end()) return serveFile(res, it->first, it->second);
    serveFile(res, "index.html", entry);
  });
}

}  // namespace brx::mgmt
