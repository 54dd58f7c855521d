#include "vpn/identity.h"

#include <fmt/format.h>

#include "vpn/pairing.h"

namespace brx::vpn {

void EnsureIdentity(const Ctx& ctx, store::Store& st, const LogFn& log) {
  int64_t count = 0;
  try {
    auto row = st.DB().QueryRow("SELECT COUNT(*) FROM vpn_identity WHERE id=1");
    if (row) count = store::AsInt((*row)[0]);
  } catch (const std::exception&) {
    count = 0;  // an unreadable count is treated as no identity; the insert below ignores a row
  }
  if (count > 0) return;
  Keypair kp;
  try {
    kp = GenerateKeypair();
  } catch (const std::exception& e) {
    log(fmt::format("identity keygen error: {}", e.what()));
    return;
  }
  int inserted = 0;
  try {
    st.WithTx(ctx, [&](store::Tx& tx) {
      inserted = tx.Exec("INSERT OR IGNORE INTO vpn_identity(id,private_key,public_key,listen_port,enabled,topology,is_hub) "
              "VALUES(1,?,?,51820,0,'hub_spoke',0)",
              {kp.private_key, kp.public_key});
    });
  } catch (const std::exception& e) {
    log(fmt::format("identity persist error: {}", e.what()));
    return;
  }
  if (inserted == 0) return;  // the row was there after all (the count could not be read)
  log(fmt::format("generated WireGuard identity (public key: {}…)", kp.public_key.substr(0, 16)));
}

void ExpireStalePairing(const Ctx& ctx, store::Store& st, const LogFn& log) {
  int changed = 0;
  try {
    st.WithTx(ctx, [&](store::Tx& tx) { changed = tx.Exec("UPDATE vpn_pairing SET state='expired' WHERE state='open'"); });
  } catch (const std::exception& e) {
    log(fmt::format("[pairing] expiring stale windows: {}", e.what()));
    return;
  }
  if (changed > 0) log(fmt::format("[pairing] closed {} pairing window(s) left open by a previous run", changed));
}

}  // namespace brx::vpn
