// Small text helpers shared by modules that report program output.
#pragma once

#include <string>
#include <string_view>

namespace tessaryn {

// Removes white space (the Unicode White_Space characters, ASCII and beyond) from both
// ends of valid UTF-8 text. Bytes that do not decode are kept as they are.
std::string_view trim_whitespace(std::string_view text);

// ASCII lower-casing; other bytes are copied unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace tessaryn
