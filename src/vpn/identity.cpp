/*
 * Startup work for pairing: makes sure the box has a WireGuard key pair and closes pairing windows
 * left open by an earlier run. Both functions log every failure and return normally instead of
 * throwing, so a store or key-generation error never stops startup.
 */
#include "vpn/identity.h"

#include <fmt/format.h>

#include "store/peers.h"
#include "vpn/pairing.h"

namespace brx::vpn {

void EnsureIdentity(const Ctx& ctx, store::Store& st, const LogFn& log) {
  bool have = false;
  try {
    have = store::HasVPNIdentity(st);
  } catch (const std::exception&) {
    have = false;  // an unreadable count is treated as no identity; the insert below ignores a row
  }
  if (have) return;
  Keypair kp;
  try {
    kp = GenerateKeypair();
  } catch (const std::exception& e) {
    log(fmt::format("identity keygen error: {}", e.what()));
    return;
  }
  // The insert reports how many rows it added, which separates a new identity from one that
  // already existed when the count could not be read.
  int inserted = 0;
  try {
    inserted = store::CreateVPNIdentity(ctx, st, kp.private_key, kp.public_key);
  } catch (const std::exception& e) {
    log(fmt::format("identity persist error: {}", e.what()));
    return;
  }
  if (inserted == 0) return;  // the row was there after all (the count could not be read)
  // Only the first 16 characters of the public key are logged.
  log(fmt::format("generated WireGuard identity (public key: {}…)", kp.public_key.substr(0, 16)));
}

void ExpireStalePairing(const Ctx& ctx, store::Store& st, const LogFn& log) {
  int changed = 0;
  try {
    changed = store::ExpireOpenPairingWindows(ctx, st);
  } catch (const std::exception& e) {
    log(fmt::format("[pairing] expiring stale windows: {}", e.what()));
    return;
  }
  if (changed > 0) log(fmt::format("[pairing] closed {} pairing window(s) left open by a previous run", changed));
}

// The start function captures st by reference, so the store must outlive the returned Service.
Service IdentityPart(store::Store& st) {
  return Service{.name = "pairing", .start = [&st](const Ctx& c, const LogFn& log) {
                   EnsureIdentity(c, st, log);
                   ExpireStalePairing(c, st, log);
                 }};
}

}  // namespace brx::vpn
