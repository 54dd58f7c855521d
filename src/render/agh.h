// AdGuard Home: its whole YAML configuration file and the user-rule lines the control
// sync pushes. Pure functions of the intent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "store/intent.h"

namespace brx::render {

// The one control-interface account written into the file. An empty user leaves the
// users list empty (the render command, which has no credential to show).
struct AGHAuth {
  std::string user;
  std::string password_hash;  // bcrypt
};

// The YAML document. bind_addrs are the LAN addresses to listen on besides 127.0.0.1;
// anything that is not an IPv4 address is left out with a log line (an empty entry stays
// as '' so the render command shows an unset LAN address as it is).
std::string AGHConfig(const store::Intent& in, const std::vector<std::string>& bind_addrs, const AGHAuth& auth = {},
                      const LogFn& log = {});

// The LAN addresses an apply binds to: the LAN address when set, then every enabled LAN
// subnet's address, in list order.
std::vector<std::string> AGHBindAddrs(const store::Intent& in);

// The DNS rules handed in order to a function (the intent's list, or the store's rows).
using RuleFeed = std::function<void(const std::function<void(const store::DNSRule&)>&)>;
// The enabled rules of feed as AdGuard Home rule lines, then the intent's hybrid blocks,
// each handed to line as it is made (the intent gives the clients the rules name).
void EachAGHUserRule(const store::Intent& in, const RuleFeed& rules, const LogFn& log,
                     const std::function<void(std::string_view)>& line);
// The enabled DNS rules of the intent as AdGuard Home rule lines, then the hybrid blocks.
std::vector<std::string> AGHUserRules(const store::Intent& in, const LogFn& log = {});

// One rule line, or "" when the rule gives none (empty pattern, control characters).
std::string aghUserRule(const store::DNSRule& r);

}  // namespace brx::render
