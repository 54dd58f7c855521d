// File helpers: whole-file reads and atomic writes (temporary file, fsync, rename), so a
// crash or a failed write never leaves a half-written configuration behind; and the one
// rule for which directories an operator may not send the program's files to.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace brx::fs {

// nullopt when the file does not exist or cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
// Throws brx::Error("write <path>: <reason>") on failure; the old file stays as it was.
void WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode = 0644);
// mkdir -p with the given mode for the directories it creates.
void MakeDirs(const std::string& path, mode_t mode = 0755);
bool Exists(const std::string& path);
// True for a directory that holds the system itself ("/", /etc, /usr and everything under
// them, /var, /var/lib, ...), named directly, through "." and "..", or through a symbolic
// link: never a place for files the program puts there on the operator's word.
bool IsSystemDirectory(const std::string& path);

}  // namespace brx::fs
