// `brx set-password` typed at a terminal: a prompt, no echo of what is typed, the terminal
// as it was afterwards. The program runs on a pseudo-terminal that this test drives.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "auth/password.h"
#include "common/exec.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace brx {
namespace {

// brx on a terminal of its own; the test holds the other end of it.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    copy.insert(copy.begin(), BRX_BINARY);
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execv(BRX_BINARY, argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool Started() const { return pid_ > 0; }

  // Reads what the program shows until want appears (true) or the terminal closes (false).
  // The poll bound only keeps a broken program from hanging the run.
  bool WaitFor(const std::string& want) {
    while (screen_.find(want, from_) == std::string::npos) {
      if (!readSome()) return false;
    }
    from_ = screen_.find(want, from_) + want.size();
    return true;
  }
  void Type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // Everything up to the program's end, then its wait status.
  int Finish() {
    while (readSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  const std::string& Screen() const { return screen_; }
  bool Echoes() const {
    struct termios t{};
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

 private:
  bool readSome() {
    struct pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    char buf[512];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;  // EIO: the program's side closed
    screen_.append(buf, size_t(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
  size_t from_ = 0;
};

std::string HashOf(const std::string& db, const std::string& user) {
  auto st = store::Store::OpenReadOnly(db);
  auto row = st->DB().QueryRow("SELECT pw_hash FROM admin_user WHERE username=?", {user});
  return row ? store::AsText((*row)[0]) : "";
}

TEST(PasswordPrompt, TypedUnseenTwiceAndTheTerminalKeepsItsEcho) {
  struct Case {
    std::string name;
    std::string second;  // typed at the second prompt; "\x03" is Ctrl-C
    bool stored;
  };
  const std::string password = "correct-horse-9";
  const Case cases[] = {
      {"the same twice", password + "\n", true},
      {"a different second", "correct-horse-8\n", false},
      {"interrupted", "\x03", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string db = dir.File("intent.db");
    exec::RealRunner run;
    ASSERT_TRUE(run.Run(Ctx(), {BRX_BINARY, "seed-demo", "--db", db}).Ok());
    const std::string before = HashOf(db, "admin");

    Terminal term({"set-password", "--db", db});
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("New password for admin: ")) << c.name << ": no prompt in " << term.Screen();
    term.Type(password + "\n");
    ASSERT_TRUE(term.WaitFor("Retype the password: ")) << c.name << ": no second prompt in " << term.Screen();
    term.Type(c.second);
    const int status = term.Finish();

    EXPECT_EQ(term.Screen().find("correct-horse"), std::string::npos) << c.name << ": echoed: " << term.Screen();
    EXPECT_TRUE(term.Echoes()) << c.name << ": the terminal was left without echo";
    const std::string after = HashOf(db, "admin");
    if (c.stored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << term.Screen();
      EXPECT_TRUE(auth::VerifyPassword(password, after)) << c.name;
    } else {
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << term.Screen();
      EXPECT_EQ(after, before) << c.name;
    }
  }
}

}  // namespace
}  // namespace brx
