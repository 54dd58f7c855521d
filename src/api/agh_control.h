// AdGuard Home's control API as the DNS areas call it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/ctx.h"
#include "common/json.h"
#include "store/store.h"

namespace brx::api {

class AGHControl {
 public:
  // base: the control address; empty: agh::kControlBase.
  AGHControl(store::Store& st, std::string base) : st_(st), base_(std::move(base)) {}
  // The body of a 200 (GET) or of a status below 300 (POST); other statuses and transport
  // failures throw brx::Error.
  std::string Get(const Ctx& ctx, const std::string& path) const;
  std::string Post(const Ctx& ctx, const std::string& path, const std::optional<Json>& body) const;

 private:
  store::Store& st_;
  std::string base_;
};

}  // namespace brx::api
