// `brx set-password`: gives an account its Argon2id password hash, creating the account
// when it does not exist yet. The password comes from standard input so it never shows in
// the process list or the shell history (nor on the screen, from a terminal).
#include <cstdio>
#include <string>

#include "auth/password.h"
#include "cmd/brx/commands.h"
#include "cmd/brx/password_input.h"
#include "common/ctx.h"
#include "store/accounts.h"

namespace brx::cmd {

int CmdSetPassword(const Args& args) {
  const std::string user = args.flagVal("--user", "admin");
  // The command line took only admin or readonly for --role.
  const std::string role = args.flagVal("--role", "admin");
  std::string password;
  try {
    password = ReadNewPassword(user);
  } catch (const std::exception& e) {
    PrintFailure("set-password:", e.what());
    return 1;
  }
  if (auto broken = auth::PasswordRuleBroken(password)) {
    PrintFailure("set-password:", *broken);
    return 1;
  }
  auto st = mustStore(args.flagVal("--db", store::kDefaultDBPath));
  try {
    const std::string hash = auth::HashPassword(password);
    store::SetAccountPassword(*st, user, hash, role);
  } catch (const std::exception& e) {
    PrintFailure("set-password:", e.what());
    return 1;
  }
  std::printf("password set for %s\n", user.c_str());
  return 0;
}

}  // namespace brx::cmd
