/*
 * Filesystem helpers: read a whole file into memory, replace a file by writing a temporary sibling
 * that is synced and then renamed over the target, create a chain of directories, test whether a
 * path exists, and decide whether a path names a protected system directory. The system-directory
 * check compares the lexically normalized path against one fixed table, then does the same with
 * its symlink-resolved form, so either spelling of a protected place is caught.
 */
#include "common/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.h"

namespace brx::fs {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  // Only bad() counts as a read failure, so an empty file gives an empty string rather than
  // nullopt.
  if (f.bad()) return std::nullopt;
  return ss.str();
}

void WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  auto fail = [&](const char* what) {
    throw Error("write " + path + ": " + what + ": " + std::strerror(errno));
  };
  // The temporary file sits next to the target, so rename stays within one filesystem and replaces
  // the target in one step. The pid keeps two processes writing the same path apart.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open");
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      // An interrupted write wrote nothing, so the same slice is retried.
      if (errno == EINTR) continue;
      // errno is saved because close and unlink may overwrite it before fail() formats the
      // message.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      fail("write");
    }
    off += static_cast<size_t>(w);
  }
  // fsync comes before rename so the new name never points at data that is still unwritten. close
  // is checked too, because it can report a failed write.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("sync");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("rename");
  }
}

void MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each pass extends cur by one component. For "/a/b" the passes make "/a" and then "/a/b".
    // Searching from pos + 1 keeps the leading slash from producing an empty prefix, and the last
    // pass, where find returns npos, takes the whole path.
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    // An existing entry (EEXIST) is accepted, so repeated calls and already-present parents
    // succeed.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      throw Error("mkdir " + cur + ": " + std::strerror(errno));
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

namespace stdfs = std::filesystem;

// Directories that hold the system itself: never a target, nor anything under the ones
// marked deep.
struct SystemDir {
  const char* path;
  bool deep;
};
const SystemDir kSystemDirs[] = {
    {"/", false},         {"/bin", true},      {"/boot", true},      {"/dev", true},     {"/etc", true},
    {"/home", false},     {"/lib", true},      {"/lib32", true},     {"/lib64", true},   {"/libx32", true},
    {"/media", false},    {"/mnt", false},     {"/opt", false},      {"/proc", true},    {"/root", false},
    {"/run", false},      {"/sbin", true},     {"/srv", false},      {"/sys", true},     {"/tmp", false},
    {"/usr", true},       {"/var", false},     {"/var/lib", false},  {"/var/log", false}, {"/var/tmp", false},
    {"/var/cache", false}, {"/var/spool", false}, {"/var/run", true}, {"/run/systemd", true},
};

bool listedSystemDir(const stdfs::path& p) {
  for (const auto& d : kSystemDirs) {
    // Equality catches every listed directory. Only deep entries also match what lies under them,
    // so /var/lib/app passes while /etc/app does not.
    if (p == d.path) return true;
    if (!d.deep) continue;
    const auto rel = p.lexically_relative(d.path);
    // For a path outside d the relative form starts with "..", and it is empty when one path is
    // relative and the other absolute. For example, /usrx against /usr gives "../usrx", so a
    // shared prefix alone does not match.
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

}  // namespace

bool IsSystemDirectory(const std::string& path) {
  auto p = stdfs::path(path).lexically_normal();
  if (!p.has_filename() && p != "/") p = p.parent_path();  // "a/b/" -> "a/b"
  // The lexical check runs first, so a protected path matches even when it does not exist.
  if (listedSystemDir(p)) return true;
  std::error_code ec;
  // weakly_canonical resolves symbolic links in the existing prefix, and resolves a relative path
  // against the working directory, so a link leading into /etc is caught. When resolution fails,
  // only the lexical answer stands.
  const auto real = stdfs::weakly_canonical(p, ec);
  return !ec && listedSystemDir(real);
}

}  // namespace brx::fs
