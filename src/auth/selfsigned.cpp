/*
 * Makes a P-256 key and a self-signed TLS server certificate and writes them under <dataDir>/tls,
 * unless the pair is already there. EnsureSelfSignedCert checks which halves exist and builds the
 * pair in memory with MakePair. When the tls directory is missing or empty, it renames a freshly
 * filled temporary directory into place; otherwise it writes the key and then the certificate
 * atomically beside the existing entries. OpenSSL objects are held in unique_ptrs with Deleter, so
 * every early Fail frees them. Fail and FailErrno turn OpenSSL's error queue or errno into
 * brx::Error.
 */
#include "auth/selfsigned.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

#include "auth/random.h"
#include "common/error.h"
#include "common/fsutil.h"

namespace brx::auth {
namespace {

// Lets unique_ptr release an OpenSSL object through that library's own free function.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Reports only the first queued OpenSSL error, then clears the queue so stale entries cannot show
// up in a later failure.
[[noreturn]] void Fail(const std::string& what) {
  char buf[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  throw Error("tls: " + what + ": " + buf);
}

[[noreturn]] void FailErrno(const std::string& what) {
  throw Error("tls: " + what + ": " + std::strerror(errno), ErrorKind::IO);
}

// The box's host name when it is a plain DNS name; it goes into an OpenSSL configuration
// string, so anything else (a comma would add names) is left out.
std::string DNSHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is held back so the buffer stays NUL-terminated even when the name is truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string h(buf);
  // 253 characters is the longest DNS name.
  if (h.empty() || h.size() > 253 || h == "localhost") return "";
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return "";
  return h;
}

void AddExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are both x because the certificate signs itself; the "hash" key identifier
  // reads x's public key, so that key must be set before AddExt runs.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) Fail("certificate extension " + value);
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

struct Pair {
  std::string cert_pem;
  std::string key_pem;
};

Pair MakePair() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("generate key");
  X509Ptr x(X509_new());
  // Version value 2 means an X.509 v3 certificate, which the extensions below need.
  if (!x || X509_set_version(x.get(), 2) != 1) Fail("new certificate");

  std::string serial = RandomBytes(16);
  serial[0] = static_cast<char>(serial[0] & 0x7f);  // positive, as RFC 5280 asks
  BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) Fail("serial number");

  // An hour of slack for a client whose clock runs a little behind; 3653 days is ten years.
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), 3653, 0, nullptr))
    Fail("validity");

  std::string host = DNSHostName();
  std::string cn = host.empty() ? "localhost" : host;
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key.get()) != 1)
    Fail("certificate name");

  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  if (!host.empty()) san = "DNS:" + host + "," + san;
  AddExt(x.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(x.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(x.get(), NID_ext_key_usage, "serverAuth");
  AddExt(x.get(), NID_subject_key_identifier, "hash");
  AddExt(x.get(), NID_subject_alt_name, san);
  // The certificate is signed only after every extension is added, since the signature covers
  // them.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) Fail("sign certificate");

  BIOPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  // The key is written unencrypted, with no cipher or passphrase.
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Fail("write PEM");
  return {BioText(cb.get()), BioText(kb.get())};
}

void WriteSynced(const std::string& path, const std::string& data, mode_t mode) {
  // O_EXCL refuses an existing file, so nothing already at path is overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) FailErrno("create " + path);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    // A write interrupted by a signal before any byte is written is retried; after a short write
    // the loop continues from off.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // errno is saved around close so the error reported is the write's.
      int e = errno;
      ::close(fd);
      errno = e;
      FailErrno("write " + path);
    }
    off += static_cast<size_t>(w);
  }
  // The umask reduces the mode given to open, so fchmod sets it exactly; fsync makes the data
  // durable before the file is used.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    FailErrno("sync " + path);
  }
  ::close(fd);
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: a directory that cannot be opened is not synced, and no error is raised.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool IsEmptyDir(const std::string& dir) {
  std::error_code ec;
  // Any filesystem error, or a path that is not a directory, counts as not empty.
  return std::filesystem::is_directory(dir, ec) && std::filesystem::is_empty(dir, ec) && !ec;
}

}  // namespace

SelfSignedPaths TLSPaths(const std::string& dataDir) {
  std::string dir = dataDir + "/tls";
  return {dir, dir + "/cert.pem", dir + "/key.pem"};
}

CertOutcome EnsureSelfSignedCert(const std::string& dataDir) {
  const SelfSignedPaths p = TLSPaths(dataDir);
  // The certificate counts 1 and the key counts 2: 3 means both are present, 0 neither, and 1 or 2
  // just one half.
  auto pairState = [&]() -> int { return int(fs::Exists(p.cert)) + 2 * int(fs::Exists(p.key)); };
  switch (pairState()) {
    case 3: return CertOutcome::kPresent;
    case 1: throw Error("tls: " + p.cert + " has no " + p.key + " beside it; leaving the pair alone");
    case 2: throw Error("tls: " + p.key + " has no " + p.cert + " beside it; leaving the pair alone");
    default: break;
  }
  fs::MakeDirs(dataDir, 0700);
  // The pair is built before the tls directory is touched, so a failure to build it leaves no
  // files behind.
  Pair pair = MakePair();

  if (!fs::Exists(p.dir) || IsEmptyDir(p.dir)) {
    // Both files go into a private directory that is renamed into place in one step (a
    // rename may replace an empty directory), so readers see the whole pair or nothing.
    std::string tmpl = dataDir + "/.tls-XXXXXX";
    if (!::mkdtemp(tmpl.data())) FailErrno("mkdtemp in " + dataDir);
    try {
      WriteSynced(tmpl + "/key.pem", pair.key_pem, 0600);
      WriteSynced(tmpl + "/cert.pem", pair.cert_pem, 0644);
      SyncDir(tmpl);
      if (::rename(tmpl.c_str(), p.dir.c_str()) != 0) {
        // Another process may have won the race with its own pair.
        if ((errno == ENOTEMPTY || errno == EEXIST) && pairState() == 3) {
          std::filesystem::remove_all(tmpl);
          return CertOutcome::kPresent;
        }
        FailErrno("rename " + tmpl + " to " + p.dir);
      }
    } catch (...) {
      // The temporary directory is removed on every failure, and the error is passed on.
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      throw;
    }
    // Syncing dataDir makes the rename itself durable.
    SyncDir(dataDir);
    return CertOutcome::kCreated;
  }

  // The tls directory already holds something else: write each half atomically beside it,
  // the key first, so the certificate (what readers test for) appears last.
  if (::chmod(p.dir.c_str(), 0700) != 0) FailErrno("chmod " + p.dir);
  fs::WriteFileAtomic(p.key, pair.key_pem, 0600);
  fs::WriteFileAtomic(p.cert, pair.cert_pem, 0644);
  SyncDir(p.dir);
  return CertOutcome::kCreated;
}

}  // namespace brx::auth
