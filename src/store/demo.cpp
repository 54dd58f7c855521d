#include "store/demo.h"

#include "common/error.h"

namespace brx::store {

namespace {

// Demo addresses come from the documentation range 203.0.113.0/24. The WAN rows are
// upserted in place: INSERT OR REPLACE would delete the row first, and the foreign key
// would take every port forward of that address with it.
constexpr const char* kDemoStatements[] = {
    "INSERT INTO wan_ip(id,address,prefix,gateway,is_primary) VALUES(1,'203.0.113.10',24,'203.0.113.1',1) "
    "ON CONFLICT(id) DO UPDATE SET address=excluded.address,prefix=excluded.prefix,gateway=excluded.gateway,"
    "is_primary=excluded.is_primary",
    "INSERT INTO wan_ip(id,address,prefix,gateway,is_primary) VALUES(2,'203.0.113.11',24,NULL,0) "
    "ON CONFLICT(id) DO UPDATE SET address=excluded.address,prefix=excluded.prefix,gateway=excluded.gateway,"
    "is_primary=excluded.is_primary",
    "INSERT OR REPLACE INTO lan_iface(id,address,prefix) VALUES(1,'10.10.0.1',24)",
    "INSERT OR REPLACE INTO port_forward(id,wan_ip_id,proto,wan_port,lan_host,lan_port,snat_consistent,enabled,note) "
    "VALUES(1,1,'tcp','443','10.10.0.20','443',0,1,'web')",
    "INSERT OR REPLACE INTO port_forward(id,wan_ip_id,proto,wan_port,lan_host,lan_port,snat_consistent,enabled,note) "
    "VALUES(2,2,'tcp','25','10.10.0.30','25',1,1,'mail')",
    "INSERT OR REPLACE INTO geoip_config(id,enabled,mode,direction) VALUES(1,1,'allow','inbound')",
    "INSERT OR IGNORE INTO geoip_country(cc,enabled) VALUES('IN',1)",
    "INSERT OR REPLACE INTO attack_protection(id,enabled,syn_cookies,syn_rate,newconn_rate,udp_rate,"
    "auto_block_minutes) VALUES(1,1,1,50,100,200,60)",
    "INSERT OR IGNORE INTO never_block(id,cidr,note) VALUES(1,'10.10.0.0/24','LAN')",
    // The placeholder hash is no Argon2id text, so no password ever verifies against it.
    "INSERT OR IGNORE INTO admin_user(id,username,pw_hash,totp_secret,totp_enabled,role,created_utc) "
    "VALUES(1,'admin','!',NULL,0,'admin',?)",
};

}  // namespace

void SeedDemo(Store& st, const Ctx& ctx) {
  const std::string now = nowUTC();
  st.WithTx(ctx, [&](Tx& tx) {
    for (const char* sql : kDemoStatements) {
      std::string_view text(sql);
      SqlArgs args;
      if (text.find('?') != std::string_view::npos) args.push_back(now);
      try {
        tx.Exec(text, args);
      } catch (const std::exception& e) {
        Rethrow(text, e);
      }
    }
  });
}

}  // namespace brx::store
