// Where the running executable lives, and the quoting used in environment error texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tessaryn {

// The running executable's path (from /proc/self/exe); the error is the system's text.
Result<std::filesystem::path> current_executable();

// The value in double quotes with quotes, backslashes and control characters escaped and
// bytes that are not UTF-8 written as \xNN.
std::string debug_quoted(std::string_view raw);

}  // namespace tessaryn
