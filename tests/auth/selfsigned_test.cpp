/*
 * Tests EnsureSelfSignedCert, which makes a certificate and key under the TLS directory that
 * TLSPaths derives from a data directory. A first call creates the pair with a 0700 directory and
 * a 0600 key, and OpenSSL must load it and find the key matching the certificate. A later call
 * reports kPresent and leaves both files as they were. A certificate without its key raises an
 * Error that names key.pem and writes nothing.
 */
#include "auth/selfsigned.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>

#include "common/error.h"
#include "common/fsutil.h"
#include "support/tempdir.h"

namespace brx::auth {
namespace {

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Masks off the file-type bits, leaving only the permission bits, so the result compares
  // directly with 0700 or 0600. When stat fails, the EXPECT reports it and the function returns 0.
  return st.st_mode & 07777;
}

void ExpectPairLoads(const SelfSignedPaths& p) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, p.cert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, p.key.c_str(), SSL_FILETYPE_PEM), 1);
  // Succeeds only when the loaded key is the private half of the certificate's public key.
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  SSL_CTX_free(ctx);
}

TEST(SelfSigned, CreatesAPrivatePairThatLoads) {
  testing::TempDir tmp;
  std::string data = tmp.File("data");
  EXPECT_EQ(EnsureSelfSignedCert(data), CertOutcome::kCreated);
  auto p = TLSPaths(data);
  EXPECT_EQ(ModeOf(p.dir), 0700u);
  EXPECT_EQ(ModeOf(p.key), 0600u);
  ExpectPairLoads(p);

  FILE* f = std::fopen(p.cert.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  // The certificate has to cover both the localhost name and the IPv4 loopback address.
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  int days = 0, secs = 0;
  // A null start time means "now", so days counts what is left before expiry; at least 3650 days
  // is about ten years.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(x)), 1);
  EXPECT_GE(days, 3650);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(x)), 0);
  X509_free(x);
  // Nothing but the pair is left behind in the data directory.
  auto it = std::filesystem::directory_iterator(data);
  // The one entry is the TLS directory, so no temporary file is left beside it.
  EXPECT_EQ(std::distance(begin(it), end(it)), 1);
}

TEST(SelfSigned, ASecondCallLeavesThePairUntouched) {
  testing::TempDir tmp;
  ASSERT_EQ(EnsureSelfSignedCert(tmp.path()), CertOutcome::kCreated);
  auto p = TLSPaths(tmp.path());
  auto cert = fs::ReadFile(p.cert), key = fs::ReadFile(p.key);
  // Compares file contents byte for byte, so a rewrite with new keys would fail even though the
  // paths stay the same.
  EXPECT_EQ(EnsureSelfSignedCert(tmp.path()), CertOutcome::kPresent);
  EXPECT_EQ(fs::ReadFile(p.cert), cert);
  EXPECT_EQ(fs::ReadFile(p.key), key);
}

TEST(SelfSigned, AnOperatorsHalfPairIsLeftAloneWithAnError) {
  testing::TempDir tmp;
  auto p = TLSPaths(tmp.path());
  fs::MakeDirs(p.dir, 0755);
  fs::WriteFileAtomic(p.cert, "operator's certificate\n");
  try {
    EnsureSelfSignedCert(tmp.path());
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("key.pem"), std::string::npos) << e.what();
  }
  EXPECT_EQ(fs::ReadFile(p.cert), "operator's certificate\n");
  // Neither half of the operator's files is touched: the certificate keeps its text and no key is
  // added.
  EXPECT_FALSE(fs::Exists(p.key));
}

TEST(SelfSigned, FillsAnExistingTLSDirectory) {
  // Each run pre-creates the directory as 0755, with or without an unrelated file; the call still
  // fills it, narrows it to 0700 and leaves the other file alone.
  for (bool withOtherFile : {false, true}) {
    testing::TempDir tmp;
    auto p = TLSPaths(tmp.path());
    fs::MakeDirs(p.dir, 0755);
    if (withOtherFile) fs::WriteFileAtomic(p.dir + "/README", "x");
    EXPECT_EQ(EnsureSelfSignedCert(tmp.path()), CertOutcome::kCreated);
    EXPECT_EQ(ModeOf(p.dir), 0700u);
    EXPECT_EQ(ModeOf(p.key), 0600u);
    ExpectPairLoads(p);
    if (withOtherFile) {
      EXPECT_EQ(fs::ReadFile(p.dir + "/README"), "x");
    }
  }
}

}  // namespace
}  // namespace brx::auth
