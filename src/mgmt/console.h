// The console file server: the console's built files, embedded in the program, served with
// the content type of their extension; any path that names no file gets the entry page, so
// the console's own routes (/dashboard/rules) load it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mgmt/http.h"

namespace brx::mgmt {

// Path inside the tree (no leading "/", "assets/index.js") to the file's bytes.
using Files = std::map<std::string, std::string_view, std::less<>>;
using FileHandler = std::function<void(const Request&, Response&)>;

// The console's files as built into this program; empty in a build without the console.
const Files& EmbeddedConsole();

// Defined by the source the build generates from web/dist (empty when it was not built).
const Files& BuiltConsoleFiles();

// The content type served for a file name.
std::string ContentTypeFor(std::string_view name);

// The file server over files (which must outlive it); nullopt when the tree has no entry page to serve.
std::optional<FileHandler> ConsoleHandler(const Files& files);

}  // namespace brx::mgmt
