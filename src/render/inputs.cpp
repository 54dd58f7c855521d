/*
 * Rejects names longer than the kernel's 15-character interface limit, characters outside a small
 * set, and "." and "..".
 */
#include "render/inputs.h"

#include <cctype>

namespace brx::render {

bool IsIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace brx::render
