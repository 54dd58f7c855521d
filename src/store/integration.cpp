/*
 * Reads row 1 of integration_config in two column sets, one for the syslog forwarder and one for
 * the export, each nullopt when the row is missing.
 */
#include "store/integration.h"

namespace brx::store {

std::optional<IntegrationConfig> SyslogTarget(Store& st) {
  auto db = st.DB();
  auto r = db.QueryRow("SELECT syslog_enabled,syslog_host,syslog_port FROM integration_config WHERE id=1");
  if (!r) return std::nullopt;
  IntegrationConfig c;
  c.SyslogEnabled = AsInt((*r)[0]);
  c.SyslogHost = AsText((*r)[1]);
  c.SyslogPort = AsInt((*r)[2]);
  return c;
}

std::optional<IntegrationConfig> ExportSettings(Store& st) {
  auto db = st.DB();
  // Only export_path is wrapped in COALESCE.
  auto r = db.QueryRow("SELECT export_enabled,COALESCE(export_path,''),export_keep FROM integration_config WHERE id=1");
  if (!r) return std::nullopt;
  IntegrationConfig c;
  c.ExportEnabled = AsInt((*r)[0]);
  c.ExportPath = AsText((*r)[1]);
  c.ExportKeep = AsInt((*r)[2]);
  return c;
}

}  // namespace brx::store
