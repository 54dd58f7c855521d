// A stand-in for a sendmail-compatible program: a shell script in a test's directory that
// records its arguments (one per line) and its standard input, then exits with a chosen
// status. Give Path() to the code under test as its mail program.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace brx::testing {

class RecordingSendmail {
 public:
  explicit RecordingSendmail(const std::string& dir, int exitStatus = 0)
      : path_(dir + "/sendmail"), argv_(dir + "/sendmail.argv"), stdin_(dir + "/sendmail.stdin") {
    std::ofstream f(path_);
    f << "#!/bin/sh\n"
      << "printf '%s\\n' \"$@\" > '" << argv_ << "'\n"
      << "cat > '" << stdin_ << "'\n"
      << "echo 'stand-in refused the message' >&2\n"
      << "exit " << exitStatus << "\n";
    f.close();
    ::chmod(path_.c_str(), 0755);
  }

  const std::string& Path() const { return path_; }
  bool Ran() const { return Read(argv_).has_value(); }
  // The arguments of the last run, without the program name.
  std::vector<std::string> Argv() const {
    std::vector<std::string> out;
    std::istringstream in(Read(argv_).value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Stdin() const { return Read(stdin_).value_or(""); }

 private:
  static std::optional<std::string> Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string path_, argv_, stdin_;
};

}  // namespace brx::testing
