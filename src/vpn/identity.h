// The box's WireGuard identity and the start-up housekeeping of pairing: the key pair is
// made once, at the first start, and windows an earlier run left open are closed.
#pragma once

#include "common/ctx.h"
#include "common/log.h"
#include "common/part.h"
#include "store/store.h"

namespace brx::vpn {

// Makes vpn_identity row 1 (fresh key pair, port 51820, off) when there is none. Failures
// are logged and leave the box without an identity; start-up goes on either way.
void EnsureIdentity(const Ctx& ctx, store::Store& st, const LogFn& log);

// Marks every 'open' pairing row expired: the code of a window lives only in the memory
// of the run that opened it. Logs the count, or the failure; never throws.
void ExpireStalePairing(const Ctx& ctx, store::Store& st, const LogFn& log);

// The part "pairing": EnsureIdentity, then ExpireStalePairing, with the part's log.
Service IdentityPart(store::Store& st);

}  // namespace brx::vpn
