// Texts the service steps build themselves (the other services' texts come from render).
#pragma once

#include <string>

#include "store/intent.h"

namespace brx::apply {

// The SSH server drop-in for the password-login switch.
std::string SSHDropIn(bool password_login);

inline constexpr const char* kTrustAnchorNeutralised =
    "# neutralised by brx: the DNSSEC trust anchor is disabled by default\n";

}  // namespace brx::apply
