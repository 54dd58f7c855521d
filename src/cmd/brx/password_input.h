// How `brx set-password` takes the new password: a line of standard input, typed unseen
// when that is a terminal.
#pragma once

#include <string>

namespace brx::cmd {

// One line of standard input without its line end. On a terminal it prompts on standard
// error for user's password with the echo off, asks a second time and throws brx::Error when
// the two differ; the terminal gets its settings back however the read ends.
std::string ReadNewPassword(const std::string& user);

}  // namespace brx::cmd
