// The integration settings the workers act on: where the audit trail is forwarded and
// where the nightly configuration export goes (integration_config row 1).
#pragma once

#include <optional>

#include "store/store.h"

namespace brx::store {

// SyslogEnabled, SyslogHost (NULL reads "") and SyslogPort; nullopt when the row is missing.
std::optional<IntegrationConfig> SyslogTarget(Store& st);
// ExportEnabled, ExportPath (NULL reads "") and ExportKeep; nullopt when the row is missing.
std::optional<IntegrationConfig> ExportSettings(Store& st);

}  // namespace brx::store
