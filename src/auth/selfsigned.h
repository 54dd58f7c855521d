// TLS by default: a self-signed certificate for the management listeners, made once when
// the data directory holds no certificate pair yet.
#pragma once

#include <string>

namespace brx::auth {

enum class CertOutcome { kCreated, kPresent };

struct SelfSignedPaths {
  std::string dir;   // <dataDir>/tls
  std::string cert;  // <dataDir>/tls/cert.pem
  std::string key;   // <dataDir>/tls/key.pem
};
SelfSignedPaths TLSPaths(const std::string& dataDir);

// When <dataDir>/tls/cert.pem and key.pem are both present, leaves them alone (kPresent).
// When both are missing, writes a fresh pair (kCreated): an ECDSA P-256 key (0600) and a
// certificate valid for 10 years whose subject alternative names are the host name,
// localhost, 127.0.0.1 and ::1, in a 0700 "tls" directory. The pair appears at once or not
// at all. When only one half is present it is the operator's and stays untouched: throws
// brx::Error naming the missing half. Other failures throw brx::Error too.
CertOutcome EnsureSelfSignedCert(const std::string& dataDir);

}  // namespace brx::auth
