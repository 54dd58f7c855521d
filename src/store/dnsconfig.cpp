/*
 * Single UPDATEs of dns_config row 1; when that row is missing they change nothing.
 */
#include "store/dnsconfig.h"

namespace brx::store {

void SetGlobalSafeSearch(SqlRunner& db, int64_t on) {
  db.Exec("UPDATE dns_config SET safe_search=? WHERE id=1", {on});
}

void SetGlobalParental(SqlRunner& db, int64_t on) { db.Exec("UPDATE dns_config SET parental=? WHERE id=1", {on}); }

void AnswerBlocksWithPage(SqlRunner& db, const std::string& ip) {
  db.Exec("UPDATE dns_config SET block_response='custom_ip', custom_block_ip=? WHERE id=1", {ip});
}

void StopAnsweringBlocksWithPage(SqlRunner& db) {
  // The block_response condition leaves any other answer mode as it was.
  db.Exec(
      "UPDATE dns_config SET block_response='nxdomain', custom_block_ip=NULL WHERE id=1 AND block_response='custom_ip'");
}

}  // namespace brx::store
