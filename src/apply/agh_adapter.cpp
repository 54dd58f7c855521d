/*
 * Supplies the AGHControl the apply pass uses: each request builds an agh::Client from the control
 * credential and the base address and sends GET, POST or PUT, throwing on any other method. The
 * credential is fetched from the store on first use, under a mutex, and kept for the object's
 * lifetime.
 */
#include "apply/agh_adapter.h"

#include <mutex>
#include <utility>

#include "agh/client.h"
#include "agh/credential.h"
#include "common/error.h"

namespace brx::apply {

namespace {

class ClientControl : public AGHControl {
 public:
  ClientControl(store::Store& st, std::string base) : st_(st), base_(std::move(base)) {}

  render::AGHAuth ConfigAuth(const Ctx&) override {
    const agh::ControlCredential& c = credential();
    return {c.user, c.password_hash};
  }

  HTTPReply Request(const Ctx& ctx, std::string_view method, std::string_view path,
                    const std::optional<std::string>& json_body, std::chrono::milliseconds timeout) override {
    agh::Client client(credential(), base_);
    agh::Reply r;
    if (method == "GET")
      r = client.Get(ctx, path, timeout);
    else if (method == "POST")
      r = client.Post(ctx, path, json_body.value_or("null"), timeout);
    else if (method == "PUT")
      r = client.Put(ctx, path, json_body.value_or("null"), timeout);
    else
      throw Error("agh control: unsupported method " + std::string(method));
    return {r.status, std::move(r.body)};
  }

 private:
  const agh::ControlCredential& credential() {
    std::lock_guard lk(mu_);
    // The lock makes concurrent first calls fetch the credential once; the returned reference
    // stays valid because cred_ is set once and never reset.
    if (!cred_) cred_ = agh::EnsureControlCredential(st_);
    return *cred_;
  }

  store::Store& st_;
  const std::string base_;
  std::mutex mu_;
  std::optional<agh::ControlCredential> cred_;
};

}  // namespace

std::shared_ptr<AGHControl> NewAGHControl(store::Store& st, std::string base) {
  return std::make_shared<ClientControl>(st, std::move(base));
}

}  // namespace brx::apply
