#include "cmd/brx/password_input.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "common/error.h"

namespace brx::cmd {

namespace {

std::string readLine() {
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The terminal's settings from before the echo went off, for the signal handler: a Ctrl-C at
// the prompt must not leave the shell without echo.
struct termios savedTerm;
volatile std::sig_atomic_t echoOff = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreAndRaise(int sig) {
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerm);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The echo is off (the line end still shows) for the life of this object.
class SilentTerminal {
 public:
  SilentTerminal() {
    if (::tcgetattr(STDIN_FILENO, &savedTerm) != 0) throw Error("set-password: cannot read the terminal's settings");
    for (int sig : kEndingSignals) std::signal(sig, restoreAndRaise);
    struct termios quiet = savedTerm;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    echoOff = 1;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
      restore();
      throw Error("set-password: cannot turn the terminal's echo off");
    }
  }
  ~SilentTerminal() { restore(); }
  SilentTerminal(const SilentTerminal&) = delete;
  SilentTerminal& operator=(const SilentTerminal&) = delete;

 private:
  static void restore() {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerm);
    echoOff = 0;
    for (int sig : kEndingSignals) std::signal(sig, SIG_DFL);
  }
};

std::string prompted(const std::string& prompt) {
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  return readLine();
}

}  // namespace

std::string ReadNewPassword(const std::string& user) {
  if (!::isatty(STDIN_FILENO)) return readLine();
  SilentTerminal silent;
  std::string first = prompted("New password for " + user + ": ");
  if (!std::cin) return first;
  if (prompted("Retype the password: ") != first) throw Error("the two passwords differ");
  return first;
}

}  // namespace brx::cmd
