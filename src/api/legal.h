// The legal texts built into the program: the end-user agreement and the notices of the open
// components with their licence texts. Served when the installed copies are missing or empty.
#pragma once

#include <string_view>

namespace brx::api {

std::string_view BuiltInEULA();
std::string_view BuiltInNotices();

}  // namespace brx::api
