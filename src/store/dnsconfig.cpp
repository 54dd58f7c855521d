#include "store/dnsconfig.h"

namespace brx::store {

void SetGlobalSafeSearch(Store& st, int64_t on) {
  st.DB().Exec("UPDATE dns_config SET safe_search=? WHERE id=1", {on});
}

void SetGlobalParental(Store& st, int64_t on) { st.DB().Exec("UPDATE dns_config SET parental=? WHERE id=1", {on}); }

void AnswerBlocksWithPage(Store& st, const std::string& ip) {
  st.DB().Exec("UPDATE dns_config SET block_response='custom_ip', custom_block_ip=? WHERE id=1", {ip});
}

void StopAnsweringBlocksWithPage(Store& st) {
  st.DB().Exec(
      "UPDATE dns_config SET block_response='nxdomain', custom_block_ip=NULL WHERE id=1 AND block_response='custom_ip'");
}

}  // namespace brx::store
