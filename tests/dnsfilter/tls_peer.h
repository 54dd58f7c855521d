// A DNS-over-TLS resolver for tests and benchmarks: certificates from a throw-away CA made
// here, and a small blocking TLS server answering length-framed queries with the marked
// answer of dns_peer.h. It can hold an answer back until the next query is answered (answers
// out of order) and close a connection instead of answering (a resolver dropping it).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dns_peer.h"

namespace brx::dnsfilter::testpeer {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

inline Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) throw std::runtime_error("key generation failed");
  return k;
}

inline std::string Pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// A certificate for subject, signed by issuer (itself when issuer is null: a CA). san is the
// subjectAltName text ("DNS:dns.test,IP:127.0.0.53"); empty for a CA.
inline Cert MakeCert(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const std::string& san) {
  static std::atomic<long> serial{1};
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("certificate extension " + value);
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!issuer) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, san);
  }
  if (!X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256())) throw std::runtime_error("signing failed");
  return c;
}

// A CA and what it signs.
struct TestCA {
  explicit TestCA(const std::string& name = "brx test CA") : cert(MakeCert(name, key.get(), nullptr, nullptr, "")) {}
  Key key = NewKey();
  Cert cert;
  std::string PemText() const { return Pem(cert.get()); }
};

// A server's identity: its key and certificate.
struct Identity {
  Key key;
  Cert cert;
};
inline Identity Issue(const TestCA& ca, const std::string& cn, const std::string& san) {
  Identity id{NewKey(), nullptr};
  id.cert = MakeCert(cn, id.key.get(), ca.cert.get(), ca.key.get(), san);
  return id;
}

struct TlsBehaviour {
  // A query whose first label is "held" is answered only after the next query's answer.
  bool hold = true;
  // The connection's n-th query (1-based) closes it instead of an answer; 0: never.
  int close_at_query = 0;
};

// A DNS-over-TLS server on an IPv4 address and port, a thread per connection.
class TlsResolver {
 public:
  TlsResolver(const Identity& id, uint32_t ipv4, uint16_t port) : TlsResolver(id, ipv4, port, TlsBehaviour{}) {}
  TlsResolver(const Identity& id, uint32_t ipv4, uint16_t port, TlsBehaviour b) : b_(b) {
    // OpenSSL writes to the socket with write(): an answer to a client that has gone would
    // end the whole test process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, id.key.get());
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ipv4);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("tls resolver: bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TlsResolver() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsResolver(const TlsResolver&) = delete;

  uint16_t Port() const { return port_; }
  int Connections() const { return connections_; }
  int Handshakes() const { return handshakes_; }
  int Queries() const { return queries_; }

 private:
  void Accept() {
    while (!stop_) {
      if (!Readable(fd_, std::chrono::milliseconds(50))) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  bool ReadExact(SSL* ssl, int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      if (SSL_pending(ssl) == 0) {
        while (!Readable(fd, std::chrono::milliseconds(50)))
          if (stop_) return false;
      }
      const int got = SSL_read(ssl, p, static_cast<int>(n));
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  static void Write(SSL* ssl, const Bytes& msg) {
    Bytes framed;
    Put16(framed, static_cast<uint16_t>(msg.size()));
    framed.insert(framed.end(), msg.begin(), msg.end());
    SSL_write(ssl, framed.data(), static_cast<int>(framed.size()));
  }

  void Serve(int fd) {
    // As resolvers do: without it the handshake's last small writes wait on delayed ACKs.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      std::vector<Bytes> held;
      for (int n = 1;; ++n) {
        uint8_t len[2];
        if (!ReadExact(ssl, fd, len, 2)) break;
        Bytes q(static_cast<size_t>(len[0] << 8 | len[1]));
        if (!ReadExact(ssl, fd, q.data(), q.size())) break;
        ++queries_;
        if (b_.close_at_query == n) break;
        const std::string first = q.size() > 13 ? std::string(q.begin() + 13, q.begin() + 13 + std::min<size_t>(q[12], q.size() - 13)) : "";
        if (b_.hold && first == "held") {
          held.push_back(MarkedAnswer(q));
          continue;
        }
        Write(ssl, MarkedAnswer(q));
        for (auto& h : held) Write(ssl, h);
        held.clear();
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  TlsBehaviour b_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, handshakes_{0}, queries_{0};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

}  // namespace brx::dnsfilter::testpeer
